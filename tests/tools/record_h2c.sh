#!/bin/sh
# Records the HTTP/2 fixtures of tests/test_h2_capture.cpp: h2c with prior knowledge on lo,
# captured with tcpdump. Needs root (tcpdump on lo), nginx, nghttpd, curl and nghttp.
#   tests/tools/record_h2c.sh [OUT_DIR]     (default: tests/data/h2)
# OUT_DIR/served holds what the servers send: small text files, a large file of seeded random
# bytes and a gzip copy of a page that nginx sends as it is (gzip_static).
#   nginx-curl.pcap    curl --http2-prior-knowledge fetching three files, one connection each
#                      (curl 7.88 fails a second stream on an h2c connection, with --parallel
#                      or in turn: "Error in the HTTP2 framing layer"; so the interleaved
#                      streams come from nghttp)
#   nginx-nghttp.pcap  nghttp fetching every served file at once on one connection
#   nghttpd-push.pcap  nghttp fetching /index.html from nghttpd, which pushes /style.css
# and h2c reached by an HTTP/1.1 Upgrade, which nghttpx takes in front of python3's
# http.server (nghttpd 1.52 does not: it sends its SETTINGS at once; nginx passes it over):
#   nghttpx-curl-upgrade.pcap   curl --http2 fetching two files, one connection each: the
#                               101, then the response to the HTTP/1 request on stream 1
#   nghttpx-nghttp-upgrade.pcap nghttp -u fetching three files on one connection: the first
#                               by the upgrade, the others on streams 3 and 5; its
#                               HTTP2-Settings ask for a smaller header table
#   nginx-curl-refused.pcap     curl --http2 to nginx without http2: the upgrade is passed
#                               over and the file comes as HTTP/1.1
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../data/h2}
served=$out/served
mkdir -p "$served"
work=$(mktemp -d /tmp/kestrup-h2c.XXXXXX)
trap 'kill $(cat "$work"/pids 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
: > "$work/pids"

# What is served, the same every time it is made.
python3 - "$served" <<'PY'
import gzip, random, sys
d = sys.argv[1]
rng = random.Random(2027)
open(d + "/large.bin", "wb").write(bytes(rng.getrandbits(8) for _ in range(100000)))
open(d + "/small.txt", "w").write("a small file served over HTTP/2\n")
page = "".join("<p>line %d of a page sent compressed</p>\n" % i for i in range(400))
open(d + "/page.html", "w").write(page)
open(d + "/page.html.gz", "wb").write(gzip.compress(page.encode(), mtime=0))
for i in range(6):
    open(d + "/part%d.txt" % i, "w").write(("part %d " % i) * (50 + 300 * i) + "\n")
open(d + "/index.html", "w").write('<html><link rel="stylesheet" href="/style.css"></html>\n')
open(d + "/style.css", "w").write("body { color: #123456; }\n" * 40)
PY

capture() { # FILE PORT: tcpdump on lo for the port, its pid kept
  tcpdump -i lo -U -s 0 -w "$1" "tcp port $2" 2>/dev/null &
  echo $! >> "$work/pids"
  sleep 1
}
stop_capture() {
  sleep 1
  kill "$(tail -n 1 "$work/pids")"
  wait "$(tail -n 1 "$work/pids")" 2>/dev/null || true
}

# nginx with http2 on a plain listener: h2c for clients that know it beforehand.
port=18480
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  types { text/html html; text/plain txt; text/css css; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port http2;
    root $served;
    gzip_static on;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
echo $! >> "$work/pids"
sleep 1
capture "$out/nginx-curl.pcap" $port
for f in large.bin small.txt page.html; do
  curl -sS --http2-prior-knowledge -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/$f" -o "$work/got-$f"
done
stop_capture
capture "$out/nginx-nghttp.pcap" $port
urls=""
for f in large.bin small.txt page.html part0.txt part1.txt part2.txt part3.txt part4.txt part5.txt; do
  urls="$urls http://127.0.0.1:$port/$f"
done
# shellcheck disable=SC2086
nghttp -n -H 'accept-encoding: gzip' $urls
stop_capture

# nghttpd pushes the style sheet with the page.
port=18481
nghttpd --no-tls -d "$served" -p/index.html=/style.css $port &
echo $! >> "$work/pids"
sleep 1
capture "$out/nghttpd-push.pcap" $port
nghttp -n "http://127.0.0.1:$port/index.html"
stop_capture
# h2c by Upgrade: nghttpx answers it with a 101, python3's http.server behind it.
port=18482
(cd "$served" && exec python3 -m http.server 18484 --bind 127.0.0.1 >/dev/null 2>&1) &
echo $! >> "$work/pids"
nghttpx --conf=/dev/null --frontend="127.0.0.1,$port;no-tls" --backend=127.0.0.1,18484 --workers=1 \
  --log-level=WARN --errorlog-file="$work/nghttpx.log" --pid-file="$work/nghttpx.pid" &
echo $! >> "$work/pids"
sleep 2
capture "$out/nghttpx-curl-upgrade.pcap" $port
for f in small.txt part2.txt; do
  curl -sS --http2 "http://127.0.0.1:$port/$f" -o "$work/got-up-$f"
  cmp "$work/got-up-$f" "$served/$f"
done
stop_capture
capture "$out/nghttpx-nghttp-upgrade.pcap" $port
nghttp -n -u --header-table-size=1024 "http://127.0.0.1:$port/part1.txt" "http://127.0.0.1:$port/small.txt" \
  "http://127.0.0.1:$port/part3.txt"
stop_capture

# nginx on a listener without http2 answers the same request as HTTP/1.1.
port=18483
sed "s/listen 127.0.0.1:18480 http2;/listen 127.0.0.1:$port;/; s#pid .*#pid $work/nginx2.pid;#" \
  "$work/nginx.conf" > "$work/nginx-plain.conf"
nginx -c "$work/nginx-plain.conf" -p "$work" &
echo $! >> "$work/pids"
sleep 1
capture "$out/nginx-curl-refused.pcap" $port
curl -sS --http2 "http://127.0.0.1:$port/small.txt" -o "$work/got-refused"
cmp "$work/got-refused" "$served/small.txt"
stop_capture
chown "$(stat -c %u:%g "$out")" "$out"/*.pcap
ls -l "$out"/*.pcap
