#!/usr/bin/env python3
"""Runs one benchmark command and checks its output (Python standard library only).

  benchrun.py run --label L --results R.jsonl --out DIR [--meta CAPTURE.json] [--served DIR]
                  [--timeout S] [--raw-log] [--asan] -- COMMAND...
      Runs COMMAND under /usr/bin/time -v with a time limit (the command is killed when it
      is reached and reported as "timeout"), and appends one JSON line to R.jsonl: exit
      status, wall time, peak RSS, the kestrup-cli summary, and how many expected bodies were
      found byte for byte among the files under DIR (expected: the "expected" list of the
      capture description written by pcapgen.py, or every file of --served). --raw-log checks
      that DIR/Kestrup1.log is still a well-formed raw capture log. --asan looks for a
      sanitizer report in the command's stderr.
  benchrun.py exact --out DIR (--served DIR | --sha256 HEX... | --meta CAPTURE.json)
      Prints "found / expected" for the files under DIR.
  benchrun.py summary FILE
      Prints the kestrup-cli summary in FILE (its stderr) as JSON.
  benchrun.py table R.jsonl COLUMN...
      Prints the results as a markdown table. Columns: label status wall rss exact saved lost
      drops notes asan.
"""

import argparse
import collections
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

SUMMARY_KEYS = {
    "frames": "frames",
    "TCP segments": "segments",
    "connections": "connections",
    "files saved": "saved",
    "bytes saved": "bytes_saved",
    "files not written": "not_written",
    "body bytes lost": "lost",
    "dropped by the kernel": "drops",
}


def sha256_file(path):
    h = hashlib.sha256()
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def files_under(top):
    """Regular files under top, at any depth (find copes with trees deeper than Python's
    recursion and paths longer than PATH_MAX)."""
    if not os.path.isdir(top):
        return []
    out = subprocess.run(["find", "-P", top, "-type", "f", "-print0"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    return [p.decode("utf-8", "surrogateescape") for p in out.split(b"\0") if p]


def found_hashes(top, skip=()):
    found = collections.Counter()
    unreadable = 0
    for path in files_under(top):
        if os.path.basename(path) in skip:
            continue
        try:
            found[sha256_file(path)] += 1
        except OSError:
            unreadable += 1
    return found, unreadable


def count_exact(expected, found):
    """How many of the expected hashes (a list, repeats allowed) the found counter covers."""
    left = collections.Counter(found)
    hits = 0
    for digest in expected:
        if left[digest] > 0:
            left[digest] -= 1
            hits += 1
    return hits


def expected_hashes(meta=None, served=None, sha=None):
    if sha:
        return list(sha)
    if served:
        return [sha256_file(os.path.join(served, n)) for n in sorted(os.listdir(served))]
    if meta:
        with open(meta) as f:
            return [e["sha256"] for e in json.load(f)["expected"]]
    return []


def parse_summary(text):
    summary = {}
    for line in text.splitlines():
        for name, key in SUMMARY_KEYS.items():
            m = re.match(r"^%s\s+(\d+|unknown)\s*$" % re.escape(name), line)
            if m:
                summary[key] = int(m.group(1)) if m.group(1).isdigit() else m.group(1)
    return summary


def parse_time(path):
    try:
        text = open(path).read()
    except OSError:
        return {}
    result = {}
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    if m:
        result["rss_mb"] = int(m.group(1)) / 1024
    m = re.search(r"Command terminated by signal (\d+)", text)
    if m:
        result["signal"] = int(m.group(1))
    m = re.search(r"Exit status: (\d+)", text)
    if m:
        result["exit"] = int(m.group(1))
    m = re.search(r"User time \(seconds\): ([\d.]+)", text)
    if m:
        result["user_s"] = float(m.group(1))
    m = re.search(r"System time \(seconds\): ([\d.]+)", text)
    if m:
        result["sys_s"] = float(m.group(1))
    return result


def raw_log_check(path, frames=None):
    """A raw log is a sequence of records: 21 bytes of IP header, 21 of TCP header, a 32-bit
    little-endian payload length, the payload. Anything else means it was written over."""
    try:
        data = open(path, "rb").read()
    except OSError as e:
        return "raw log missing (%s)" % e.strerror
    at = records = 0
    while at < len(data):
        if len(data) - at < 46 or data[at] >> 4 != 4:
            return "raw log damaged at byte %d (after %d records)" % (at, records)
        length = int.from_bytes(data[at + 42:at + 46], "little")
        at += 46 + length
        records += 1
    if at != len(data):
        return "raw log damaged: last record cut (%d records)" % records
    if frames is not None and records != frames:
        return "raw log: %d records of %d frames" % (records, frames)
    return "raw log intact (%d records)" % records


def child_pids(pid):
    pids = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def cmd_run(args):
    os.makedirs(args.out, exist_ok=True)
    time_file = os.path.join(os.path.dirname(os.path.abspath(args.results)), args.label + ".time")
    err_file = os.path.join(os.path.dirname(os.path.abspath(args.results)), args.label + ".stderr")
    with open(err_file, "wb") as err:
        started = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", time_file] + args.command, stdout=err, stderr=err,
                                start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            # Kill the measured program, not /usr/bin/time, so that its peak RSS is still reported.
            for pid in child_pids(proc.pid) or [proc.pid]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        wall = time.monotonic() - started
    record = {"label": args.label, "wall_s": round(wall, 2)}
    record.update(parse_time(time_file))
    if timed_out:
        record["status"] = "timeout (%g s)" % args.timeout
    elif "signal" in record:
        record["status"] = "killed by %s" % signal.Signals(record["signal"]).name
    else:
        record["status"] = "exit %d" % record.get("exit", proc.returncode)
    stderr_text = open(err_file, "rb").read().decode("utf-8", "replace")
    record["summary"] = parse_summary(stderr_text)
    notes = []
    expected = expected_hashes(args.meta, args.served)
    meta = json.load(open(args.meta)) if args.meta else {}
    found, unreadable = found_hashes(args.out, skip=("Kestrup1.log",) if args.raw_log else ())
    record["exact"] = "%d / %d" % (count_exact(expected, found), len(expected)) if expected else "-"
    if unreadable:
        notes.append("%d files unreadable" % unreadable)
    if args.raw_log:
        notes.append(raw_log_check(os.path.join(args.out, "Kestrup1.log"), meta.get("frames")))
    if args.asan:
        m = re.search(r"(ERROR: \w+Sanitizer.*|runtime error:.*|Segmentation fault.*)", stderr_text)
        crashed = bool(m) or "signal" in record
        record["asan"] = ("crash: " + (m.group(1)[:120] if m else record["status"])) if crashed else "no crash"
    errors = [l for l in stderr_text.splitlines() if l.startswith("kestrup-cli:")]
    if errors:
        notes.append("%d error lines, first: %s" % (len(errors), errors[0][:100]))
    record["notes"] = "; ".join(notes)
    with open(args.results, "a") as f:
        f.write(json.dumps(record) + "\n")
    print("%-14s %s, %.1f s, peak RSS %s MB, byte-exact %s" % (
        args.label, record["status"], wall, "%.0f" % record["rss_mb"] if "rss_mb" in record else "?",
        record["exact"]), file=sys.stderr)


def cell(record, column):
    if column == "label":
        return record["label"]
    if column == "status":
        return record.get("status", "")
    if column == "wall":
        return "%.2f" % record["wall_s"] if "wall_s" in record else ""
    if column == "cpu":
        return "%.2f" % (record.get("user_s", 0) + record.get("sys_s", 0))
    if column == "rss":
        return "%.0f" % record["rss_mb"] if "rss_mb" in record else "?"
    if column in ("saved", "lost", "drops"):
        value = record.get("summary", {}).get(column)
        return "" if value is None else str(value)
    return str(record.get(column, ""))


HEADINGS = {"label": "case", "status": "exit status", "wall": "wall s", "cpu": "CPU s", "rss": "peak RSS MB",
            "exact": "files byte-exact", "saved": "files saved", "lost": "body bytes lost",
            "drops": "kernel drops", "notes": "notes", "asan": "sanitizer"}


def cmd_table(args):
    records = [json.loads(l) for l in open(args.results) if l.strip()]
    print("| " + " | ".join(HEADINGS.get(c, c) for c in args.columns) + " |")
    print("|" + "|".join("---" if c in ("label", "status", "notes", "asan") else "---:" for c in args.columns) + "|")
    for r in records:
        print("| " + " | ".join(cell(r, c).replace("|", "/") for c in args.columns) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    run = sub.add_parser("run")
    run.add_argument("--label", required=True)
    run.add_argument("--results", required=True)
    run.add_argument("--out", required=True)
    run.add_argument("--meta")
    run.add_argument("--served")
    run.add_argument("--timeout", type=float, default=300)
    run.add_argument("--raw-log", action="store_true")
    run.add_argument("--asan", action="store_true")
    run.add_argument("command", nargs=argparse.REMAINDER)
    exact = sub.add_parser("exact")
    exact.add_argument("--out", required=True)
    exact.add_argument("--served")
    exact.add_argument("--meta")
    exact.add_argument("--sha256", nargs="+")
    summary = sub.add_parser("summary")
    summary.add_argument("file")
    table = sub.add_parser("table")
    table.add_argument("results")
    table.add_argument("columns", nargs="+")
    args = parser.parse_args()
    if args.what == "run":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        if not args.command:
            parser.error("run needs a command after --")
        cmd_run(args)
    elif args.what == "exact":
        expected = expected_hashes(args.meta, args.served, args.sha256)
        found, _ = found_hashes(args.out)
        print("%d / %d" % (count_exact(expected, found), len(expected)))
    elif args.what == "summary":
        print(json.dumps(parse_summary(open(args.file, errors="replace").read())))
    else:
        cmd_table(args)


if __name__ == "__main__":
    main()
