#!/usr/bin/env python3
"""Naming benchmark of kestrup-cli keeping every version (not a test; CI does not run it).

  bench/naming_bench.py [--cli PATH] [--work DIR] [--cases "LIST"] [--timeout S]

  --cli PATH     kestrup-cli to measure (default build-release/cli/kestrup-cli)
  --work DIR     captures, outputs and results (default /tmp/kestrup-bench-naming); captures
                 are kept for the next run, outputs are removed after each case
  --cases LIST   any of: shared-20000 shared-100000 long-20000 (default all three); the
                 number is how many URLs the capture holds
  --timeout S    limit per run, reported as "timeout" (default 600)

Cases, each replayed twice with /usr/bin/time -v, with --overwrite and with the default
that keeps every version (the difference is what naming costs):
  shared-N  N URLs that differ only in their query (/same.bin?id=1 ...), so all of them want
            one file name; 1000 requests per keep-alive connection
  long-N    N URLs with paths of about 4 KB (a distinct first folder, then 20 folders of 200
            bytes), so the table of names holds N long URLs
Every body is distinct; "files byte-exact" counts the bodies found on disk byte for byte
(by default all N, with --overwrite one per name). Prints a markdown table: exit
status, wall and CPU time, peak RSS, files byte-exact, files saved.
Needs python3 and /usr/bin/time (package "time").
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcapgen import Connection, PcapWriter, request, response_header, sha256  # noqa: E402

PER_CONNECTION = 1000


def write_capture(path, targets):
    """One exchange per target, PER_CONNECTION of them on each keep-alive connection; the
    description beside it lists the SHA-256 of every body."""
    meta_path = path + ".json"
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            if json.load(f).get("count") == len(targets):
                return meta_path
    cap = PcapWriter(path)
    expected = []
    conn = None
    for i, target in enumerate(targets):
        if i % PER_CONNECTION == 0:
            if conn:
                conn.close()
            conn = Connection(cap, 20000 + i // PER_CONNECTION)
            conn.open()
        body = ("body of URL %d\n" % i).encode()
        conn.client(request(target))
        conn.server(response_header(len(body)) + body)
        expected.append({"sha256": sha256(body), "bytes": len(body), "what": target[:40]})
    conn.close()
    cap.close()
    with open(meta_path, "w") as f:
        json.dump({"count": len(targets), "frames": cap.frames, "expected": expected}, f)
    return meta_path


def targets_of(case):
    kind, count = case.rsplit("-", 1)
    count = int(count)
    if kind == "shared":
        return ["/same.bin?id=%d" % i for i in range(count)]
    if kind == "long":
        tail = ("d" * 200 + "/") * 20 + "file.bin"
        return ["/u%d/%s" % (i, tail) for i in range(count)]
    raise SystemExit("unknown case: %s" % case)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default="build-release/cli/kestrup-cli")
    parser.add_argument("--work", default="/tmp/kestrup-bench-naming")
    parser.add_argument("--cases", default="shared-20000 shared-100000 long-20000")
    parser.add_argument("--timeout", type=float, default=600)
    opt = parser.parse_args()
    bench = os.path.dirname(os.path.abspath(__file__))
    cli = os.path.abspath(opt.cli)
    if not os.access(cli, os.X_OK):
        raise SystemExit("no kestrup-cli at %s (build it, or give --cli)" % cli)
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("missing /usr/bin/time (apt-get install time)")
    os.makedirs(os.path.join(opt.work, "captures"), exist_ok=True)
    results = os.path.join(opt.work, "results.jsonl")
    open(results, "w").close()

    for case in opt.cases.split():
        capture = os.path.join(opt.work, "captures", case + ".pcap")
        meta = write_capture(capture, targets_of(case))
        for label, extra in ((case + " --overwrite", ["--overwrite"]), (case, [])):
            out = os.path.join(opt.work, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            command = [cli, "-r", capture, "-o", out] + extra
            subprocess.run([sys.executable, os.path.join(bench, "benchrun.py"), "run", "--label", label,
                            "--results", results, "--out", out, "--meta", meta, "--timeout", str(opt.timeout),
                            "--"] + command, check=True)
            shutil.rmtree(out, ignore_errors=True)

    print("\nkestrup-cli: %s\n" % cli)
    subprocess.run([sys.executable, os.path.join(bench, "benchrun.py"), "table", results, "label", "status", "wall",
                    "cpu", "rss", "exact", "saved"], check=True)


if __name__ == "__main__":
    main()
