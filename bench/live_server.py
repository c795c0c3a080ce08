#!/usr/bin/env python3
"""The HTTP server of bench/live_stall.sh (Python standard library only).

Usage: live_server.py DIR ADDRESS PORT

Serves over keep-alive HTTP/1.1, from memory, with a Content-Length, whatever name follows
the folder in the path (so that every download can be a file of its own):
  /plain/NAME  DIR/plain.bin
  /text/NAME   DIR/text.bin
  /gzip/NAME   DIR/text.bin.gz with Content-Encoding: gzip
  /br/NAME     DIR/text.bin.br with Content-Encoding: br
Bodies leave in one write each; the rate is the tc qdisc's business, not the server's.
"""

import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KINDS = {"plain": ("plain.bin", None), "text": ("text.bin", None), "gzip": ("text.bin.gz", "gzip"),
         "br": ("text.bin.br", "br")}
BODIES = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        kind = self.path.split("?", 1)[0].lstrip("/").split("/", 1)[0]
        if kind not in BODIES:
            self.send_response(404 if self.path != "/" else 200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body, coding = BODIES[kind]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if coding:
            self.send_header("Content-Encoding", coding)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    folder, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for kind, (name, coding) in KINDS.items():
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                BODIES[kind] = (f.read(), coding)
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer((address, port), Handler).serve_forever()


if __name__ == "__main__":
    main()
