#!/usr/bin/env python3
"""Synthetic captures for the memory and hostile-input benchmarks (Python standard library only).

Usage: pcapgen.py CASE OUT.pcap [--seed N] [case options]

Writes OUT.pcap (classic pcap, Ethernet, IPv4, TCP) and OUT.pcap.json: the case, its
parameters and the SHA-256 of every body that a correct extractor saves ("expected").
When OUT.pcap and its description already exist with the same parameters, nothing is
written again (the 2 GiB and 5 GB captures take a while), unless --force.

Every capture is the same for the same seed and parameters. Addresses come from the
benchmarking range 198.18.0.0/15. TCP checksums are left 0 (nothing here checks them);
the IPv4 header checksum is set. Frames are 10 microseconds apart in capture time, so no
connection of these captures reaches the idle time-out.

Cases (see main() for the options of each):
  download    one large HTTP download in 64 KiB segments, a verifiable content pattern
  announce    many connections, each announcing a huge Content-Length and sending a part
  syn-flood   bare SYNs on distinct address/port pairs, nothing else
  spread      connections whose server sends one-byte segments 4 KiB apart ahead of the
              expected sequence number
  onebyte     one download sent as one-byte segments, all but the first byte first, in a
              shuffled order, so that every one of them waits in the out-of-order store
  spoof       a real download with reordered segments and one forged segment 1 GiB ahead
  deep-path   a GET whose path has tens of thousands of components, over two segments
  continues   thousands of "HTTP/1.1 100 Continue" blocks in one segment before the response
  log-name    a download whose Host makes its flat file name "Kestrup1.log", and a normal one
  heads       many connections, each pipelining request heads of a few bytes that are never
              answered
  small-files many small downloads of distinct bytes over keep-alive connections, one after
              another on each connection, the connections one after another
  open-conns  many connections, each a request and its response, none closed before the end of
              the capture: all of them open at once (--no-length: the responses carry no
              Content-Length, so each body ends only with its FIN, every file open till then)
  serial-conns
              many connections one after another, each opened, a request, its response,
              closed
"""

import argparse
import hashlib
import json
import os
import random
import struct
import sys

# Payload of the largest TCP segment that lo hands over (its MTU 65536 less headers with the
# timestamp option), the size of a large segment after receive offload.
SEGMENT = 65483
ETH_HEADER = bytes.fromhex("020000000001" "020000000002" "0800")  # destination, source, IPv4
PATTERN_BLOCK = 1 << 20
BASE_TIME = 1767226200  # 2026-01-01 00:10:00 UTC: clear of an hour change during a capture
CLIENT = "198.18.0.2"
SERVER = "198.18.0.1"

SYN, FIN, RST, PSH, ACK = 0x02, 0x01, 0x04, 0x08, 0x10


def ip_bytes(text):
    return bytes(int(x) for x in text.split("."))


def ip_checksum(header):
    total = sum(struct.unpack("!10H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


class PcapWriter:
    """Classic pcap, microsecond time stamps, link type Ethernet."""

    def __init__(self, path, step=10e-6):
        self.file = open(path, "wb", buffering=1 << 22)
        self.file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.time = 0.0
        self.step = step
        self.frames = 0
        self.ip_id = 0

    def segment(self, src, dst, sport, dport, seq, ack, flags, payload=b""):
        self.ip_id = (self.ip_id + 1) & 0xFFFF
        total = 20 + 20 + len(payload)
        if total > 65535:
            raise ValueError("segment of %d bytes does not fit an IPv4 packet" % len(payload))
        ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, self.ip_id, 0x4000, 64, 6, 0, src, dst))
        struct.pack_into("!H", ip, 10, ip_checksum(bytes(ip)))
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags,
                          65535, 0, 0)
        length = len(ETH_HEADER) + 40 + len(payload)
        stamp = BASE_TIME + self.time
        seconds = int(stamp)
        micros = int(round((stamp - seconds) * 1e6))
        if micros >= 1000000:
            seconds, micros = seconds + 1, micros - 1000000
        self.file.write(struct.pack("<IIII", seconds, micros, length, length))
        self.file.write(ETH_HEADER)
        self.file.write(ip)
        self.file.write(tcp)
        if payload:
            self.file.write(payload)
        self.time += self.step
        self.frames += 1

    def close(self):
        self.file.close()


class Connection:
    """One TCP connection; offsets are relative to the first data byte of each side."""

    def __init__(self, cap, client_port, server_port=80, client=CLIENT, server=SERVER, isn=(1000, 5000000)):
        self.cap = cap
        self.c, self.s = ip_bytes(client), ip_bytes(server)
        self.cport, self.sport = client_port, server_port
        self.cisn, self.sisn = isn
        self.csent = 0
        self.ssent = 0

    def syn(self):
        self.cap.segment(self.c, self.s, self.cport, self.sport, self.cisn, 0, SYN)

    def open(self):
        self.syn()
        self.cap.segment(self.s, self.c, self.sport, self.cport, self.sisn, self.cisn + 1, SYN | ACK)
        self.cap.segment(self.c, self.s, self.cport, self.sport, self.cisn + 1, self.sisn + 1, ACK)

    def client(self, data, flags=PSH | ACK):
        self.cap.segment(self.c, self.s, self.cport, self.sport, self.cisn + 1 + self.csent,
                         self.sisn + 1 + self.ssent, flags, data)
        self.csent += len(data)

    def server_at(self, offset, data, flags=PSH | ACK):
        self.cap.segment(self.s, self.c, self.sport, self.cport, self.sisn + 1 + offset,
                         self.cisn + 1 + self.csent, flags, data)

    def server(self, data, flags=PSH | ACK):
        self.server_at(self.ssent, data, flags)
        self.ssent += len(data)

    def close(self):
        self.server(b"", FIN | ACK)
        self.cap.segment(self.c, self.s, self.cport, self.sport, self.cisn + 1 + self.csent,
                         self.sisn + 2 + self.ssent, FIN | ACK)


def request(path, host="bench.test"):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: kestrup-bench\r\nAccept: */*\r\n\r\n" % (path, host)).encode()


def response_header(length, status="200 OK"):
    return ("HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % (status, length)).encode()


def pattern_blocks(size, seed):
    """The content of a large body: 1 MiB blocks of fixed random bytes, each starting with
    its block number (8 bytes, big-endian), so that a lost, doubled or misplaced block or
    segment changes the hash."""
    base = bytearray(random.Random(seed).randbytes(PATTERN_BLOCK))
    for index in range((size + PATTERN_BLOCK - 1) // PATTERN_BLOCK):
        base[0:8] = struct.pack(">Q", index)
        yield bytes(base[:min(PATTERN_BLOCK, size - index * PATTERN_BLOCK)])


def pattern_sha256(size, seed):
    h = hashlib.sha256()
    for block in pattern_blocks(size, seed):
        h.update(block)
    return h.hexdigest()


def write_pattern_file(path, size, seed):
    with open(path, "wb") as f:
        for block in pattern_blocks(size, seed):
            f.write(block)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def send_body(conn, header, blocks, segment=SEGMENT):
    """Sends header and body in full segments; the header leads the first one."""
    pending = bytearray(header)
    for block in blocks:
        pending += block
        at = 0
        while len(pending) - at >= segment:
            conn.server(bytes(pending[at:at + segment]))
            at += segment
        del pending[:at]
    if pending:
        conn.server(bytes(pending))


# Cases. Each takes the writer, the parsed options and a random generator, and returns the
# list of expected bodies ({"sha256", "bytes", "what"}).

def case_download(cap, opt, rng):
    size = int(opt.size)
    conn = Connection(cap, 40000)
    conn.open()
    conn.client(request("/large/pattern.bin"))
    send_body(conn, response_header(size), pattern_blocks(size, opt.seed))
    conn.close()
    return [{"sha256": pattern_sha256(size, opt.seed), "bytes": size, "what": "download"}]


def case_announce(cap, opt, rng):
    body = rng.randbytes(opt.send)
    for i in range(opt.connections):
        client, port = flood_address(i)
        conn = Connection(cap, port, client=client)
        conn.open()
        conn.client(request("/announced/%05d.bin" % i))
        send_body(conn, response_header(opt.announce), [body])
    return []


def flood_address(i):
    # Distinct client address and port for every SYN: 50,000 ports per address.
    n = i // 50000
    return "198.19.%d.%d" % (n // 250, 1 + n % 250), 10000 + i % 50000


def case_syn_flood(cap, opt, rng):
    for i in range(opt.count):
        client, port = flood_address(i)
        Connection(cap, port, client=client, isn=(rng.getrandbits(32), 0)).syn()
    return []


def case_spread(cap, opt, rng):
    for i in range(opt.connections):
        conn = Connection(cap, 20000 + i)
        conn.open()
        conn.client(request("/spread/%d.bin" % i))
        header = response_header(64 << 20)
        conn.server(header)
        for k in range(1, opt.segments + 1):
            conn.server_at(len(header) + k * opt.gap, bytes([rng.getrandbits(8)]))
    return []


def case_onebyte(cap, opt, rng):
    body = rng.randbytes(opt.count)
    conn = Connection(cap, 30000)
    conn.open()
    conn.client(request("/onebyte.bin"))
    header = response_header(len(body))
    conn.server(header)
    order = list(range(1, len(body)))
    rng.shuffle(order)
    order.append(0)
    for k in order:
        conn.server_at(len(header) + k, body[k:k + 1])
    conn.ssent = len(header) + len(body)
    conn.close()
    return [{"sha256": sha256(body), "bytes": len(body), "what": "download"}]


def case_spoof(cap, opt, rng):
    body = rng.randbytes(opt.size)
    conn = Connection(cap, 31000)
    conn.open()
    conn.client(request("/real/download.bin"))
    header = response_header(len(body))
    stream = header + body
    pieces = [(at, stream[at:at + opt.mss]) for at in range(0, len(stream), opt.mss)]
    conn.server_at(*pieces[0])
    # The forged segment: 1 GiB beyond the expected number, right after the header.
    conn.server_at(len(pieces[0][1]) + (1 << 30), b"X" * 100)
    rest = pieces[1:]
    # Ordinary reordering: every tenth pair of segments arrives swapped.
    for i in range(0, len(rest) - 1, 10):
        rest[i], rest[i + 1] = rest[i + 1], rest[i]
    for at, data in rest:
        conn.server_at(at, data)
    conn.ssent = len(stream)
    conn.close()
    return [{"sha256": sha256(body), "bytes": len(body), "what": "download"}]


def case_deep_path(cap, opt, rng):
    body = rng.randbytes(1000)
    path = "/" + "a/" * (opt.components - 1) + "deep.bin"
    text = request(path)
    conn = Connection(cap, 32000)
    conn.open()
    cut = min(65000, len(text) // 2)
    conn.client(text[:cut])
    conn.client(text[cut:])
    conn.server(response_header(len(body)) + body)
    conn.close()
    return [{"sha256": sha256(body), "bytes": len(body), "what": "download"}]


def case_continues(cap, opt, rng):
    body = rng.randbytes(10000)
    conn = Connection(cap, 33000)
    conn.open()
    conn.client(request("/after/continues.bin"))
    conn.server(b"HTTP/1.1 100 Continue\r\n\r\n" * opt.count)
    conn.server(response_header(len(body)) + body)
    conn.close()
    return [{"sha256": sha256(body), "bytes": len(body), "what": "download"}]


def case_log_name(cap, opt, rng):
    hostile = b"this body must not land on the raw capture log\n" * 100
    conn = Connection(cap, 34000)
    conn.open()
    # The flat name is host + path, cut at "?": exactly the first raw log's name.
    conn.client(request("?x", host="Kestrup1.log"))
    conn.server(response_header(len(hostile)) + hostile)
    conn.close()
    body = rng.randbytes(50000)
    conn = Connection(cap, 34001)
    conn.open()
    conn.client(request("/normal.bin"))
    send_body(conn, response_header(len(body)), [body], segment=1448)
    conn.close()
    # The body named Kestrup1.log is not expected anywhere: it must be refused, not written.
    return [{"sha256": sha256(body), "bytes": len(body), "what": "download"}]


def case_heads(cap, opt, rng):
    head = b"GET /\r\n\r\n"
    burst = head * (1400 // len(head))
    for i in range(opt.connections):
        conn = Connection(cap, 40000 + i)
        conn.open()
        for _ in range(opt.bytes // len(burst)):
            conn.client(burst)
    return []


def small_body(rng, size):
    return rng.randbytes(size)


def case_small_files(cap, opt, rng):
    expected = []
    port = 0
    for first in range(0, opt.files, opt.per_connection):
        client, cport = flood_address(port)
        port += 1
        conn = Connection(cap, cport, client=client)
        conn.open()
        for i in range(first, min(first + opt.per_connection, opt.files)):
            body = small_body(rng, opt.file_bytes)
            conn.client(request("/small/%06d.bin" % i))
            conn.server(response_header(len(body)) + body)
            expected.append({"sha256": sha256(body), "bytes": len(body), "what": "download"})
        close_acked(conn)
    return expected


def close_acked(conn):
    """Both FINs and the server's acknowledgement of the client's: a whole TCP close."""
    conn.close()
    conn.cap.segment(conn.s, conn.c, conn.sport, conn.cport, conn.sisn + 2 + conn.ssent, conn.cisn + 2 + conn.csent, ACK)


def close_delimited_header():
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"


def case_open_conns(cap, opt, rng):
    expected = []
    conns = []
    for i in range(opt.connections):
        client, port = flood_address(i)
        conn = Connection(cap, port, client=client)
        conn.open()
        body = small_body(rng, opt.file_bytes)
        conn.client(request("/open/%06d.bin" % i))
        header = close_delimited_header() if opt.no_length else response_header(len(body))
        conn.server(header + body)
        expected.append({"sha256": sha256(body), "bytes": len(body), "what": "download"})
        conns.append(conn)
    for conn in conns:
        close_acked(conn)
    return expected


def case_serial_conns(cap, opt, rng):
    expected = []
    for i in range(opt.connections):
        client, port = flood_address(i)
        conn = Connection(cap, port, client=client)
        conn.open()
        body = small_body(rng, opt.file_bytes)
        conn.client(request("/serial/%06d.bin" % i))
        conn.server(response_header(len(body)) + body)
        close_acked(conn)
        expected.append({"sha256": sha256(body), "bytes": len(body), "what": "download"})
    return expected


CASES = {
    "download": (case_download, [("--size", int, 2 << 30, "body bytes")]),
    "announce": (case_announce, [("--connections", int, 5000, ""), ("--announce", int, 256 << 20, "Content-Length"),
                                 ("--send", int, 1000000, "body bytes sent per connection")]),
    "syn-flood": (case_syn_flood, [("--count", int, 100000, "SYNs")]),
    "spread": (case_spread, [("--connections", int, 500, ""), ("--segments", int, 511, "per connection"),
                             ("--gap", int, 4096, "sequence distance")]),
    "onebyte": (case_onebyte, [("--count", int, 100000, "one-byte segments")]),
    "spoof": (case_spoof, [("--size", int, 20 << 20, "real body bytes"), ("--mss", int, 1448, "segment size")]),
    "deep-path": (case_deep_path, [("--components", int, 65000, "path components")]),
    "continues": (case_continues, [("--count", int, 2600, "interim blocks in one segment")]),
    "log-name": (case_log_name, []),
    "heads": (case_heads, [("--connections", int, 300, ""), ("--bytes", int, 1 << 20, "request heads per connection")]),
    "small-files": (case_small_files, [("--files", int, 100000, ""), ("--file-bytes", int, 1024, "body bytes each"),
                                       ("--per-connection", int, 100, "downloads per keep-alive connection")]),
    "open-conns": (case_open_conns, [("--connections", int, 100000, ""), ("--file-bytes", int, 1024, "body bytes each"),
                                     ("--no-length", int, 0, "1: responses end with the connection, not a length")]),
    "serial-conns": (case_serial_conns, [("--connections", int, 100000, ""),
                                         ("--file-bytes", int, 1024, "body bytes each")]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=4711)
    parser.add_argument("--force", action="store_true", help="write again even if up to date")
    # Cases share option names with defaults of their own: None here, the case's default below.
    added = set()
    for _, options in CASES.values():
        for name, kind, default, text in options:
            if name not in added:
                added.add(name)
                parser.add_argument(name, type=kind, default=None, help=text)
    opt = parser.parse_args()
    run, options = CASES[opt.case]
    params = {"seed": opt.seed}
    for name, _, default, _ in options:
        key = name[2:].replace("-", "_")
        if getattr(opt, key) is None:
            setattr(opt, key, default)
        params[key] = getattr(opt, key)

    meta_path = opt.out + ".json"
    if not opt.force and os.path.exists(opt.out) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("case") == opt.case and meta.get("params") == params and meta.get("complete"):
            print("up to date: %s" % opt.out, file=sys.stderr)
            return
    for stale in (meta_path, opt.out):
        if os.path.exists(stale):
            os.remove(stale)
    cap = PcapWriter(opt.out)
    expected = run(cap, opt, random.Random(opt.seed))
    cap.close()
    meta = {"case": opt.case, "params": params, "frames": cap.frames, "expected": expected, "complete": True}
    with open(meta_path, "w") as f:
        json.dump(meta, f, indent=1)
    print("wrote %s: %d frames, %d bytes" % (opt.out, cap.frames, os.path.getsize(opt.out)), file=sys.stderr)


if __name__ == "__main__":
    main()
