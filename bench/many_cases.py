#!/usr/bin/env python3
"""Many small files and many connections, replayed from synthetic captures (not a test; CI
does not run it). Python standard library only, besides kestrup-cli and tcpflow.

  bench/many_cases.py [--cli PATH] [--work DIR] [--runs N] [--count N] [--cases "LIST"]
                      [--cpu N] [--keep] [-- extra kestrup-cli arguments]

Cases, each written by bench/pcapgen.py into DIR (default /tmp/kestrup-bench-many) unless
already there with the same parameters:
  small-files   COUNT downloads of 1 KiB, distinct bytes each, 100 per keep-alive connection
  open-conns    COUNT connections open at once: each a request and its response (with a
                Content-Length), every FIN only at the end of the capture
  open-nolen    the same, but the responses carry no length: every body ends with its FIN,
                so every file stays unfinished until the end of the capture
  serial-conns  COUNT connections one after another, each opened, one download, closed (both
                FINs and the last ACK)
Each case is replayed RUNS times (default 3) by kestrup-cli -r FILE -o OUT under
/usr/bin/time -v, pinned to CPU N (taskset, default 3) and, for small-files, by
tcpflow -r FILE -o OUT -e http as a yardstick. For each: wall time (median, min, max),
peak RSS (median, min, max), files saved (kestrup-cli's summary; tcpflow: its HTTP body
files), files byte-exact (SHA-256 against every expected body; each run), and the files
kestrup-cli names incomplete ("incomplete:" lines on stderr), among them those with
"no response", and the connections its table (10,000 at most) pushed out ("connections
evicted" in its summary). The output folder is removed after every run; with --keep the captures stay
in DIR, otherwise DIR is removed at the end (also on Ctrl-C).
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchrun  # noqa: E402

CASES = {
    "small-files": ("small-files", lambda n: ["--files", str(n)]),
    "open-conns": ("open-conns", lambda n: ["--connections", str(n)]),
    "open-nolen": ("open-conns", lambda n: ["--connections", str(n), "--no-length", "1"]),
    "serial-conns": ("serial-conns", lambda n: ["--connections", str(n)]),
}


def run_once(command, out, work, label, cpu):
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    time_file = os.path.join(work, label + ".time")
    err_file = os.path.join(work, label + ".stderr")
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    with open(err_file, "wb") as err:
        started = time.monotonic()
        status = subprocess.call(pin + ["/usr/bin/time", "-v", "-o", time_file] + command, stdout=subprocess.DEVNULL,
                                 stderr=err)
        wall = time.monotonic() - started
    stats = benchrun.parse_time(time_file)
    text = open(err_file, "rb").read().decode("utf-8", "replace")
    lines = text.splitlines()
    incomplete = [l for l in lines if "incomplete:" in l]
    return {
        "status": status, "wall": wall, "rss": stats.get("rss_mb"), "summary": benchrun.parse_summary(text),
        "incomplete": len(incomplete), "no_response": sum(1 for l in incomplete if "no response" in l),
        "evicted": int((re.search(r"^connections evicted\s+(\d+)", text, re.M) or [0, 0])[1]),
        "errors": [l for l in lines if l.startswith("kestrup-cli:") and "incomplete:" not in l],
        "stderr": err_file,
    }


def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "?"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build-release", "cli", "kestrup-cli"))
    parser.add_argument("--work", default="/tmp/kestrup-bench-many")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--cases", default="small-files open-conns open-nolen serial-conns")
    parser.add_argument("--cpu", type=int, default=3, help="CPU to pin the measured program to (-1: none)")
    parser.add_argument("--keep", action="store_true", help="keep the captures in --work")
    parser.add_argument("extra", nargs="*", help="after --: more kestrup-cli arguments")
    opt = parser.parse_args()
    cli = os.path.realpath(opt.cli)
    if not os.access(cli, os.X_OK):
        sys.exit("no kestrup-cli at %s (build it, or give --cli)" % opt.cli)
    cpu = None if opt.cpu < 0 else opt.cpu
    tcpflow = shutil.which("tcpflow")
    work = os.path.abspath(opt.work)
    made_work = not os.path.exists(work)
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "out")

    def cleanup(*_):
        shutil.rmtree(out, ignore_errors=True)
        if not opt.keep and made_work:
            shutil.rmtree(work, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rows = []
    try:
        for name in opt.cases.split():
            case, params = CASES[name]
            capture = os.path.join(work, name + ".pcap")
            started = time.monotonic()
            subprocess.check_call([sys.executable, os.path.join(HERE, "pcapgen.py"), case, capture] + params(opt.count))
            print("%s: capture ready in %.1f s, %d MB" % (name, time.monotonic() - started,
                                                          os.path.getsize(capture) >> 20), file=sys.stderr)
            meta = json.load(open(capture + ".json"))
            expected = [e["sha256"] for e in meta["expected"]]
            tools = [("kestrup-cli", [cli, "-r", capture, "-o", out] + opt.extra)]
            if name == "small-files" and tcpflow:
                tools.append(("tcpflow", [tcpflow, "-r", capture, "-o", out, "-e", "http"]))
            for tool, command in tools:
                runs = []
                for k in range(opt.runs):
                    r = run_once(command, out, work, "%s-%s-%d" % (name, tool, k), cpu)
                    found, _ = benchrun.found_hashes(out)
                    r["exact"] = benchrun.count_exact(expected, found)
                    if tool == "tcpflow":
                        r["saved"] = sum(1 for p in benchrun.files_under(out) if "HTTPBODY" in p)
                    else:
                        r["saved"] = r["summary"].get("saved")
                    runs.append(r)
                    print("  %s run %d: exit %d, %.2f s, %s MB, saved %s, byte-exact %d / %d, incomplete %d" % (
                        tool, k + 1, r["status"], r["wall"], "%.0f" % r["rss"] if r["rss"] else "?", r["saved"],
                        r["exact"], len(expected), r["incomplete"]), file=sys.stderr)
                    for line in r["errors"][:3]:
                        print("    " + line, file=sys.stderr)
                shutil.rmtree(out, ignore_errors=True)

                def same(key):
                    values = sorted(set(str(r[key]) for r in runs))
                    return values[0] if len(values) == 1 else "/".join(values)

                rows.append("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, tool, len(expected), ", ".join(sorted(set(str(r["status"]) for r in runs))),
                    spread([r["wall"] for r in runs], "%.2f"), spread([r["rss"] for r in runs], "%.0f"),
                    same("saved"), same("exact"), same("incomplete") if tool != "tcpflow" else "-",
                    same("no_response") if tool != "tcpflow" else "-",
                    same("evicted") if tool != "tcpflow" else "-"))
            if not opt.keep:
                os.remove(capture)
                os.remove(capture + ".json")
    finally:
        cleanup()
    print()
    print("kestrup-cli: %s %s; %d runs each, pinned to CPU %s; median (min-max)" % (
        cli, " ".join(opt.extra), opt.runs, cpu if cpu is not None else "none"))
    print()
    print("| case | tool | expected files | exit | wall s | peak RSS MB | files saved | byte-exact | "
          "named incomplete | of them no response | connections evicted |")
    print("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()
