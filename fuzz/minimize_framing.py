#!/usr/bin/env python3
"""Shrinks an input of fuzz_framing that shows one disagreement to a smaller one that still
shows it: fewer exchanges, smaller choices, fewer bytes. libFuzzer's -minimize_crash only cuts
bytes, which leaves the number of exchanges and the body lengths as they were.

  minimize_framing.py FUZZER INPUT TEXT [OUTPUT]

TEXT is a part of the disagreement's message that must stay (KESTRUP_FRAMING_ONLY). Writes
OUTPUT (default INPUT.min) and prints the exchange it shows.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BATCH = 64


def environment(text):
    return dict(os.environ, KESTRUP_FRAMING_ONLY=text, ASAN_OPTIONS="symbolize=0")


def first_failing(fuzzer, trials, text, folder):
    """The first of trials that shows the disagreement, or None. One process runs a batch of
    them and stops at the first that fails, which it names; a trial that fails some other way
    (a crash of the target itself) does not count, and the batch goes on after it."""
    names = []
    for i, data in enumerate(trials):
        names.append(os.path.join(folder, "t%05d" % i))
        with open(names[-1], "wb") as f:
            f.write(data)
    at = 0
    while at < len(names):
        batch = names[at:at + BATCH]
        run = subprocess.run([fuzzer] + batch, env=environment(text), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, errors="replace")
        if run.returncode == 0:
            at += len(batch)
            continue
        ran = re.findall(r"^Running: (.*)$", run.stderr, re.M)
        failed = names.index(ran[-1])
        if "==== framing disagreement: " in run.stderr and text in run.stderr:
            return trials[failed]
        at = failed + 1
    return None


def shrink(fuzzer, best, text, folder, candidates):
    """Takes the first candidate that still fails, again and again; True when one did."""
    changed = False
    while True:
        found = first_failing(fuzzer, [c for c in candidates(best) if c != best], text, folder)
        if found is None:
            return changed
        best[:] = found
        changed = True


def fewer_exchanges(best):
    # The first connection's count only: byte 0's top bits say whether extras follow.
    return [bytes([best[0] & 0xC0 | n]) + bytes(best[1:]) for n in range(best[0] & 63)]


def shorter(best):
    return [bytes(best[:n]) for n in range(len(best))]


def without_one(best):
    return [bytes(best[:i] + best[i + 1:]) for i in range(len(best))]


def smaller_values(best):
    out = []
    for i, b in enumerate(best):
        for value in sorted({0, b // 2, b - 1}):
            if 0 <= value < b:
                out.append(bytes(best[:i]) + bytes([value]) + bytes(best[i + 1:]))
    return out


def main():
    fuzzer, source, text = sys.argv[1:4]
    output = sys.argv[4] if len(sys.argv) > 4 else source + ".min"
    with open(source, "rb") as f:
        best = bytearray(f.read())
    folder = tempfile.mkdtemp(prefix="minimize-framing-")
    try:
        if first_failing(fuzzer, [bytes(best)], text, folder) is None:
            sys.exit("the input does not show: " + text)
        # The fewest exchanges and the shortest input first: every later trial is then quicker.
        shrink(fuzzer, best, text, folder, fewer_exchanges)
        shrink(fuzzer, best, text, folder, shorter)
        while any([shrink(fuzzer, best, text, folder, without_one),
                   shrink(fuzzer, best, text, folder, smaller_values)]):
            pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    with open(output, "wb") as f:
        f.write(best)
    run = subprocess.run([fuzzer, output], env=environment(text), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, errors="replace")
    report = run.stderr
    start = report.find("engine log:") if "engine log:" in report else report.find("==== framing")
    end = report.find("==", report.find("segments", start))
    print(output + ": " + best.hex())
    print(report[start:end if end > 0 else None].rstrip())


if __name__ == "__main__":
    main()
