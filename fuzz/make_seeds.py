#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the capture files among the test fixtures.

  make_seeds.py DATA_DIR OUT_DIR   writes OUT_DIR/<target>/<n> files
"""
import os
import random
import re
import struct
import sys

# Index of each link type in fuzz_dispatch.cpp's table.
LINK_INDEX = {1: 1, 113: 2, 276: 3, 12: 4, 101: 5, 228: 6, 0: 7, 108: 8}
LINK_HEADER = {1: 14, 113: 16, 276: 20, 12: 0, 101: 0, 228: 0, 0: 4, 108: 4}
MAX_SEED = 48 << 10

# fuzz_framing reads choices, not HTTP: its seeds are written in its own layout (see the head
# of fuzz_framing.cpp) so that each kind of message and cut is there from the start.
GET, HEAD, POST, PUT, DELETE = 0, 3, 4, 5, 6
NO_BODY, LENGTH, CHUNKED = 0, 1, 2
S200, S201, S204, S301, S302, S304, S404, S500 = 0, 5, 7, 8, 9, 10, 11, 12
R_LENGTH, R_CHUNKED, R_CLOSE = 0, 1, 2


def request(method=GET, framing=NO_BODY, expect=False, lower=False, more=False, length=0, content=0, chunks=0):
    kind = method | framing << 3 | expect << 5 | lower << 6 | more << 7
    return bytes([kind, length, content, chunks])


def response(status=S200, framing=R_LENGTH, with_length=False, empty_reason=False, interims=0, lower=False,
             spelling=0, more=False, length=0, content=0, chunks=0):
    kind = status | framing << 4 | with_length << 6 | empty_reason << 7
    style = (0 if interims == 0 else interims + 1) | lower << 2 | spelling << 3 | more << 6
    return bytes([kind, style, length, content, chunks])


def connection(exchanges, pipelined=False, half_close=False, server_closes=False, fin_alone=False, syn_ack=False,
               default_cut=0, isns=bytes(8), swaps=0, repeats=0, overlaps=0, cuts=b"", more=b""):
    """swaps, repeats, overlaps: how often server segments come out of order, 0 to 3. more: the
    connection's extras (see extras)."""
    flags = pipelined | half_close << 1 | server_closes << 2 | fin_alone << 3 | syn_ack << 4 | default_cut << 5
    disorder = swaps | repeats << 2 | overlaps << 4
    count = len(exchanges) - 1 | (64 if more else 0)
    return bytes([count, flags]) + isns + bytes([disorder]) + more + b"".join(exchanges) + cuts


def extras(client_pulls=0, reuse=False, reset=None, where=0):
    """client_pulls 0 to 3: how often a client segment comes ahead of the one before it. reuse:
    another connection on the same ports follows this one's end; its bytes follow this one's
    cuts, which must then cut both streams whole. reset: (from_server, ack, rest_follows,
    number), number 0 to 3 in the window and 4 to 7 outside it; where: how far into the
    segments it comes, 0 to 255."""
    rst = 0
    if reset:
        from_server, ack, rest_follows, number = reset
        rst = 1 | from_server << 1 | ack << 2 | rest_follows << 3 | number << 4
    return bytes([client_pulls | reuse << 2, rst, where])


def cut(length=None, server=False, boundary=None):
    """One segment: length 1 to 64, or at the next message boundary plus boundary (-3 to 4)."""
    code = 115 + boundary if boundary is not None else length - 1
    return bytes([code << 1 | server])


def framing_seeds():
    chunky = response(framing=R_CHUNKED, length=200, content=2, chunks=0x80 | 0x20 | 0x10 | 3)
    seeds = [
        connection([request(length=0), response(length=10)] * 3),
        # More pipelined requests than any small queue holds, answered in one segment.
        connection([request() + response(length=3, content=i % 8) for i in range(40)], pipelined=True,
                   cuts=b"\xff\xfe\xff"),
        # A request body that looks like requests and responses.
        connection([request(POST, LENGTH, length=120, content=3) + response(length=20),
                    request(PUT, CHUNKED, length=100, content=4, chunks=0x83) + response(length=20),
                    request() + response(length=20)]),
        # Expect: 100-continue with its interim response.
        connection([request(PUT, CHUNKED, expect=True, length=60, content=5, chunks=0x25) +
                    response(S201, interims=1, length=5), request() + response(length=8)]),
        # Chunk extensions and trailers, in one-byte segments on both sides.
        connection([request() + chunky, request() + chunky], cuts=b"".join(cut(1, i % 2 == 1) for i in range(600))),
        # Responses without a body among those with one.
        connection([request(HEAD) + response(length=50), request() + response(S204),
                    request() + response(S304, with_length=True, length=30),
                    request() + response(S404, length=40, content=2), request() + response(S301, length=0),
                    request(HEAD) + response(framing=R_CHUNKED, length=9), request() + response(length=30)]),
        # The last body ends with the server's close.
        connection([request() + response(length=30), request() + response(framing=R_CLOSE, length=90, content=3)],
                   server_closes=True, fin_alone=True),
        # Interim responses before the final one, cut at every message boundary.
        connection([request() + response(interims=2, length=12), request(POST, LENGTH, length=4) +
                    response(interims=1, lower=True, more=True, length=12)],
                   cuts=b"".join(cut(boundary=b, server=s) for b in (0, -1, 1) for s in (0, 1)) * 4),
        # Long bodies, which go to disk in large writes.
        connection([request(POST, LENGTH, length=250, content=1) + response(length=240, content=6),
                    request() + response(framing=R_CHUNKED, length=250, chunks=7)], default_cut=5),
        # Server segments swapped, sent again, and sent again with new bytes, across bodies of
        # every framing.
        connection([request() + response(length=100), request() + chunky,
                    request(POST, CHUNKED, length=90, content=3, chunks=2) + response(S201, interims=1, length=70)],
                   swaps=2, repeats=1, overlaps=2, cuts=b"".join(cut(17 + i % 40, True) for i in range(60))),
        # Field names in lower case, more fields, wrapped sequence numbers.
        connection([request(lower=True, more=True) + response(lower=True, more=True, length=64)] * 2,
                   isns=b"\xff\xff\xff\xf0\xff\xff\xff\xe0", syn_ack=True),
        # Client segments captured ahead of the one before, within a request and across two.
        connection([request(POST, LENGTH, length=40, content=2) + response(length=20), request() + response(length=9),
                    request(PUT, CHUNKED, length=30, chunks=2) + response(length=5)], pipelined=True,
                   more=extras(client_pulls=3), cuts=b"".join(cut(11 + i % 30, i % 3 == 2) for i in range(40))),
        # A reset from the client in the middle of a body, the segments after it still coming,
        # with a request that had no answer behind it.
        connection([request() + response(length=200, content=2), request(POST, LENGTH, length=60) + response(length=30)],
                   pipelined=True, more=extras(reset=(False, True, True, 0), where=140),
                   cuts=b"".join(cut(40, i % 2 == 1) for i in range(30))),
        # A reset from the server where its FIN would end a close-delimited body.
        connection([request() + response(length=30), request() + response(framing=R_CLOSE, length=90, content=3)],
                   syn_ack=True, fin_alone=True, more=extras(reset=(True, False, False, 3), where=200),
                   cuts=b"".join(cut(30, i % 2 == 1) for i in range(12))),
        # A reset far outside the window, which changes nothing.
        connection([request() + response(length=100), request() + response(framing=R_CHUNKED, length=50)],
                   more=extras(reset=(True, True, True, 6), where=100), cuts=b"".join(cut(25, True) for _ in range(20))),
        # Another connection on the same ports after both sides' FINs, and one after a reset.
        connection([request() + response(length=20), request(HEAD) + response(length=7)], more=extras(reuse=True),
                   cuts=b"\xfe\xff") +
        connection([request() + response(length=30)], isns=b"\x10\x00\x00\x00\x20\x00\x00\x00",
                   more=extras(reuse=True, reset=(False, True, False, 0), where=128),
                   cuts=b"".join(cut(10, i % 2 == 1) for i in range(12))) +
        connection([request() + response(framing=R_CHUNKED, length=40)]),
    ]
    rng = random.Random(29)
    seeds += [bytes(rng.randrange(256) for _ in range(rng.randrange(20, 400))) for _ in range(24)]
    return seeds


def tls_seeds(test_source):
    """fuzz_tls_records: the hellos kept as hex in the handshake tests, in the records of a
    first flight, whole and cut into pieces (the target's layout: a count of piece lengths,
    the lengths less one, then the stream)."""
    with open(test_source) as f:
        text = f.read()
    hellos = [bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', body)))
              for body in re.findall(r"const char\* const \w+ =\n((?:\s*\"[0-9a-f]*\"\n?)+);", text)]
    if not hellos:
        sys.exit("make_seeds.py: no hello fixtures found in " + test_source)
    seeds = []
    for hello in hellos:
        records = (bytes([22, 3, 1]) + struct.pack(">H", len(hello)) + hello +
                   bytes([20, 3, 3, 0, 1, 1]) + bytes([23, 3, 3, 0, 20]) + bytes(range(20)))
        # The same message cut across two handshake records.
        split = (bytes([22, 3, 3]) + struct.pack(">H", 9) + hello[:9] +
                 bytes([22, 3, 3]) + struct.pack(">H", len(hello) - 9) + hello[9:])
        for stream in (records, split):
            seeds.append(b"\x00" + stream)
            seeds.append(bytes([4, 0, 2, 6, 200]) + stream)
            seeds.append(bytes([12]) + bytes([36] * 12) + stream)
        seeds.append(b"\x00" + hello[4:])
    seeds.append(b"\x03\x05\x40\x10# keys\nCLIENT_RANDOM " + b"ab" * 32 + b" " + b"cd" * 48 + b"\r\n")
    return seeds


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0] & 0xFFFF
    frames, at = [], 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return link, frames


def payload_of(frame, link):
    ip = frame[LINK_HEADER.get(link, 14):]
    if len(ip) < 40 or ip[0] >> 4 != 4 or ip[9] != 6:
        return None
    ihl = (ip[0] & 15) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    tcp = ip[ihl:total]
    if len(tcp) < 20:
        return None
    sport, dport = struct.unpack(">HH", tcp[:4])
    return (ip[12:16], sport, ip[16:20], dport), tcp[(tcp[12] >> 4) * 4:]


def tcp_frame(src, dst, sport, dport, seq, ack, flags, payload):
    """An Ethernet frame of one IPv4 TCP segment (checksums left zero: the engine does not read them)."""
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp + payload


def tls_dispatch_seeds(data_dir):
    """fuzz_dispatch seeds of the captured TLS sessions (tests/data/tls/*.session) as frames, with
    TLS on, and on with lingering, so that the TLS consumer is reached from the start."""
    seeds = []
    folder = os.path.join(data_dir, "tls")
    if not os.path.isdir(folder):
        return seeds
    client, server = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".session"):
            continue
        cseq, sseq = 1000, 5000
        frames = [tcp_frame(client, server, 40000, 443, cseq - 1, 0, 0x02, b""),
                  tcp_frame(server, client, 443, 40000, sseq - 1, cseq, 0x12, b"")]
        with open(os.path.join(folder, name)) as f:
            for line in f:
                side, _, hexbytes = line.strip().partition(" ")
                payload = bytes.fromhex(hexbytes)
                if side == "C":
                    frames.append(tcp_frame(client, server, 40000, 443, cseq, sseq, 0x18, payload))
                    cseq += len(payload)
                else:
                    frames.append(tcp_frame(server, client, 443, 40000, sseq, cseq, 0x18, payload))
                    sseq += len(payload)
        frames.append(tcp_frame(server, client, 443, 40000, sseq, cseq, 0x11, b""))
        frames.append(tcp_frame(client, server, 40000, 443, cseq, sseq + 1, 0x11, b""))
        for settings in (0x20, 0x60):
            seed = bytes([LINK_INDEX[1] | settings])
            for frame in frames:
                if len(seed) + len(frame) + 3 > MAX_SEED:
                    break
                seed += struct.pack("<HB", len(frame), 1) + frame
            seeds.append(seed)
    return seeds


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_seeds(data_dir):
    """fuzz_h2_frames and fuzz_h2_differential: the h2c captures' connections, each segment a
    piece of its side (the layout at the head of fuzz_h2_frames.cpp), and the client's bytes
    alone; both without the preface, which the targets put in front."""
    frames_seeds, client_seeds = [], []
    folder = os.path.join(data_dir, "h2")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".pcap"):
            continue
        link, frames = read_pcap(os.path.join(folder, name))
        connections = {}
        for frame in frames:
            got = payload_of(frame, link)
            if not got or not got[1]:
                continue
            (src, sport, dst, dport), payload = got
            client = sport > dport
            key = (sport, dport) if client else (dport, sport)
            connections.setdefault(key, []).append((client, payload))
        for pieces in connections.values():
            descriptors, stream, client_bytes = b"", b"", b""
            for client, payload in pieces:
                if client and not client_bytes and payload.startswith(H2_PREFACE):
                    payload = payload[len(H2_PREFACE):]
                if client:
                    client_bytes += payload
                if len(descriptors) // 2 >= 255 or len(stream) + len(payload) > MAX_SEED:
                    break
                payload = payload[:0x7fff]
                descriptors += struct.pack("<H", len(payload) | (0 if client else 0x8000))
                stream += payload
            frames_seeds.append(bytes([len(descriptors) // 2]) + descriptors + stream)
            client_seeds.append(client_bytes[:MAX_SEED])
    return frames_seeds, client_seeds


def main():
    data_dir, out_dir = sys.argv[1], sys.argv[2]
    seeds = {t: [] for t in ("fuzz_dispatch", "fuzz_response", "fuzz_headertext", "fuzz_savepath")}
    seeds["fuzz_framing"] = framing_seeds()
    seeds["fuzz_dispatch"] += tls_dispatch_seeds(data_dir)
    seeds["fuzz_h2_frames"], seeds["fuzz_h2_differential"] = h2_seeds(data_dir)
    seeds["fuzz_tls_records"] = tls_seeds(os.path.join(os.path.dirname(os.path.abspath(data_dir)),
                                                      "test_tls_handshake.cpp"))
    for root, _, names in os.walk(data_dir):
        for name in sorted(names):
            if not name.endswith(".pcap"):
                continue
            link, frames = read_pcap(os.path.join(root, name))
            if link not in LINK_INDEX:
                continue
            for subfolders in (0, 0x10):
                seed = bytes([LINK_INDEX[link] | subfolders])
                for frame in frames:
                    if len(frame) > MAX_SEED:
                        continue
                    if len(seed) + len(frame) + 3 > MAX_SEED:
                        seeds["fuzz_dispatch"].append(seed)
                        seed = bytes([LINK_INDEX[link] | subfolders])
                    seed += struct.pack("<HB", len(frame), 1) + frame
                seeds["fuzz_dispatch"].append(seed)
            streams = {}
            for frame in frames:
                got = payload_of(frame, link)
                if not got or not got[1]:
                    continue
                key, payload = got
                if payload.startswith(b"GET "):
                    head = payload.split(b"\r\n\r\n")[0][:4096]
                    seeds["fuzz_headertext"].append(head)
                    lines = head.split(b"\r\n")
                    path = lines[0].split(b" ")[1] if len(lines[0].split(b" ")) > 1 else b"/"
                    host = b""
                    for line in lines[1:]:
                        if line.lower().startswith(b"host:"):
                            host = line[5:].strip()
                    for flags in (0, 1, 6):
                        seeds["fuzz_savepath"].append(bytes([flags]) + host + b"\xff" + path)
                elif key[1] in (80, 8080) or key[1] < key[3]:
                    if payload.startswith(b"HTTP"):
                        seeds["fuzz_headertext"].append(payload.split(b"\r\n\r\n")[0][:4096])
                    streams.setdefault(key, b"")
                    if len(streams[key]) < 6000:
                        streams[key] += payload[:6000]
            for stream in streams.values():
                # The stream, then the choices, which the target reads from the end: request,
                # close flag, number of cuts, cut lengths.
                seeds["fuzz_response"].append(stream + b"\x20\x01\x90\x00\x40\x00\x03\x01\x00")
    seeds["fuzz_headertext"] += [b"Content-Length: 123\r\n", b" -2147483648", b"$7fffffff", b"0x10",
                                 b"9223372036854775807", b"%41%%+%\x00", b"a\r\n\r\nb"]
    for target, items in seeds.items():
        folder = os.path.join(out_dir, target)
        os.makedirs(folder, exist_ok=True)
        for i, item in enumerate(dict.fromkeys(items)):
            with open(os.path.join(folder, "seed-%04d" % i), "wb") as f:
                f.write(item)


if __name__ == "__main__":
    main()
