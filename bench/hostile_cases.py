#!/usr/bin/env python3
"""Crafted captures of unusual and hostile traffic, each replayed through kestrup-cli, tcpflow
and tshark, with a table of which response bodies each tool saved byte for byte.

    bench/hostile_cases.py build/cli/kestrup-cli /tmp/kestrup-hostile [--verbose] [--keep]

Cases: %-escapes in response header values (a CR LF and Content-Length, an LF and
Transfer-Encoding, a "+" in a multipart/byteranges boundary); pipelined requests whose
segments were captured out of order; ports reused after a RST and after an end with neither
FIN nor RST; a client reset mid-download; sequence numbers at the 2^32 edge; unreadable
request Content-Lengths on a POST whose body holds a request; a request head over 64 KiB;
a server segment beginning "GET " sent again after the connection ended; the first server
segment overtaken without a captured SYN-ACK; a 5,000-byte chunk extension; two gzip bodies
of one stem; frames cut by the snapshot length; a flood of unanswered request heads; a RST
outside the window.

Each case knows its bodies (URL -> bytes). Every file a tool writes is compared by content
with each of them, wherever the tool put it (tshark's and tcpflow's names are their own), and
the table gives, per case and tool, the bodies saved byte for byte, those found only under
another name (where the tool's names say which URL a file is: kestrup-cli's paths, tshark's
last path component; tcpflow names files by connection, so "-"), the files that hold other
bytes, and for kestrup-cli the downloads it named incomplete (its --index lines with an
"error"). Bodies a tool may write besides without being wrong (a gzip stream as sent, a
multipart body as sent, an error page) are listed as "also" and counted in neither column.

The captures are written into DIR (never into the tree) with pcapgen.py's writer (Ethernet,
IPv4, TCP checksums 0) and removed at the end unless --keep. Needs tcpflow and tshark on
PATH (Debian: apt-get install tcpflow tshark).

    bench/hostile_cases.py build/cli/kestrup-cli DIR --check

runs kestrup-cli alone (no other tool needed) and fails when a case has a download neither
saved byte for byte under its own name nor named, or a body under another URL's name: the
test suite runs it so.
"""
import argparse
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framing_cases import HOST, USUAL, get, ok  # noqa: E402
from pcapgen import ACK, PSH, RST, Connection, PcapWriter, case_heads  # noqa: E402

MSS = 1448
# tshark's defaults for these, written out so that the table says what was run; the second
# variant also reassembles out-of-order segments, which tshark 4.0 leaves off by default.
TSHARK_OPTIONS = ["-o", "tcp.desegment_tcp_streams:TRUE", "-o", "http.desegment_body:TRUE",
                  "-o", "http.dechunk_body:TRUE", "-o", "http.decompress_body:TRUE"]
TSHARK_OOO_OPTIONS = TSHARK_OPTIONS + ["-o", "tcp.reassemble_out_of_order:TRUE"]
TCPFLOW_OPTIONS = ["-e", "http"]
DETAILS_SHOWN = 4


class Case:
    def __init__(self, title, cap):
        self.title, self.cap = title, cap
        self.expect = {}   # URL path -> body a correct extractor saves
        self.also = {}     # label -> bytes a tool may save besides without being wrong
        self.cut = set()   # URL paths whose download the capture does not hold whole
        self.snaplen = None


class Builder:
    """Hands out cases, each with its capture, and connections on fresh client ports."""

    def __init__(self, directory):
        self.directory = directory
        self.cases = []
        self.port = 42000
        self.rng = random.Random(61)

    def start(self, title):
        case = Case(title, PcapWriter(os.path.join(self.directory, title + ".pcap")))
        self.cases.append(case)
        return case

    def next_port(self):
        self.port += 1
        return self.port

    def conn(self, case, isn=(1000, 5000000), port=None, handshake=True):
        c = Connection(case.cap, port or self.next_port(), isn=isn)
        if handshake:
            c.open()
        return c

    def body(self, size):
        return self.rng.randbytes(size)


# Frames pcapgen's Connection does not write.

def client_at(conn, offset, data):
    """A client segment at an offset of its own, the server's acknowledgement as it stands."""
    conn.cap.segment(conn.c, conn.s, conn.cport, conn.sport, conn.cisn + 1 + offset,
                     conn.sisn + 1 + conn.ssent, PSH | ACK, data)


def client_ack(conn):
    conn.cap.segment(conn.c, conn.s, conn.cport, conn.sport, conn.cisn + 1 + conn.csent,
                     conn.sisn + 1 + conn.ssent, ACK)


def client_reset(conn, seq_shift=0):
    conn.cap.segment(conn.c, conn.s, conn.cport, conn.sport, conn.cisn + 1 + conn.csent + seq_shift,
                     conn.sisn + 1 + conn.ssent, RST | ACK)


def server_reset(conn, seq_shift=0):
    conn.server_at(conn.ssent + seq_shift, b"", RST | ACK)


def pieces(stream, mss=MSS):
    return [(at, stream[at:at + mss]) for at in range(0, len(stream), mss)]


def serve_in_order(conn, stream, order, mss=MSS):
    """Sends the stream's segments in the order given (indexes into its segments)."""
    segs = pieces(stream, mss)
    for k in order:
        at, data = segs[k]
        conn.server_at(conn.ssent + at, data)
    conn.ssent += len(stream)


def segment_count(stream, mss=MSS):
    return (len(stream) + mss - 1) // mss


def serve(conn, stream, mss=MSS):
    serve_in_order(conn, stream, range(segment_count(stream, mss)), mss)


def cut_frames_to(path, snaplen):
    """Rewrites a capture as one taken with this snapshot length: longer frames keep only
    their first snaplen bytes (caplen < len)."""
    with open(path, "rb") as f:
        data = f.read()
    out = bytearray(data[:24])
    struct.pack_into("<I", out, 16, snaplen)
    at = 24
    while at < len(data):
        seconds, micros, caplen, length = struct.unpack_from("<IIII", data, at)
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        out += struct.pack("<IIII", seconds, micros, min(caplen, snaplen), length) + frame[:snaplen]
    with open(path, "wb") as f:
        f.write(out)


def with_header(status_line, fields, body):
    return status_line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


def expect_get(b, case, conn, path, size=3000, extra_request=b""):
    """One GET and its 200 answer on conn, expected saved."""
    body = b.body(size)
    conn.client(get(path, extra_request))
    serve(conn, ok(body))
    case.expect[path] = body
    return body


# The cases, one function for each group.

def escaped_header_values(b):
    for title, field in (("escape-crlf-content-length", b"X-Note: x%0d%0aContent-Length: 5"),
                         ("escape-lf-transfer-encoding", b"X-Note: %0aTransfer-Encoding: chunked")):
        case = b.start(title)
        c = b.conn(case)
        body, after = b.body(3000), b.body(2000)
        c.client(get("/escaped.bin") + get("/after.bin"))
        serve(c, with_header(b"HTTP/1.1 200 OK", [field, b"Content-Length: %d" % len(body)], body) + ok(after))
        case.expect.update({"/escaped.bin": body, "/after.bin": after})
        c.close()

    # A "+" in the boundary; the first part holds the boundary with "+" read as a blank.
    case = b.start("boundary-with-plus")
    c = b.conn(case)
    whole = b"\r\n--a b c--\r\n" + b.body(2387)
    boundary = b"a+b+c"
    multipart = b"".join(b"--" + boundary + b"\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (lo, hi, len(whole)) + whole[lo:hi + 1] + b"\r\n"
                         for lo, hi in ((0, 1199), (1200, len(whole) - 1))) + b"--" + boundary + b"--\r\n"
    after = b.body(1500)
    c.client(get("/ranges.bin", b"Range: bytes=0-1199,1200-%d\r\n" % (len(whole) - 1)) + get("/after.bin"))
    serve(c, with_header(b"HTTP/1.1 206 Partial Content",
                         [b"Content-Type: multipart/byteranges; boundary=" + boundary,
                          b"Content-Length: %d" % len(multipart)], multipart) + ok(after))
    case.expect.update({"/ranges.bin": whole, "/after.bin": after})
    case.also["multipart body as sent"] = multipart
    c.close()


def reordered_pipeline(b):
    for title, order in (("pipelined-second-first", (1, 0)), ("pipelined-third-first-second", (2, 0, 1))):
        case = b.start(title)
        c = b.conn(case)
        heads = [get("/pipe/%d.bin" % k) for k in range(len(order))]
        offsets = [sum(len(h) for h in heads[:k]) for k in range(len(heads))]
        for k in order:
            client_at(c, offsets[k], heads[k])
        c.csent = sum(len(h) for h in heads)
        for k in range(len(heads)):
            body = b.body(2000 + 500 * k)
            serve(c, ok(body))
            case.expect["/pipe/%d.bin" % k] = body
        c.close()


def reused_ports(b):
    """A download, then the same ports again with other sequence numbers and a second one."""
    variants = (("reuse-after-rst", "rst", 5.0, (777000, 88000000), False),
                ("reuse-after-rst-isn-in-window", "rst", 1.0, (1000 + 300, 5000000 + 900), False),
                ("reuse-without-fin-or-rst", "none", 10.0, (777000, 88000000), False),
                ("reuse-without-end-first-cut", "none", 10.0, (777000, 88000000), True))
    for title, end, gap, isn, first_cut in variants:
        case = b.start(title)
        port = b.next_port()
        c = b.conn(case, port=port)
        first = b.body(20000)
        c.client(get("/first.bin"))
        stream = ok(first)
        if first_cut:
            serve(c, stream[:len(stream) // 2])
            case.cut.add("/first.bin")
        else:
            serve(c, stream)
            case.expect["/first.bin"] = first
        if end == "rst":
            client_reset(c)
        case.cap.time += gap
        again = b.conn(case, isn=isn, port=port)
        expect_get(b, case, again, "/second.bin", 15000)
        again.close()


def client_resets(b):
    case = b.start("client-reset-mid-download")
    c = b.conn(case)
    c.client(get("/halfway.bin"))
    stream = ok(b.body(100000))
    serve(c, stream[:len(stream) // 2])
    client_reset(c)
    case.cut.add("/halfway.bin")

    case = b.start("client-reset-after-keep-alive")
    c = b.conn(case)
    expect_get(b, case, c, "/whole.bin", 8000)
    c.client(get("/halfway.bin"))
    stream = ok(b.body(100000))
    serve(c, stream[:len(stream) // 2])
    client_reset(c)
    case.cut.add("/halfway.bin")


def sequence_edges(b):
    # The server's ISN 0xFFFFFFFF: its first data byte is number 0; segment 1 arrives late.
    case = b.start("server-isn-ffffffff-late-segment")
    c = b.conn(case, isn=(1000, 0xFFFFFFFF))
    body = b.body(30000)
    c.client(get("/isn-max.bin"))
    stream = ok(body)
    n = segment_count(stream)
    serve_in_order(c, stream, [0, 2, 3, 4, 1] + list(range(5, n)))
    case.expect["/isn-max.bin"] = body
    c.close()

    # The server's numbers wrap 5,000 bytes into the body; the segment across it comes late.
    case = b.start("server-seq-wraps-mid-body")
    c = b.conn(case, isn=(1000, (1 << 32) - 5000))
    body = b.body(30000)
    c.client(get("/wrap.bin"))
    stream = ok(body)
    across = 4999 // MSS
    order = [k for k in range(segment_count(stream)) if k != across]
    order.insert(across + 2, across)
    serve_in_order(c, stream, order)
    case.expect["/wrap.bin"] = body
    c.close()

    # The client's numbers wrap inside its first request, two of them pipelined.
    case = b.start("client-seq-wraps-mid-request")
    c = b.conn(case, isn=((1 << 32) - 20, 5000000))
    c.client(get("/wrap-1.bin") + get("/wrap-2.bin"))
    for path in ("/wrap-1.bin", "/wrap-2.bin"):
        body = b.body(4000)
        serve(c, ok(body))
        case.expect[path] = body
    c.close()


def unreadable_request_lengths(b):
    """The server refuses the POST (400) and answers the GET that follows; the POST's body
    holds a request that none of them sent."""
    inside = get("/inside")
    for title, length in (("post-length-20-digits", b"99999999999999999999"), ("post-length-negative", b"-5"),
                          ("post-length-list", b"5, 6")):
        case = b.start(title)
        c = b.conn(case)
        c.client(b"POST /form.php HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nContent-Length: " + length
                 + b"\r\n\r\n" + inside)
        c.client(get("/real.bin"))
        refused, real = b"bad length\n", b.body(5000)
        serve(c, with_header(b"HTTP/1.1 400 Bad Request", [b"Content-Length: %d" % len(refused)], refused) + ok(real))
        case.expect["/real.bin"] = real
        case.also["400 page"] = refused
        c.close()


def huge_request_heads(b):
    for title, cookie in (("request-head-70KB", 70000), ("request-head-1.1MB", 1100000)):
        case = b.start(title)
        c = b.conn(case)
        head = get("/after-cookie.bin", b"Cookie: c=" + b"x" * cookie + b"\r\n")
        for at, piece in pieces(head, 65000):
            c.client(piece)
        body = b.body(5000)
        serve(c, ok(body))
        case.expect["/after-cookie.bin"] = body
        expect_get(b, case, c, "/next.bin", 2000)
        c.close()


def decoy_after_end(b):
    """The body's first segment, which reads as a request, comes again after the end."""
    for title, wait in (("decoy-get-resent-after-fin", 0.001), ("decoy-get-resent-after-timeout", 60.0)):
        case = b.start(title)
        c = b.conn(case)
        body = b"GET /decoy HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n" + b.body(6000)
        c.client(get("/carrier.bin"))
        header = ok(body)[:-len(body)]
        c.server(header)
        serve(c, body)
        c.close()
        case.cap.time += wait
        c.server_at(len(header), body[:MSS])
        case.expect["/carrier.bin"] = body


def overtaken_without_synack(b):
    for title, third_ack in (("no-synack-second-segment-first", True), ("no-synack-no-ack-second-first", False)):
        case = b.start(title)
        c = b.conn(case, handshake=False)
        c.syn()
        if third_ack:
            client_ack(c)
        body = b.body(12000)
        c.client(get("/overtaken.bin"))
        stream = ok(body)
        serve_in_order(c, stream, [1, 0] + list(range(2, segment_count(stream))))
        case.expect["/overtaken.bin"] = body
        c.close()


def long_chunk_extensions(b):
    ext = b";name=" + b"v" * (5000 - len(b";name="))
    for title, on_last in (("chunk-extension-5000", False), ("last-chunk-extension-5000", True)):
        case = b.start(title)
        c = b.conn(case)
        body, after = b.body(3500), b.body(1800)
        c.client(get("/extended.bin") + get("/after.bin"))
        chunks = [body[:1000], body[1000:3000], body[3000:]]
        out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        for k, data in enumerate(chunks):
            out += b"%x" % len(data) + (ext if k == 1 and not on_last else b"") + b"\r\n" + data + b"\r\n"
        out += b"0" + (ext if on_last else b"") + b"\r\n\r\n"
        serve(c, out + ok(after))
        case.expect.update({"/extended.bin": body, "/after.bin": after})
        c.close()


def gzip_of_one_stem(b):
    case = b.start("gzip-one-stem")
    for path in ("/a.txt", "/a.css"):
        c = b.conn(case)
        text = (path.encode() + b" says: ") + b.body(3000).hex().encode()
        packed = gzip.compress(text, mtime=0)
        c.client(get(path))
        serve(c, with_header(b"HTTP/1.1 200 OK", [b"Content-Encoding: gzip", b"Content-Length: %d" % len(packed)],
                             packed))
        case.expect[path] = text
        case.also[path + " as sent (gzip)"] = packed
        c.close()
    # The same two pipelined on one connection.
    case = b.start("gzip-one-stem-pipelined")
    c = b.conn(case)
    c.client(get("/a.txt") + get("/a.css"))
    for path in ("/a.txt", "/a.css"):
        text = (path.encode() + b" pipelined: ") + b.body(3000).hex().encode()
        packed = gzip.compress(text, mtime=0)
        serve(c, with_header(b"HTTP/1.1 200 OK", [b"Content-Encoding: gzip", b"Content-Length: %d" % len(packed)],
                             packed))
        case.expect[path] = text
        case.also[path + " as sent (gzip)"] = packed
    c.close()


def snapshot_length(b):
    """Segments of 1,000 bytes fit the snapshot length of 1,100; three of 1,448 in the middle
    of one download do not, and lose their last bytes."""
    case = b.start("snaplen-cuts-mid-download")
    case.snaplen = 1100
    c = b.conn(case)
    c.client(get("/cut.bin"))
    stream = ok(b.body(20000))
    middle = len(stream) // 2
    serve(c, stream[:middle], 1000)
    serve(c, stream[middle:middle + 3 * MSS], MSS)
    serve(c, stream[middle + 3 * MSS:], 1000)
    c.close()
    case.cut.add("/cut.bin")
    c = b.conn(case)
    c.client(get("/whole.bin"))
    body = b.body(20000)
    serve(c, ok(body), 1000)
    case.expect["/whole.bin"] = body
    c.close()


def unanswered_heads(b):
    """100 connections of 32 KB each of request heads nobody answers, then a download."""
    case = b.start("flood-of-unanswered-heads")
    case_heads(case.cap, types.SimpleNamespace(connections=100, bytes=32 << 10), b.rng)
    c = b.conn(case)
    expect_get(b, case, c, "/after-flood.bin", 10000)
    c.close()


def reset_outside_window(b):
    """A RST 1 GiB beyond the next number, from either side, in the middle of a download."""
    case = b.start("rst-outside-window")
    for path, reset in (("/forged-by-server.bin", server_reset), ("/forged-by-client.bin", client_reset)):
        c = b.conn(case)
        body = b.body(20000)
        c.client(get(path))
        stream = ok(body)
        serve(c, stream[:8 * MSS])
        reset(c, 1 << 30)
        serve(c, stream[8 * MSS:])
        case.expect[path] = body
        c.close()


GROUPS = (escaped_header_values, reordered_pipeline, reused_ports, client_resets, sequence_edges,
          unreadable_request_lengths, huge_request_heads, decoy_after_end, overtaken_without_synack,
          long_chunk_extensions, gzip_of_one_stem, snapshot_length, unanswered_heads, reset_outside_window)


def build(directory):
    b = Builder(directory)
    for group in GROUPS:
        group(b)
    for case in b.cases:
        case.cap.close()
        if case.snaplen:
            cut_frames_to(os.path.join(directory, case.title + ".pcap"), case.snaplen)
        del case.cap
    return b.cases


# The tools. Each runs one capture into a folder of its own and says which of the files it
# wrote hold bodies, and what URL a file's name gives (None where its names do not say).

class Tool:
    name = ""
    fine_status = (0,)

    def run(self, capture, out):
        raise NotImplementedError

    def body_files(self, out):
        return [os.path.relpath(os.path.join(d, f), out) for d, _, files in os.walk(out) for f in files]

    def name_fits(self, rel, path):
        return None

    def named(self, out, run):
        return None

    def notes(self, run):
        return []


class KestrupCli(Tool):
    name = "kestrup-cli"
    fine_status = (0, 3)  # 3: downloads named incomplete

    def __init__(self, cli):
        self.cli = cli

    def version(self):
        return subprocess.run([self.cli, "--version"], capture_output=True, text=True).stdout.strip()

    def run(self, capture, out):
        return subprocess.run([self.cli, "-r", capture, "-o", out, "--subfolders", "--index", out + ".jsonl"],
                              capture_output=True)

    def name_fits(self, rel, path):
        return rel == HOST + path

    def named(self, out, run):
        """The downloads the run named: its index lines with an error, as host + path."""
        lines = []
        if os.path.exists(out + ".jsonl"):
            with open(out + ".jsonl") as f:
                for line in f:
                    entry = json.loads(line)
                    if entry.get("error"):
                        lines.append((entry.get("path", ""), "%s: %s" % (
                            (entry.get("host", "") + entry.get("path", "")) or "(no URL)", entry["error"])))
        return lines

    def notes(self, run):
        """Summary lines beyond the usual counts (bytes outside responses, ...)."""
        quiet = USUAL + ("elapsed", "downloads incomplete")
        return ["summary: " + " ".join(line.split()) for line in run.stderr.decode(errors="replace").splitlines()
                if line and not line.startswith(quiet) and not line.startswith("kestrup-cli:")
                and line.split() != ["body", "bytes", "lost", "0"]]


class Tcpflow(Tool):
    name = "tcpflow"
    # The transcripts of each direction (and report.xml) are not bodies.
    TRANSCRIPT = re.compile(r"^(\d{3}\.){3}\d{3}\.\d{5}-(\d{3}\.){3}\d{3}\.\d{5}(c\d+)?$")

    def version(self):
        run = subprocess.run(["tcpflow", "--version"], capture_output=True, text=True)
        return (run.stdout + run.stderr).strip()

    def run(self, capture, out):
        return subprocess.run(["tcpflow", "-r", capture, "-o", out] + TCPFLOW_OPTIONS, capture_output=True)

    def body_files(self, out):
        return [f for f in super().body_files(out) if f != "report.xml" and not self.TRANSCRIPT.match(f)]


class Tshark(Tool):
    def __init__(self, name, options):
        self.name, self.options = name, options

    def version(self):
        return subprocess.run(["tshark", "--version"], capture_output=True, text=True).stdout.splitlines()[0]

    def run(self, capture, out):
        return subprocess.run(["tshark", "-r", capture, "-q"] + self.options + ["--export-objects", "http," + out],
                              capture_output=True)

    def name_fits(self, rel, path):
        # tshark names a file by the URL's last component, "(N)" before the extension when taken.
        base, ext = os.path.splitext(re.sub(r"\(\d+\)(?=\.[^.]*$|$)", "", rel))
        want_base, want_ext = os.path.splitext(path.rsplit("/", 1)[-1])
        return (base, ext) == (want_base, want_ext)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Result:
    def __init__(self):
        self.saved, self.elsewhere, self.also, self.other = [], [], [], []
        self.named, self.silent, self.status, self.messages, self.notes = None, [], 0, [], []


def judge(tool, case, capture, directory):
    out = os.path.join(directory, "out-%s-%s" % (tool.name, case.title))
    shutil.rmtree(out, ignore_errors=True)
    if os.path.exists(out + ".jsonl"):
        os.remove(out + ".jsonl")
    run = tool.run(capture, out)
    result = Result()
    result.status = run.returncode
    result.messages = [m for m in run.stderr.decode(errors="replace").splitlines()
                       if m and "Running as user" not in m]
    found = {}  # content hash -> the files holding it
    for rel in (tool.body_files(out) if os.path.isdir(out) else []):
        with open(os.path.join(out, rel), "rb") as f:
            found.setdefault(sha256(f.read()), []).append(rel)
    matched = set()
    for path, body in case.expect.items():
        files = found.get(sha256(body), [])
        matched.update(files)
        fits = [tool.name_fits(rel, path) for rel in files]
        if files and (None in fits or True in fits):
            result.saved.append(path)
        elif files:
            result.elsewhere.append("%s at %s" % (path, ", ".join(files)))
    for label, data in case.also.items():
        files = found.get(sha256(data), [])
        matched.update(files)
        if files:
            result.also.append(label)
    result.other = sorted(rel for rels in found.values() for rel in rels if rel not in matched)
    result.named = tool.named(out, run)
    if result.named is not None:
        named_paths = {path for path, _ in result.named}
        result.silent = [p for p in list(case.expect) + sorted(case.cut)
                         if p not in result.saved and p not in named_paths]
    result.notes = tool.notes(run)
    return result


def cell(result, case):
    text = "%d/%d" % (len(result.saved), len(case.expect))
    if result.named is not None:
        text += " n%d" % len(result.named)
    if result.silent:
        text += " s%d" % len(result.silent)
    if result.elsewhere:
        text += " w%d" % len(result.elsewhere)
    if result.other:
        text += " o%d" % len(result.other)
    return text


def sentence(tool, result, case):
    text = "%s: %d of %d saved" % (tool.name, len(result.saved), len(case.expect))
    if result.named is not None:
        text += ", %d named" % len(result.named)
    return text


def details(tool, result, case, out, shown):
    lines = []
    missing = [p for p in case.expect if p not in result.saved]
    if missing:
        lines.append("not saved: " + ", ".join(missing))
    lines += ["under another name: " + e for e in result.elsewhere[:shown]]
    lines += ["other bytes: %s (%d bytes)" % (o, os.path.getsize(os.path.join(out, o)))
              for o in result.other[:shown]]
    if shown is not None and len(result.other) > shown:
        lines.append("... %d files of other bytes more" % (len(result.other) - shown))
    if result.also:
        lines.append("also: " + ", ".join(result.also))
    if result.named:
        lines += ["named: " + text for _, text in result.named[:shown]]
        if shown is not None and len(result.named) > shown:
            lines.append("... %d named more" % (len(result.named) - shown))
    if result.silent:
        lines.append("neither saved nor named: " + ", ".join(result.silent))
    lines += result.notes
    if result.status not in tool.fine_status:
        lines.append("exit status %d" % result.status)
    if shown is None:
        lines += ["stderr: " + m for m in result.messages]
    return ["    %s: %s" % (tool.name, line) for line in lines]


def unaccounted(result):
    """What a kestrup-cli run left unaccounted for: downloads neither saved nor named (a response
    named as one to a request not known stands for one whose URL could not be read), and bodies
    saved under another URL's name."""
    unknown = sum(1 for path, text in result.named if "incomplete: request unknown" in text)
    problems = []
    if len(result.silent) > unknown:
        problems.append("neither saved nor named: " + ", ".join(result.silent))
    problems += ["under another name: " + e for e in result.elsewhere]
    return problems


def check(cli, directory):
    os.makedirs(directory, exist_ok=True)
    failed = 0
    cases = build(directory)
    for case in cases:
        capture = os.path.join(directory, case.title + ".pcap")
        result = judge(cli, case, capture, directory)
        problems = unaccounted(result)
        if result.status not in cli.fine_status:
            problems.append("exit status %d" % result.status)
        print("%-34s %s" % (case.title, "; ".join(problems) or "ok: " + cell(result, case)))
        failed += bool(problems)
        os.remove(capture)
        out = os.path.join(directory, "out-%s-%s" % (cli.name, case.title))
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(out + ".jsonl"):
            os.remove(out + ".jsonl")
    print("hostile captures: %d of %d cases with a download lost or misnamed" % (failed, len(cases)))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cli")
    parser.add_argument("dir")
    parser.add_argument("--verbose", action="store_true", help="every file, name and message")
    parser.add_argument("--keep", action="store_true", help="keep the captures and the tools' output in DIR")
    parser.add_argument("--check", action="store_true",
                        help="kestrup-cli alone: fail unless every download is saved byte for byte under its "
                             "name or named")
    opt = parser.parse_args()
    if opt.check:
        sys.exit(check(KestrupCli(os.path.abspath(opt.cli)), os.path.abspath(opt.dir)))
    for program in ("tcpflow", "tshark"):
        if not shutil.which(program):
            sys.exit("%s not found: apt-get install tcpflow tshark" % program)
    tools = [KestrupCli(os.path.abspath(opt.cli)), Tcpflow(), Tshark("tshark", TSHARK_OPTIONS),
             Tshark("tshark-ooo", TSHARK_OOO_OPTIONS)]
    directory = os.path.abspath(opt.dir)
    os.makedirs(directory, exist_ok=True)
    cases = build(directory)

    for tool in tools:
        print("%-11s %s" % (tool.name, tool.version()))
    print("tcpflow     options: " + " ".join(TCPFLOW_OPTIONS))
    print("tshark      options: " + " ".join(TSHARK_OPTIONS))
    print("tshark-ooo  options: " + " ".join(TSHARK_OOO_OPTIONS))
    print("cells: saved byte for byte/expected; nN named incomplete and sN neither saved nor named (kestrup-cli; "
          "\"cut\": downloads the capture does not hold whole); wN found only under another name; oN files of other "
          "bytes")
    print()
    print("%-34s %4s %4s  " % ("case", "exp", "cut") + " ".join("%-14s" % t.name for t in tools))
    shown = None if opt.verbose else DETAILS_SHOWN
    totals = {t.name: 0 for t in tools}
    for case in cases:
        capture = os.path.join(directory, case.title + ".pcap")
        results = [judge(tool, case, capture, directory) for tool in tools]
        print("%-34s %4d %4d  " % (case.title, len(case.expect), len(case.cut))
              + " ".join("%-14s" % cell(r, case) for r in results))
        print("    " + "; ".join(sentence(t, r, case) for t, r in zip(tools, results)))
        for tool, result in zip(tools, results):
            out = os.path.join(directory, "out-%s-%s" % (tool.name, case.title))
            for line in details(tool, result, case, out, shown):
                print(line)
            totals[tool.name] += len(result.saved)
    expected = sum(len(c.expect) for c in cases)
    print("%-34s %4d %4d  " % ("TOTAL", expected, sum(len(c.cut) for c in cases))
          + " ".join("%-14s" % ("%d/%d" % (totals[t.name], expected)) for t in tools))
    if opt.keep:
        print("captures and output kept in " + directory)
    else:
        for case in cases:
            os.remove(os.path.join(directory, case.title + ".pcap"))
            for tool in tools:
                out = os.path.join(directory, "out-%s-%s" % (tool.name, case.title))
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(out + ".jsonl"):
                    os.remove(out + ".jsonl")


if __name__ == "__main__":
    main()
