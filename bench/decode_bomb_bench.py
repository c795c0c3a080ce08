#!/usr/bin/env python3
"""What decompression bombs cost kestrup-cli --decode: wall time and bytes written. Run by
hand, never by CI. Python standard library, plus the brotli program that
scripts/install-deps.sh --tests installs.

Usage: decode_bomb_bench.py [--cli PATH] [--work DIR] [--gib N] [--count N] [--runs N]

Makes a brotli bomb (--gib GiB of zeros, default 10, encoded with brotli -q 6: about 8 KB;
made once and kept in --work, default /tmp, as it takes half a minute), then two captures:
one response carrying the bomb, and --count responses (default 20) each carrying it. Each
capture goes through

  kestrup-cli -q -r CAPTURE -o OUT --decode

--runs times (the median time counts). Bytes written are what the program handed to write()
(wchar of /proc/PID/io, read when it has ended and before it is reaped), whatever was later
removed. Every body as it came is checked byte for byte. Prints a markdown table.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcapgen  # noqa: E402


def make_bomb(work, gib):
    path = os.path.join(work, "kestrup-bomb-%dg.br" % gib)
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as out:
            zeros = subprocess.Popen(["head", "-c", "%dG" % gib, "/dev/zero"], stdout=subprocess.PIPE)
            subprocess.run(["brotli", "-q", "6", "-c"], stdin=zeros.stdout, stdout=out, check=True)
            zeros.wait()
        os.rename(path + ".tmp", path)
    with open(path, "rb") as f:
        return f.read()


def write_capture(path, body, count):
    cap = pcapgen.PcapWriter(path)
    for n in range(count):
        conn = pcapgen.Connection(cap, 40000 + n)
        conn.open()
        conn.client(pcapgen.request("/bomb-%d.bin" % n))
        header = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: br\r\n"
                  "Content-Length: %d\r\n\r\n" % len(body)).encode()
        pcapgen.send_body(conn, header, [body])
        conn.close()
    cap.close()


def run_once(command):
    """Wall time and bytes handed to write() of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stderr=subprocess.PIPE)
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.perf_counter() - start
    with open("/proc/%d/io" % child.pid) as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    err = child.stderr.read().decode(errors="replace")
    if child.wait() != 0:
        sys.exit("%s failed:\n%s" % (" ".join(command), err))
    return elapsed, int(io["wchar"]), err


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cli", default="build-release/cli/kestrup-cli")
    p.add_argument("--work", default="/tmp")
    p.add_argument("--gib", type=int, default=10)
    p.add_argument("--count", type=int, default=20)
    p.add_argument("--runs", type=int, default=3)
    opt = p.parse_args()

    body = make_bomb(opt.work, opt.gib)
    digest = hashlib.sha256(body).hexdigest()
    work = tempfile.mkdtemp(prefix="kestrup-bomb-bench-", dir=opt.work)
    captures = []
    for count in (1, opt.count):
        path = os.path.join(work, "bombs-%d.pcap" % count)
        write_capture(path, body, count)
        captures.append((count, path))

    out = os.path.join(work, "out")
    rows = []
    for count, capture in captures:
        times, written = [], []
        for _ in range(opt.runs):
            subprocess.run(["rm", "-rf", out], check=True)
            elapsed, wchar, err = run_once([opt.cli, "-q", "-r", capture, "-o", out, "--decode"])
            times.append(elapsed)
            written.append(wchar)
        for n in range(count):
            with open(os.path.join(out, "bench.test_bomb-%d.bin.br" % n), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    sys.exit("the body as it came of bomb %d differs" % n)
        reason = err.strip().splitlines()[-1] if err.strip() else "(no message)"
        rows.append((count, os.path.getsize(capture), statistics.median(times), max(written), reason))

    print("brotli bomb: %d bytes, %d GiB decoded; %s; median of %d runs" % (len(body), opt.gib, opt.cli, opt.runs))
    print()
    print("| bombs | capture bytes | time | bytes written | last message |")
    print("|---|---|---|---|---|")
    for count, size, elapsed, wchar, reason in rows:
        print("| %d | %d | %.2f s | %d (%.1f MiB) | %s |" % (count, size, elapsed, wchar, wchar / 2**20, reason))
    subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()
