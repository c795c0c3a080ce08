#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the capture files among the test fixtures.

  make_seeds.py DATA_DIR OUT_DIR   writes OUT_DIR/<target>/<n> files
"""
import os
import struct
import sys

# Index of each link type in fuzz_dispatch.cpp's table.
LINK_INDEX = {1: 1, 113: 2, 276: 3, 12: 4, 101: 5, 228: 6, 0: 7, 108: 8}
LINK_HEADER = {1: 14, 113: 16, 276: 20, 12: 0, 101: 0, 228: 0, 0: 4, 108: 4}
MAX_SEED = 48 << 10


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


def main():
    data_dir, out_dir = sys.argv[1], sys.argv[2]
    seeds = {t: [] for t in ("fuzz_dispatch", "fuzz_response", "fuzz_headertext", "fuzz_savepath")}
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
