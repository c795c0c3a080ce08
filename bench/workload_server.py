#!/usr/bin/env python3
"""The HTTP server of bench/compare.sh (Python standard library only).

Usage: workload_server.py DIR [--rate BYTES_PER_SECOND]

Binds 127.0.0.1 on a free port, prints the port on the first line of stdout and serves the
files of DIR over keep-alive HTTP/1.1: /NAME with Content-Length, /chunked/NAME in chunked
coding with 64 KiB chunks. Bodies leave in 256 KiB writes, paced to --rate, so that tcpdump
on lo keeps up and drops nothing.
"""

import argparse
import os
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RATE = 200e6
BLOCK = 262144
CHUNK = 65536
ROOT = "."


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def paced(self, data):
        for at in range(0, len(data), BLOCK):
            part = data[at:at + BLOCK]
            self.wfile.write(part)
            time.sleep(len(part) / RATE)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        chunked = path.startswith("/chunked/")
        name = os.path.basename(path[len("/chunked/"):] if chunked else path[1:])
        full = os.path.join(ROOT, name)
        if not name or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            out = bytearray()
            for at in range(0, len(data), CHUNK):
                piece = data[at:at + CHUNK]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
            self.paced(bytes(out))
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.paced(data)


def main():
    global RATE, ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--rate", type=float, default=RATE)
    args = parser.parse_args()
    RATE, ROOT = args.rate, args.dir
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
