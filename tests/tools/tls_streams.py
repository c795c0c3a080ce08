#!/usr/bin/env python3
"""The TCP payload of one connection in a pcap, as the TLS session tests read it.

Usage:
    python3 tls_streams.py CAPTURE.pcap SERVER_PORT [N] > session.txt

Reads a classic pcap of Ethernet or Linux cooked frames (tcpdump -i lo writes Ethernet), takes
the Nth connection (the first by default) to SERVER_PORT over IPv4, and prints each segment that carries payload, in
the order captured, as one line: "C" (client to server) or "S" (server to client), a blank and
the payload in hex. A segment whose bytes were seen already (a retransmission) is left out, so
that each direction's lines, joined, are its byte stream, and the lines in turn are the two
directions interleaved as they were on the wire.
"""
import struct
import sys


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(order + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        yield linktype, data[at + 16:at + 16 + caplen]
        at += 16 + caplen


def ip_packet(linktype, frame):
    if linktype == 1 and frame[12:14] == b"\x08\x00":
        return frame[14:]
    if linktype == 113 and frame[14:16] == b"\x08\x00":
        return frame[16:]
    return None


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    client = None
    next_seq = {}
    for linktype, frame in frames(path):
        ip = ip_packet(linktype, frame)
        if ip is None or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        flags = tcp[13]
        payload = tcp[(tcp[12] >> 4) * 4:]
        if dport == port and client is None and flags == 0x02:
            wanted -= 1
            if wanted == 0:
                client = sport
        if client is None or {sport, dport} != {client, port}:
            continue
        side = "C" if dport == port else "S"
        if flags & 0x02:
            next_seq[side] = (seq + 1) & 0xFFFFFFFF
            continue
        if not payload:
            continue
        expected = next_seq.get(side)
        skip = (expected - seq) & 0xFFFFFFFF
        if skip >= len(payload) or skip > 0x7FFFFFFF:
            if skip > 0x7FFFFFFF:
                sys.exit("bytes missing from the capture before a %s segment" % side)
            continue
        payload = payload[skip:]
        next_seq[side] = (seq + skip + len(payload)) & 0xFFFFFFFF
        print(side, payload.hex())


if __name__ == "__main__":
    main()
