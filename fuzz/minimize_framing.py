#!/usr/bin/env python3
"""Shrinks an input of fuzz_framing that shows one disagreement to a smaller one that still
shows it: fewer exchanges, smaller choices, fewer bytes. libFuzzer's -minimize_crash only cuts
bytes, which leaves the number of exchanges and the body lengths as they were.

  minimize_framing.py FUZZER INPUT TEXT [OUTPUT]

TEXT is a part of the disagreement's message that must stay (KESTRUP_FRAMING_ONLY). Writes
OUTPUT (default INPUT.min) and prints the exchange it shows.
"""
import os
import subprocess
import sys


def fails(fuzzer, data, text, scratch):
    with open(scratch, "wb") as f:
        f.write(data)
    env = dict(os.environ, KESTRUP_FRAMING_ONLY=text, ASAN_OPTIONS="symbolize=0")
    run = subprocess.run([fuzzer, scratch], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return run.returncode != 0


def main():
    fuzzer, source, text = sys.argv[1:4]
    output = sys.argv[4] if len(sys.argv) > 4 else source + ".min"
    scratch = output + ".try"
    with open(source, "rb") as f:
        best = bytearray(f.read())
    if not fails(fuzzer, bytes(best), text, scratch):
        sys.exit("the input does not show: " + text)
    # The fewest exchanges first: every later trial is then quicker.
    for count in range(best[0] & 63):
        trial = bytearray(best)
        trial[0] = count
        if fails(fuzzer, bytes(trial), text, scratch):
            best = trial
            break
    changed = True
    while changed:
        changed = False
        # Cut bytes from the end, then one at a time anywhere.
        for cut in (len(best) // 2, 16, 1):
            while cut and len(best) > cut and fails(fuzzer, bytes(best[:-cut]), text, scratch):
                best = best[:-cut]
                changed = True
        for i in range(len(best) - 1, -1, -1):
            trial = best[:i] + best[i + 1:]
            if fails(fuzzer, bytes(trial), text, scratch):
                best = trial
                changed = True
        # Smaller values: 0, then halves, then one less.
        for i in range(len(best)):
            for value in (0, best[i] // 2, best[i] - 1):
                if 0 <= value < best[i]:
                    trial = bytearray(best)
                    trial[i] = value
                    if fails(fuzzer, bytes(trial), text, scratch):
                        best = trial
                        changed = True
    os.remove(scratch)
    with open(output, "wb") as f:
        f.write(best)
    env = dict(os.environ, KESTRUP_FRAMING_ONLY=text, ASAN_OPTIONS="symbolize=0")
    run = subprocess.run([fuzzer, output], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         errors="replace")
    report = run.stderr
    start = report.find("engine log:") if "engine log:" in report else report.find("==== framing")
    end = report.find("==", report.find("segments", start))
    print(output + ": " + best.hex())
    print(report[start:end if end > 0 else None].rstrip())


if __name__ == "__main__":
    main()
