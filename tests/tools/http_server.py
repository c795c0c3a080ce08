#!/usr/bin/env python3
"""A small HTTP/1.1 server for the end-to-end capture tests (Python standard library only).

Usage:
    python3 http_server.py PORT DIR [--rate BYTES_PER_SECOND] [--block BYTES] [--quiet] [--ipv6]

Binds 127.0.0.1:PORT (0 picks a free port), with --ipv6 also [::1] on the same port (so that
"localhost" reaches it over either family), and prints the port on the first line of stdout,
then serves the files under DIR. Connections are kept alive (HTTP/1.1) unless a response says
otherwise. Bodies are sent in writes of at most --block bytes (default 32768) with a pause
after each, so that the rate stays near --rate (default 4000000 bytes per second): capturing
on lo then drops nothing. TCP_NODELAY is set so that every write leaves as its own segment.

Paths (a query string is ignored unless stated):
    /NAME                 the file DIR/NAME with Content-Length. "Range: bytes=N-" or
                          "bytes=N-M" is answered 206 with Content-Range; a start at or beyond
                          the end is answered 416.
    /chunked/NAME         the file in chunked coding: chunk sizes vary from 1 byte to beyond
                          64 KiB, upper- and lower-case hex, every third size line carries a
                          chunk extension, each size line is written in two parts with a pause
                          between (so it falls across two segments, split at a different place
                          each time, CR and LF included), and the last chunk has a trailer.
    /gzip/NAME            the file's bytes as stored, with "Content-Encoding: gzip" and
                          Content-Length (give it a real .gz file).
    /status/CODE          a small body with that status (301, 302, 303, 307 and 308 carry
                          "Location: /"; 204 and 304 have no body).
    /cut/NAME?after=N     headers with the file's full Content-Length, only the first N body
                          bytes, then the connection is closed. A request with a Range header
                          is served in full like /NAME, so "curl -C -" on the same URL resumes.
    /close/NAME           the file with neither Content-Length nor chunked coding, ended by
                          closing the connection ("Connection: close").
"""

import argparse
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RATE = 4_000_000
BLOCK = 32768
QUIET = False

# Sizes of the chunks of /chunked/, used in turn until the file is sent.
CHUNK_SIZES = [1, 10, 255, 256, 4096, 1000, 65536, 70000, 17, 3000, 16384, 2]
SPLIT_PAUSE = 0.02


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestrupTestServer/1.0"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if not QUIET:
            super().log_message(fmt, *args)

    # --- sending ---

    def paced_write(self, data):
        view = memoryview(data)
        for start in range(0, len(view), BLOCK):
            part = view[start:start + BLOCK]
            self.wfile.write(part)
            time.sleep(len(part) / RATE)

    def simple(self, code, body=b"", extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304):
            self.wfile.write(body)

    def file_path(self, name):
        """The file under the served folder, or None (after answering 404)."""
        name = urllib.parse.unquote(name).lstrip("/")
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, name))
        if (full != root and not full.startswith(root + os.sep)) or not os.path.isfile(full):
            self.simple(404, b"not found\n")
            return None
        return full

    # --- behaviours ---

    def send_plain(self, full, content_encoding=None):
        with open(full, "rb") as f:
            data = f.read()
        size = len(data)
        rng = self.headers.get("Range")
        start, end = 0, size - 1
        code = 200
        if rng is not None:
            m = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*(\d*)\s*", rng)
            if m is None:
                self.simple(416, b"bad range\n", [("Content-Range", "bytes */%d" % size)])
                return
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), size - 1)
            if start >= size or start > end:
                self.simple(416, b"range not satisfiable\n", [("Content-Range", "bytes */%d" % size)])
                return
            code = 206
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if content_encoding:
            self.send_header("Content-Encoding", content_encoding)
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        self.paced_write(data[start:end + 1])

    def send_chunked(self, full):
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Checksum-Len")
        self.end_headers()
        pos, i = 0, 0
        while pos < len(data):
            size = min(CHUNK_SIZES[i % len(CHUNK_SIZES)], len(data) - pos)
            digits = ("%X" if i % 2 else "%x") % size
            ext = ";piece=%d" % i if i % 3 == 2 else ""
            line = (digits + ext + "\r\n").encode()
            # Split point moves through the line: inside the digits, before CR, between CR and LF.
            cut = 1 + i % (len(line) - 1)
            self.wfile.write(line[:cut])
            time.sleep(SPLIT_PAUSE)
            self.wfile.write(line[cut:])
            self.paced_write(data[pos:pos + size])
            self.wfile.write(b"\r\n")
            pos += size
            i += 1
        self.wfile.write(b"0\r\nX-Checksum-Len: %d\r\n\r\n" % len(data))

    def send_cut(self, full, query):
        if self.headers.get("Range") is not None:
            self.send_plain(full)
            return
        with open(full, "rb") as f:
            data = f.read()
        after = int(query.get("after", ["0"])[0])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.paced_write(data[:after])
        self.close_connection = True

    def send_until_close(self, full):
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.paced_write(data)
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        try:
            if path.startswith("/status/"):
                code = int(path[len("/status/"):])
                extra = [("Location", "/")] if code in (301, 302, 303, 307, 308) else []
                self.simple(code, b"status %d\n" % code, extra)
            elif path.startswith("/chunked/"):
                full = self.file_path(path[len("/chunked/"):])
                if full:
                    self.send_chunked(full)
            elif path.startswith("/gzip/"):
                full = self.file_path(path[len("/gzip/"):])
                if full:
                    self.send_plain(full, content_encoding="gzip")
            elif path.startswith("/cut/"):
                full = self.file_path(path[len("/cut/"):])
                if full:
                    self.send_cut(full, query)
            elif path.startswith("/close/"):
                full = self.file_path(path[len("/close/"):])
                if full:
                    self.send_until_close(full)
            else:
                full = self.file_path(path)
                if full:
                    self.send_plain(full)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except ValueError:
            self.simple(400, b"bad request\n")


def main():
    global RATE, BLOCK, QUIET
    parser = argparse.ArgumentParser(description="HTTP server for Kestrup's end-to-end tests")
    parser.add_argument("port", type=int, help="port on 127.0.0.1, 0 for any free one")
    parser.add_argument("dir", help="folder whose files are served")
    parser.add_argument("--rate", type=float, default=RATE, help="body bytes per second")
    parser.add_argument("--block", type=int, default=BLOCK, help="largest single write")
    parser.add_argument("--quiet", action="store_true", help="no request log on stderr")
    parser.add_argument("--ipv6", action="store_true", help="serve on [::1] too, on the same port")
    args = parser.parse_args()
    if args.rate <= 0 or args.block <= 0 or not os.path.isdir(args.dir):
        parser.error("rate and block must be positive and dir a folder")
    RATE, BLOCK, QUIET = args.rate, args.block, args.quiet

    servers = bind(args.port, args.ipv6)
    for server in servers:
        server.daemon_threads = True
        server.root = args.dir
    print(servers[0].server_address[1], flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.server_close()


class IPv6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def bind(port, ipv6):
    """The server on 127.0.0.1, and with ipv6 one on [::1] at the same port. A free port
    picked for 127.0.0.1 may be taken on ::1; then another is picked."""
    for _ in range(20):
        first = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        if not ipv6:
            return [first]
        try:
            return [first, IPv6Server(("::1", first.server_address[1]), Handler)]
        except OSError:
            first.server_close()
            if port:
                raise
    raise OSError("no port free on both 127.0.0.1 and ::1")


if __name__ == "__main__":
    main()
