#!/usr/bin/env bash
# Records the replay fixture tests/data/http-session.pcap: a paced local HTTP server on lo,
# curl downloads of every kind the capture must handle, tcpdump writing the frames.
# The served files are kept in tests/data/http-session/ and the saved names they must give
# in tests/data/http-session/expected.txt ("<saved relative path> <served file>").
# Needs root (tcpdump on lo). Run it again only to renew the fixture.
set -euo pipefail
cd "$(dirname "$0")/.."

data=tests/data/http-session
rm -rf "$data" && mkdir -p "$data"
python3 - "$data" <<'PY'
import gzip, random, sys, os
d = sys.argv[1]
rng = random.Random(20261215)
def put(name, size):
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))
put("plain.bin", 300000)
put("chunked.bin", 200000)
put("one.txt", 1200)
put("two.txt", 3400)
put("resume.bin", 400000)
with open(os.path.join(d, "page.gz"), "wb") as f:
    f.write(gzip.compress(b"<html>" + b"kestrup " * 5000 + b"</html>", mtime=0))
PY

work=$(mktemp -d)
trap 'kill $server $dump 2>/dev/null || true; rm -rf "$work"' EXIT
python3 tests/tools/http_server.py 0 "$data" --quiet > "$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
url=http://127.0.0.1:$port

tcpdump -i lo -s 0 -U -w tests/data/http-session.pcap "tcp port $port" 2>/dev/null &
dump=$!
sleep 1
c() { curl -s --http1.1 -o /dev/null "$@" || true; }
c "$url/plain.bin"
c "$url/chunked/chunked.bin"
c "$url/gzip/page.gz"
c -o /dev/null "$url/one.txt" "$url/two.txt"
c "$url/status/404"
c "$url/status/301"
curl -s --http1.1 -o "$work/resume.bin" "$url/cut/resume.bin?after=150000" || true
curl -s --http1.1 -C - -o "$work/resume.bin" "$url/cut/resume.bin?after=150000"
cmp "$work/resume.bin" "$data/resume.bin"
sleep 1
kill $dump; wait $dump 2>/dev/null || true

cat > "$data/expected.txt" <<TXT
127.0.0.1/plain.bin plain.bin
127.0.0.1/chunked/chunked.bin chunked.bin
127.0.0.1/gzip/page.gz.gz page.gz
127.0.0.1/one.txt one.txt
127.0.0.1/two.txt two.txt
127.0.0.1/cut/resume.bin resume.bin
TXT
ls -l tests/data/http-session.pcap
