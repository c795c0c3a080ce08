#!/usr/bin/env python3
"""Crafted captures of the framing cases: several responses in one segment, bytes after a
Content-Length body, request bodies (a text upload, Expect: 100-continue, a chunked upload)
followed by pipelined GETs, long pipelines (one beyond what is kept), and CONNECT refused and
accepted. Writes them to DIR (never into the tree), replays each through the kestrup-cli
given and prints, per case: the files saved byte for byte at the names their URLs give, out
of the responses that should give a file; how many files at those names hold other bytes;
the files it saved besides; its exit status; and what it said about the connection (its
"kestrup-cli:" lines and the summary lines beyond the usual counts).

    bench/framing_cases.py build/cli/kestrup-cli /tmp/kestrup-framing [--verbose]

Frames are written with pcapgen.py's writer: Ethernet, IPv4, TCP checksums 0.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcapgen import Connection, PcapWriter  # noqa: E402

HOST = "srv"
# Summary lines printed on every run; the others say something happened.
USUAL = ("frames", "TCP segments", "connections", "files saved", "bytes saved")
MESSAGES_SHOWN = 4


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + extra + b"\r\n"


def ok(body, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body


def chunked(body, sizes=(1, 7, 300, 4096)):
    out, at, i = bytearray(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), 0, 0
    while at < len(body):
        n = min(sizes[i % len(sizes)], len(body) - at)
        out += b"%x\r\n" % n + body[at:at + n] + b"\r\n"
        at, i = at + n, i + 1
    return bytes(out + b"0\r\n\r\n")


def name(path):
    return HOST + path


class Case:
    def __init__(self, title, methods=None):
        self.title, self.methods = title, methods
        self.expect = {}  # relative path -> body
        self.responses = 0


def build(directory):
    """Writes every case's capture; returns the cases in order."""
    rng = random.Random(29)
    cases = []
    port = [41000]

    def start(title, methods=None):
        case = Case(title, methods)
        case.cap = PcapWriter(os.path.join(directory, title + ".pcap"))
        cases.append(case)
        return case

    def conn(case):
        port[0] += 1
        c = Connection(case.cap, port[0])
        c.open()
        return c

    def expect(case, path, body):
        case.expect[name(path)] = body
        case.responses += 1

    # Several whole responses in one segment, after their requests in one segment.
    for title, sizes in (("10-in-one-segment", [1, 2, 17, 100, 511, 1000, 1460, 4096, 9000, 20000]),
                         ("33-in-one-segment", [2 + 37 * k for k in range(33)])):
        case = start(title)
        c = conn(case)
        paths = ["/one/%02d.bin" % k for k in range(len(sizes))]
        c.client(b"".join(get(p) for p in paths))
        stream = b""
        for p, size in zip(paths, sizes):
            body = rng.randbytes(size)
            stream += ok(body)
            expect(case, p, body)
        c.server(stream)
        c.close()

    # Ten in one segment, one of them chunked, one whose body reads like a response.
    case = start("10-mixed-one-segment")
    c = conn(case)
    paths = ["/mixed/%02d.bin" % k for k in range(10)]
    c.client(b"".join(get(p) for p in paths))
    stream = b""
    for k, p in enumerate(paths):
        body = rng.randbytes(50 + 300 * k)
        if k == 3:
            body = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake" + body
        stream += chunked(body) if k == 5 else ok(body)
        expect(case, p, body)
    c.server(stream)
    c.close()

    # Content-Length: 5 and 11 bytes more in the same segment: junk, not body.
    case = start("length-then-junk")
    c = conn(case)
    c.client(get("/five.txt"))
    c.server(ok(b"hello") + b" world junk")
    expect(case, "/five.txt", b"hello")
    c.close()

    # A text upload whose body holds a blank line and a line that reads like a request, then
    # two GETs pipelined behind it.
    upload = (b"first line\r\n\r\nGET /report HTTP/1.1\r\nHost: srv\r\n\r\n"
              b"GET / HTTP/1.1\r\nHost: srv\r\n\r\nlast line\r\n")
    for methods in (None, "all", "GET,POST"):
        case = start("upload-then-gets-" + (methods or "GET").replace(",", "-"), methods)
        c = conn(case)
        c.client(b"POST /upload.php HTTP/1.1\r\nHost: srv\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                 % len(upload) + upload + get("/page.html") + get("/style.css"))
        stored, page, style = b"stored\n", rng.randbytes(3000), rng.randbytes(1200)
        c.server(ok(stored))
        c.server(ok(page))
        c.server(ok(style))
        if methods:
            expect(case, "/upload.php", stored)
        expect(case, "/page.html", page)
        expect(case, "/style.css", style)
        c.close()

    # An upload that waits for "100 Continue" before its body.
    case = start("expect-100-continue", "all")
    c = conn(case)
    c.client(b"POST /put.php HTTP/1.1\r\nHost: srv\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
             % len(upload))
    c.server(b"HTTP/1.1 100 Continue\r\n\r\n")
    c.client(upload + get("/after.html"))
    done, after = b"done\n", rng.randbytes(2500)
    c.server(ok(done) + ok(after))
    expect(case, "/put.php", done)
    expect(case, "/after.html", after)
    c.close()

    # A chunked request body, one chunk of which reads like a request.
    case = start("chunked-request-body", "all")
    c = conn(case)
    inner = b"\r\nGET /evil.html HTTP/1.1\r\nHost: srv\r\n\r\n"
    c.client(b"POST /chunked.php HTTP/1.1\r\nHost: srv\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"%x\r\n" % len(inner) + inner + b"\r\n" + b"5\r\n\r\n\r\nx\r\n" + b"0\r\n\r\n" + get("/next.html"))
    accepted, nxt = b"accepted\n", rng.randbytes(1800)
    c.server(ok(accepted))
    c.server(ok(nxt))
    expect(case, "/chunked.php", accepted)
    expect(case, "/next.html", nxt)
    c.close()

    # Long pipelines: the requests in one segment; the responses one per segment, or all in
    # one segment as well.
    for title, count, together in (("34-pipelined", 34, False), ("1000-pipelined", 1000, False),
                                   ("1000-in-one-segment", 1000, True)):
        case = start(title)
        c = conn(case)
        paths = ["/p/%04d.txt" % k for k in range(count)]
        c.client(b"".join(get(p) for p in paths))
        responses = []
        for p in paths:
            body = rng.randbytes(1 + rng.randrange(8))
            responses.append(ok(body))
            expect(case, p, body)
        if together:
            c.server(b"".join(responses))
        else:
            for r in responses:
                c.server(r)
        c.close()

    # More request heads in flight than the pipeline keeps (1 MiB): the requests beyond it are
    # named, not saved under another's name.
    case = start("pipeline-over-1MiB-of-heads")
    c = conn(case)
    cookie = b"Cookie: c=" + b"x" * 4000 + b"\r\n"
    paths = ["/big-heads/%03d.txt" % k for k in range(300)]
    heads = b"".join(get(p, cookie) for p in paths)
    for at in range(0, len(heads), 65000):
        c.client(heads[at:at + 65000])
    for p in paths:
        body = rng.randbytes(1 + rng.randrange(8))
        c.server(ok(body))
        expect(case, p, body)
    c.close()

    connect = b"CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n"
    for methods in (None, "all"):
        suffix = "-" + (methods or "GET")
        # A CONNECT refused by the proxy; plain HTTP goes on on the same connection.
        case = start("connect-refused-then-get" + suffix, methods)
        c = conn(case)
        c.client(connect)
        c.server(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                 b"Content-Length: 11\r\n\r\nauth first\n")
        after = rng.randbytes(4000)
        c.client(get("/after.html"))
        c.server(ok(after))
        expect(case, "/after.html", after)
        c.close()

        # A CONNECT accepted: what follows is the tunnel's, however much it looks like HTTP.
        case = start("connect-accepted-tunnel" + suffix, methods)
        c = conn(case)
        c.client(connect)
        c.server(b"HTTP/1.1 200 Connection established\r\n\r\n")
        c.client(get("/tunnel.html"))
        c.server(ok(b"inside the tunnel\n"))
        c.close()

    for case in cases:
        case.cap.close()
        del case.cap
    return cases


def replay(cli, directory, case, verbose):
    out = os.path.join(directory, "out-" + case.title)
    shutil.rmtree(out, ignore_errors=True)
    args = [cli, "-r", os.path.join(directory, case.title + ".pcap"), "-o", out, "--subfolders"]
    if case.methods:
        args += ["--methods", case.methods]
    run = subprocess.run(args, capture_output=True)
    right, wrong = 0, []
    for rel, body in case.expect.items():
        if os.path.isfile(os.path.join(out, rel)):
            if open(os.path.join(out, rel), "rb").read() == body:
                right += 1
            else:
                wrong.append("%s (%d bytes for %d)" % (rel, os.path.getsize(os.path.join(out, rel)), len(body)))
    saved = [os.path.relpath(os.path.join(d, f), out) for d, _, files in os.walk(out) for f in files]
    others = sorted(s for s in saved if s not in case.expect)
    messages = []
    for line in run.stderr.decode(errors="replace").splitlines():
        if line.startswith("kestrup-cli:"):
            messages.append(line)
        elif line and not line.startswith(USUAL) and line.split() != ["body", "bytes", "lost", "0"]:
            messages.append("summary: " + " ".join(line.split()))
    return right, wrong, others, run.returncode, messages


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cli")
    parser.add_argument("dir")
    parser.add_argument("--verbose", action="store_true", help="every message and every other file")
    opt = parser.parse_args()
    cli = os.path.abspath(opt.cli)
    os.makedirs(opt.dir, exist_ok=True)
    cases = build(opt.dir)
    shown = None if opt.verbose else MESSAGES_SHOWN
    print("%-28s %-9s %13s %6s %6s %5s" % ("case", "methods", "right/resp", "wrong", "other", "exit"))
    total_right = total = total_wrong = total_other = 0
    for case in cases:
        right, wrong, others, status, messages = replay(cli, opt.dir, case, opt.verbose)
        print("%-28s %-9s %6d/%-6d %6d %6d %5d" % (case.title, case.methods or "GET", right, case.responses,
                                                    len(wrong), len(others), status))
        for w in wrong[:shown]:
            print("    wrong bytes: " + w)
        for o in others[:shown]:
            print("    other file: %s (%d bytes)" % (o, os.path.getsize(os.path.join(opt.dir, "out-" + case.title, o))))
        if shown is not None and len(others) > shown:
            print("    ... %d other files more" % (len(others) - shown))
        for m in messages[:shown]:
            print("    " + m)
        if shown is not None and len(messages) > shown:
            print("    ... %d lines more" % (len(messages) - shown))
        total_right, total = total_right + right, total + case.responses
        total_wrong, total_other = total_wrong + len(wrong), total_other + len(others)
    print("%-28s %-9s %6d/%-6d %6d %6d" % ("TOTAL", "", total_right, total, total_wrong, total_other))


if __name__ == "__main__":
    main()
