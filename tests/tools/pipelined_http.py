#!/usr/bin/env python3
"""Both ends of one pipelined HTTP/1.1 connection, for the live capture tests (Python
standard library only).

    pipelined_http.py serve DIR COUNT
        Binds 127.0.0.1:0, prints the port on the first line of stdout, takes one connection,
        reads COUNT request heads, then writes all COUNT responses with one sendall, as a
        server that answers a pipeline does. /NAME is the file DIR/NAME with Content-Length;
        /chunked/NAME is the file DIR/NAME in chunked coding. Exits once the client has
        closed its end.

    pipelined_http.py fetch PORT PATH...
        Connects to 127.0.0.1:PORT, writes a GET of every PATH with one sendall, reads until
        the server closes, and exits 0 when it received at least as many status lines as it
        sent requests.
"""

import os
import socket
import sys

# Sizes of the chunks of /chunked/, used in turn; odd sizes put the size lines anywhere.
CHUNK_SIZES = [1, 4093, 17, 65536, 300, 2]


def read_heads(conn, count):
    data = b""
    while data.count(b"\r\n\r\n") < count:
        more = conn.recv(65536)
        if not more:
            raise SystemExit("the client closed after %d of %d requests" % (data.count(b"\r\n\r\n"), count))
        data += more
    return [head.split(b" ")[1].decode() for head in data.split(b"\r\n\r\n")[:count]]


def response(root, path):
    if path.startswith("/chunked/"):
        with open(os.path.join(root, path[len("/chunked/"):]), "rb") as f:
            body = f.read()
        out = bytearray(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n")
        at, i = 0, 0
        while at < len(body):
            n = min(CHUNK_SIZES[i % len(CHUNK_SIZES)], len(body) - at)
            out += b"%x\r\n" % n + body[at:at + n] + b"\r\n"
            at, i = at + n, i + 1
        return bytes(out + b"0\r\n\r\n")
    with open(os.path.join(root, path.lstrip("/")), "rb") as f:
        body = f.read()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


def serve(root, count):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    paths = read_heads(conn, count)
    conn.sendall(b"".join(response(root, p) for p in paths))
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):
        pass
    conn.close()


def fetch(port, paths):
    conn = socket.create_connection(("127.0.0.1", port))
    host = "127.0.0.1:%d" % port
    conn.sendall(b"".join(("GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\n\r\n" % (p, host)).encode()
                          for p in paths))
    received = b""
    while True:
        more = conn.recv(1 << 20)
        if not more:
            break
        received += more
    conn.close()
    return 0 if received.count(b"HTTP/1.1 200 OK\r\n") >= len(paths) else 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "fetch":
        return fetch(int(sys.argv[2]), sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
