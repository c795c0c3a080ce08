#!/usr/bin/env python3
"""Decoded-copy throughput of kestrup-cli (decoded copies are its default) beside zcat (and brotli -d, zstd -d) on
the same bodies. Run by hand, never by CI. Python standard library, plus the brotli and
zstd programs that scripts/install-deps.sh --tests installs.

Usage: decode_bench.py [--cli PATH] [--work DIR] [--mib N] [--runs N]

Writes, in a folder of its own under --work (default /tmp), for each coding (gzip, br, zstd)
--mib MiB of log-like text (default 256) encoded as one body, and a capture of its response
with its Content-Encoding. Then, --runs times each (the median counts):

  kestrup-cli -r CAPTURE -o OUT --no-decode the bodies as they came only
  kestrup-cli -r CAPTURE -o OUT             plus the decoded copies
  zcat / brotli -d / zstd -d BODY > FILE    the same bodies decoded into a file alike

The decoding share of kestrup-cli is the difference of its two runs. Every decoded copy is
checked byte for byte against the text it came from. Prints a markdown table.
"""

import argparse
import gzip
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcapgen  # noqa: E402

CODINGS = [
    # name, file suffix, encoder, decoder, the tool compared
    ("gzip", ".gz", None, ["zcat"], "zcat"),
    ("br", ".br", ["brotli", "-q", "5", "-c"], ["brotli", "-d", "-c"], "brotli -d"),
    ("zstd", ".zst", ["zstd", "-q", "-3", "-c"], ["zstd", "-q", "-d", "-c"], "zstd -d"),
]


def log_text(size):
    """Text as a web server's access log holds it: compresses about as real text does."""
    lines = []
    total = 0
    i = 0
    while total < size:
        line = ("198.18.%d.%d - - [01/Jan/2026:00:%02d:%02d +0000] \"GET /static/app-%d.js HTTP/1.1\" "
                "200 %d \"-\" \"Mozilla/5.0 (X11; Linux x86_64) bench/%d\"\n"
                % (i % 251, (i * 7) % 253, (i // 60) % 60, i % 60, i % 977, (i * 7919) % 100000, i % 13))
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines).encode()[:size]


def median_time(command, runs, **kwargs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, **kwargs)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cli", default="build-release/cli/kestrup-cli")
    p.add_argument("--work", default="/tmp")
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--runs", type=int, default=3)
    opt = p.parse_args()

    work = tempfile.mkdtemp(prefix="kestrup-decode-bench-", dir=opt.work)
    size = opt.mib << 20
    text = log_text(size)
    digest = hashlib.sha256(text).hexdigest()
    with open(os.path.join(work, "text"), "wb") as f:
        f.write(text)

    bodies = {}
    for name, suffix, encoder, _, _ in CODINGS:
        path = os.path.join(work, "body" + suffix)
        if encoder is None:
            with open(path, "wb") as f:
                f.write(gzip.compress(text, 6))
        else:
            with open(path, "wb") as f:
                subprocess.run(encoder + [os.path.join(work, "text")], stdout=f, check=True)
        bodies[name] = path

    # One capture per coding, so that each coding's share is measured on its own.
    captures = {}
    for n, (name, suffix, _, _, _) in enumerate(CODINGS):
        with open(bodies[name], "rb") as f:
            body = f.read()
        captures[name] = os.path.join(work, "%s.pcap" % name)
        cap = pcapgen.PcapWriter(captures[name])
        conn = pcapgen.Connection(cap, 40000 + n)
        conn.open()
        conn.client(pcapgen.request("/log-%s.txt" % name))
        header = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: %s\r\n"
                  "Content-Length: %d\r\n\r\n" % (name, len(body))).encode()
        pcapgen.send_body(conn, header, [body])
        conn.close()
        cap.close()

    out = os.path.join(work, "out")

    def cli(capture, *extra):
        times = []
        for _ in range(opt.runs):
            subprocess.run(["rm", "-rf", out], check=True)
            start = time.perf_counter()
            subprocess.run([opt.cli, "-q", "-r", capture, "-o", out] + list(extra), check=True)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    rows = []
    for name, _, _, decoder, tool in CODINGS:
        plain = cli(captures[name], "--no-decode")
        decoded = cli(captures[name], "--decode-limit", str(opt.mib + 1))
        with open(os.path.join(out, "bench.test_log-%s.txt" % name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                sys.exit("decoded copy of %s differs from the text" % name)
        # The tool writes its decoded file to the same file system, as kestrup-cli does.
        with open(os.path.join(work, "tool-out"), "wb") as f:
            tool_time = median_time(decoder + [bodies[name]], opt.runs, stdout=f)
        rows.append((name, tool, os.path.getsize(bodies[name]) / 2**20, plain, decoded, tool_time))

    print("%d MiB of log text per coding, median of %d runs, decoded MiB/s" % (opt.mib, opt.runs))
    print()
    print("| coding (body MiB) | kestrup-cli -r --no-decode | -r | decoding share | its MiB/s | tool | tool s | tool MiB/s |")
    print("|---|---|---|---|---|---|---|---|")
    for name, tool, body, plain, decoded, tool_time in rows:
        cost = decoded - plain
        print("| %s (%.1f) | %.2f s | %.2f s | %.2f s | %.0f | %s | %.2f | %.0f |"
              % (name, body, plain, decoded, cost, opt.mib / cost, tool, tool_time, opt.mib / tool_time))
    subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()
