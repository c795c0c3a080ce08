#!/usr/bin/env python3
"""Writes the link-type fixtures of tests/data/linktypes/ (Python standard library only).

One small HTTP exchange (SYN, SYN-ACK, GET, a 200 response with Content-Length whose body
of 5000 bytes spans three segments, FIN) is framed once per link-layer type and written as
a classic pcap file with that link type:

    ethernet-vlan.pcap   Ethernet (1) with one 802.1Q tag
    ethernet-qinq.pcap   Ethernet (1) with an 802.1ad tag and an 802.1Q tag
    linux-sll.pcap       Linux cooked capture v1 (113), as from the "any" device
    linux-sll2.pcap      Linux cooked capture v2 (276)
    raw-ipv4.pcap        raw IP (101)
    bsd-loopback.pcap    BSD loopback (0), address family 2 in the writer's byte order

and the same exchange over IPv6, where the GET carries a hop-by-hop and a destination
options header and the second response segment an atomic fragment header:

    ethernet-vlan-ipv6.pcap, ethernet-qinq-ipv6.pcap, linux-sll-ipv6.pcap,
    linux-sll2-ipv6.pcap, raw-ipv6.pcap (101, version from the first nibble),
    ipv6.pcap (229), bsd-loopback-ipv6-N.pcap with the AF_INET6 value N of Linux (10),
    OpenBSD and NetBSD (24), FreeBSD (28) and macOS (30), 28 in big-endian order

plus body.bin, the body the capture must yield, and expected.txt, the relative path under
which it is saved (with subfolders). Run it again only to renew the fixtures.
"""

import os
import random
import struct
import sys

HOST = "example.test"
PATH = "/files/linktype.bin"
CLIENT = (bytes([192, 168, 7, 2]), 51000)
SERVER = (bytes([192, 168, 7, 80]), 80)
CLIENT6 = (bytes.fromhex("20010db8000700000000000000000002"), 51000)
SERVER6 = (bytes.fromhex("20010db8000700000000000000000080"), 80)
BASE_TIME = 1700000000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_packet(src, dst, sport, dport, seq, ack, flags, payload, ident):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), ident, 0x4000, 64, 6, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + tcp


def tcp_segment(pseudo_addresses, sport, dport, seq, ack, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = pseudo_addresses + struct.pack("!IxxxB", len(tcp), 6)
    return tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]


HOP_BY_HOP, DESTINATION_OPTIONS, FRAGMENT = 0, 60, 44


def ipv6_packet(src, dst, sport, dport, seq, ack, flags, payload, extensions=()):
    tcp = tcp_segment(src + dst, sport, dport, seq, ack, flags, payload)
    chain = b""
    kinds = list(extensions) + [6]
    for kind, following in zip(kinds, kinds[1:]):
        if kind == FRAGMENT:
            chain += struct.pack("!BBHI", following, 0, 0, 0x4B455354)  # offset 0, no more fragments
        else:
            chain += struct.pack("!BB", following, 0) + bytes([1, 4, 0, 0, 0, 0])  # a PadN option
    header = struct.pack("!IHBB16s16s", 6 << 28, len(chain) + len(tcp), kinds[0], 64, src, dst)
    return header + chain + tcp


def exchange(body, ipv6=False):
    """The IP datagrams of the exchange, in capture order."""
    c, s = (CLIENT6, SERVER6) if ipv6 else (CLIENT, SERVER)
    cseq, sseq = 1000, 70000
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: fixture\r\n\r\n" % (PATH, HOST)).encode()
    header = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: %d\r\n\r\n" % len(body)).encode()
    response = header + body
    third = (len(response) + 2) // 3
    parts = [response[i:i + third] for i in range(0, len(response), third)]

    out = []
    ident = [1]

    def packet(a, b, seq, ack, flags, payload, extensions):
        if ipv6:
            return ipv6_packet(a[0], b[0], a[1], b[1], seq, ack, flags, payload, extensions)
        ident[0] += 1
        return ip_packet(a[0], b[0], a[1], b[1], seq, ack, flags, payload, ident[0] - 1)

    def to_server(seq, ack, flags, payload=b"", extensions=()):
        out.append(packet(c, s, seq, ack, flags, payload, extensions))

    def to_client(seq, ack, flags, payload=b"", extensions=()):
        out.append(packet(s, c, seq, ack, flags, payload, extensions))

    to_server(cseq - 1, 0, SYN)
    to_client(sseq - 1, cseq, SYN | ACK)
    to_server(cseq, sseq, ACK)
    to_server(cseq, sseq, PSH | ACK, request, (HOP_BY_HOP, DESTINATION_OPTIONS))
    cseq += len(request)
    for i, part in enumerate(parts):
        to_client(sseq, cseq, PSH | ACK, part, (FRAGMENT,) if i == 1 else ())
        sseq += len(part)
    to_server(cseq, sseq, ACK)
    to_client(sseq, cseq, FIN | ACK)
    to_server(cseq, sseq + 1, FIN | ACK)
    return out


MAC_CLIENT = bytes.fromhex("020000000002")
MAC_SERVER = bytes.fromhex("020000000050")


def ether_type(packet):
    return 0x86DD if packet[0] >> 4 == 6 else 0x0800


def ethernet(packet, tags):
    frame = MAC_SERVER + MAC_CLIENT
    for tpid, vid in tags:
        frame += struct.pack("!HH", tpid, vid)
    return frame + struct.pack("!H", ether_type(packet)) + packet


def sll(packet):
    # packet type 0 (to us), ARPHRD_ETHER, address length 6, address padded to 8, protocol
    return struct.pack("!HHH8sH", 0, 1, 6, MAC_CLIENT, ether_type(packet)) + packet


def sll2(packet):
    # protocol, reserved, interface index, ARPHRD_ETHER, packet type, address length, address
    return struct.pack("!HHIHBB8s", ether_type(packet), 0, 2, 1, 0, 6, MAC_CLIENT) + packet


def bsd_loopback(family, order="<"):
    # The family is written in the byte order of the machine that captured; little-endian
    # unless said otherwise.
    return lambda packet: struct.pack(order + "I", family) + packet


# name: (link type, framing, IPv6)
KINDS = {
    "ethernet-vlan": (1, lambda p: ethernet(p, [(0x8100, 42)]), False),
    "ethernet-qinq": (1, lambda p: ethernet(p, [(0x88A8, 100), (0x8100, 42)]), False),
    "linux-sll": (113, sll, False),
    "linux-sll2": (276, sll2, False),
    "raw-ipv4": (101, lambda p: p, False),
    "bsd-loopback": (0, bsd_loopback(2), False),
    "ethernet-vlan-ipv6": (1, lambda p: ethernet(p, [(0x8100, 42)]), True),
    "ethernet-qinq-ipv6": (1, lambda p: ethernet(p, [(0x88A8, 100), (0x8100, 42)]), True),
    "linux-sll-ipv6": (113, sll, True),
    "linux-sll2-ipv6": (276, sll2, True),
    "raw-ipv6": (101, lambda p: p, True),
    "ipv6": (229, lambda p: p, True),
    "bsd-loopback-ipv6-10": (0, bsd_loopback(10), True),
    "bsd-loopback-ipv6-24": (0, bsd_loopback(24), True),
    "bsd-loopback-ipv6-28": (0, bsd_loopback(28, ">"), True),
    "bsd-loopback-ipv6-30": (0, bsd_loopback(30), True),
}


def write_pcap(name, link_type, frames):
    with open(name, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link_type))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", BASE_TIME, i * 1000, len(frame), len(frame)))
            f.write(frame)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = os.path.join(root, "tests", "data", "linktypes")
    if len(sys.argv) > 1:
        out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261215)
    body = bytes(rng.getrandbits(8) for _ in range(5000))
    packets = {False: exchange(body), True: exchange(body, ipv6=True)}
    for name, (link_type, frame_of, ipv6) in KINDS.items():
        write_pcap(os.path.join(out, name + ".pcap"), link_type, [frame_of(p) for p in packets[ipv6]])
    with open(os.path.join(out, "body.bin"), "wb") as f:
        f.write(body)
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write(HOST + PATH + "\n")


if __name__ == "__main__":
    main()
