#!/usr/bin/env bash
# What keeps kestrup-cli -i's capture thread from the kernel buffer today: a slow output
# disk, and decoding (not a test; CI does not run it). Needs root, curl, tc, ip, python3, a C
# compiler with libfuse3 (apt-get install libfuse3-dev fuse3), brotli and gzip.
#
#   bench/live_stall.sh [options] [-- extra kestrup-cli arguments, e.g. -B 128]
#
#   --cli PATH          kestrup-cli to measure (default build-release/cli/kestrup-cli)
#   --work DIR          temporary folder (default /tmp/kestrup-bench-stall), removed at the end
#   --parts "LIST"      disk, decode or both (default both)
#   --rates "MBIT..."   rate limits in Mbit/s (default "500 1000 2000")
#   --seconds N         seconds of back-to-back downloads per run (default 15)
#   --disks "LIST"      disk: output folders, each "tmpfs" or a delay in ms of the slow file
#                       system (default "tmpfs 0 20 100"; 0 is the FUSE layer alone)
#   --sync-writes       disk: every write() waits the delay too (as -o sync), not only the
#                       name operations and the page cache's writeback
#   --file-mb N         disk: size of each download in MB (default 5)
#   --decoded-mb N      decode: size of the decoded body in MB (default 20)
#   --cpu N             CPU kestrup-cli is pinned to (default 2; curl 4, the server 5-6)
#   --net A.B.C         /24 of the veth pair, from 198.18.0.0/15 (default 198.19.252):
#                       outer end A.B.C.1, inner end (namespace) A.B.C.2
#
# The network: a namespace with a veth pair, bench/live_server.py inside it, a tc tbf rate
# limit on the inner end's egress (server to client), as bench/live.sh sets it up. Each run:
# kestrup-cli -i on the outer end, then SECONDS of back-to-back curl downloads (keep-alive,
# 10 per curl, each under its own name, so every one is a file of its own), then SIGTERM.
#
# disk: the output folder (-o) is, in turn, a tmpfs of its own, or bench/slow_fs.c (a FUSE
# pass-through onto such a tmpfs) that waits the delay before every create, open, flush,
# rename, link, unlink, read and each write it is handed. With the kernel's writeback cache
# (the default) writes land in the page cache and reach the slow layer later, as on a block
# device: the writer waits in name operations and when dirty pages queue up behind the slow
# layer. (The kernel here has no device mapper, so no dm-delay.) Each delay gets a fresh
# mount, unmounted (flushing every byte) before the files are checked.
# decode: text-like bodies that decode to DECODED_MB, sent with Content-Encoding gzip or br,
# saved on tmpfs with the decoded copy (the default) and with --no-decode, the same bytes
# on the wire.
#
# Reports, per run: downloads made, wire Mbit/s, files saved (summary), files byte-exact (by
# SHA-256: for decode, as it came and decoded apart), kernel drops and longest frame
# handling from kestrup-cli's summary. Everything made (servers, mounts, namespace, veth
# pair, files) is removed on exit, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench

cli=build-release/cli/kestrup-cli
work=/tmp/kestrup-bench-stall
parts="disk decode"
rates="500 1000 2000"
seconds=15
disks="tmpfs 0 20 100"
sync_writes=0
file_mb=5
decoded_mb=20
cpu=2
net=198.19.252
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --disks) disks=$2; shift 2 ;;
    --sync-writes) sync_writes=1; shift ;;
    --file-mb) file_mb=$2; shift 2 ;;
    --decoded-mb) decoded_mb=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --net) net=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -x "$cli" ] || { echo "no kestrup-cli at $cli (build it, or give --cli)" >&2; exit 1; }
cli=$(realpath "$cli")
[ "$(id -u)" = 0 ] || { echo "live capture, namespaces, mounts and tc need root" >&2; exit 1; }
case $net in 198.18.*|198.19.*) ;; *) echo "--net must lie in 198.18.0.0/15" >&2; exit 2 ;; esac
for tool in curl tc ip python3 taskset gzip brotli cc pkg-config; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

ns=kstall$$
outer=kso$$
inner=ksi$$
pids=()
mounts=()
netns_made=0
cleanup() {
    for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2> /dev/null || true; done
    for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2> /dev/null || true; done
    # Innermost first: the FUSE mounts before the tmpfs under them.
    for ((k = ${#mounts[@]} - 1; k >= 0; k--)); do
        mountpoint -q "${mounts[k]}" && { umount "${mounts[k]}" 2> /dev/null || umount -l "${mounts[k]}" || true; }
    done
    if [ "$netns_made" = 1 ]; then
        ip link del "$outer" 2> /dev/null || true
        ip netns del "$ns" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$work" && mkdir -p "$work/served" "$work/disk"
table=$work/table.md

# One tmpfs for every output folder (and under the slow layer), so that the runs differ by
# the delay alone.
mount -t tmpfs -o size=12g kstall-tmpfs "$work/disk"
mounts+=("$work/disk")

if [[ " $parts " == *" disk "* ]]; then
    cc -O2 -o "$work/slow_fs" "$bench/slow_fs.c" $(pkg-config --cflags --libs fuse3)
fi

served=$work/served
python3 - "$bench" "$served" "$file_mb" "$decoded_mb" <<'PY'
import random, sys
sys.path.insert(0, sys.argv[1])
import pcapgen
served, file_mb, decoded_mb = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pcapgen.write_pattern_file(served + "/plain.bin", file_mb * 1000000, 4711)
# Text like a server log: compresses about tenfold with gzip.
rng = random.Random(4711)
words = ["GET", "POST", "/index.html", "/api/v1/items", "/static/app.js", "200", "304", "404", "Mozilla/5.0",
         "curl/7.88", "bench.test", "HTTP/1.1", "-", "gzip", "keep-alive"]
out, size = [], 0
while size < decoded_mb * 1000000:
    line = "198.18.%d.%d - - [02/Jan/2027:16:%02d:%02d +0000] \"%s %s %s\" %s %d \"%s\"\n" % (
        rng.randrange(256), rng.randrange(256), rng.randrange(60), rng.randrange(60), rng.choice(words[:2]),
        rng.choice(words[2:5]), words[11], rng.choice(words[5:8]), rng.randrange(100000), rng.choice(words[8:10]))
    out.append(line)
    size += len(line)
open(served + "/text.bin", "w").write("".join(out)[:decoded_mb * 1000000])
PY
if [[ " $parts " == *" decode "* ]]; then
    gzip -6 -k -n "$served/text.bin"
    brotli -q 5 -k "$served/text.bin"
fi

ip netns add "$ns"
netns_made=1
ip link add "$outer" type veth peer name "$inner"
ip link set "$inner" netns "$ns"
ip addr add "$net.1/24" dev "$outer"
ip link set "$outer" up
ip netns exec "$ns" ip addr add "$net.2/24" dev "$inner"
ip netns exec "$ns" ip link set "$inner" up
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" taskset -c 5,6 python3 "$bench/live_server.py" "$served" "$net.2" 8080 > /dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
    curl -s -o /dev/null "http://$net.2:8080/" && break
    sleep 0.1
done
curl -s -o /dev/null "http://$net.2:8080/" || { echo "the HTTP server did not start" >&2; exit 1; }

sha() { sha256sum "$1" | cut -d' ' -f1; }

wait_listening() { # pid, stderr file
    for _ in $(seq 600); do
        grep -q "listening on" "$2" 2> /dev/null && return 0
        kill -0 "$1" 2> /dev/null || { echo "capture ended at once:" >&2; cat "$2" >&2; exit 1; }
        sleep 0.1
    done
    echo "capture did not start" >&2
    exit 1
}

summary_value() { # stderr file, key of benchrun.py's summary
    python3 "$bench/benchrun.py" summary "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], "?"))' "$2"
}

longest_frame() { # stderr file
    sed -n 's/^longest frame handling *\([0-9.]*\) ms$/\1/p' "$1"
}

# capture_run KIND OUT ERR [kestrup-cli arguments]: SECONDS of downloads of /KIND/... while
# kestrup-cli -i writes into OUT; sets made, mbit.
capture_run() {
    local kind=$1 out=$2 err=$3
    shift 3
    taskset -c "$cpu" "$cli" -i "$outer" -o "$out" "$@" ${extra[@]+"${extra[@]}"} 2> "$err" &
    local capture=$!
    pids+=("$capture")
    wait_listening "$capture" "$err"
    sleep 0.5
    made=0
    local bytes=0 started end config=$work/curl.config code size
    started=$(date +%s%N)
    end=$((SECONDS + seconds))
    while [ "$SECONDS" -lt "$end" ]; do
        : > "$config"
        for k in $(seq 10); do
            printf 'url = "http://%s:8080/%s/d%06d.bin"\noutput = "/dev/null"\n' "$net.2" "$kind" $((made + k)) >> "$config"
        done
        while read -r code size; do
            if [ "$code" = 200 ]; then
                made=$((made + 1))
                bytes=$((bytes + size))
            else
                echo "a download failed: $code $size" >&2
            fi
        done < <(taskset -c 4 curl -s --http1.1 -K "$config" -w '%{http_code} %{size_download}\n' || true)
    done
    local elapsed_ns=$(($(date +%s%N) - started))
    mbit=$((bytes * 8000 / elapsed_ns))
    sleep 1 # the last frames of the last download
    kill -TERM "$capture" 2> /dev/null || true
    wait "$capture" 2> /dev/null || true
}

rate_limit() {
    local rate=$1 burst=$(($1 * 1000000 / 8 / 250))
    [ "$burst" -ge 262144 ] || burst=262144
    ip netns exec "$ns" tc qdisc replace dev "$inner" root tbf rate "${rate}mbit" burst "$burst" latency 100ms
}

echo "kestrup-cli: $cli ${extra[*]+${extra[*]}} (pinned to CPU $cpu); ${seconds} s per run" | tee "$table"

if [[ " $parts " == *" disk "* ]]; then
    expected=$(sha "$served/plain.bin")
    mode="writes through the page cache (FUSE writeback cache)"
    [ "$sync_writes" = 1 ] && mode="every write() waits the delay"
    {
        echo
        echo "Slow output disk: back-to-back ${file_mb} MB downloads; slow layer: $mode:"
        echo
        echo "| output | rate Mbit/s | downloads | wire Mbit/s | files saved | byte-exact | kernel drops | longest frame ms |"
        echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    } >> "$table"
    for disk in $disks; do
        for rate in $rates; do
            rate_limit "$rate"
            root=$work/disk/root-$disk-$rate
            mkdir -p "$root"
            out=$root
            label=tmpfs
            if [ "$disk" != tmpfs ]; then
                label="slow_fs $disk ms"
                out=$work/mnt-$disk-$rate
                mkdir -p "$out"
                wb=writeback
                [ "$sync_writes" = 1 ] && wb=
                "$work/slow_fs" "$root" "$out" "$disk" $wb -f -o max_threads=64 2> "$work/fs.log" &
                fs=$!
                pids+=("$fs")
                mounts+=("$out")
                for _ in $(seq 100); do mountpoint -q "$out" && break; sleep 0.1; done
                mountpoint -q "$out" || { echo "slow_fs did not mount:" >&2; cat "$work/fs.log" >&2; exit 1; }
            fi
            err=$work/disk-$disk-$rate.stderr
            capture_run plain "$out" "$err"
            if [ "$disk" != tmpfs ]; then
                umount "$out" # writes back every dirty page through the slow layer first
                wait "$fs" 2> /dev/null || true
            fi
            found=0
            [ "$made" -gt 0 ] && found=$(python3 "$bench/benchrun.py" exact --out "$root" --sha256 $(yes "$expected" | head -n "$made"))
            printf '| %s | %s | %d | %d | %s | %s | %s | %s |\n' "$label" "$rate" "$made" "$mbit" \
                "$(summary_value "$err" saved)" "${found%% /*} / $made" "$(summary_value "$err" drops)" \
                "$(longest_frame "$err")" | tee -a "$table"
            grep '^kestrup-cli:' "$err" | sort | uniq -c | sort -rn | head -3 >&2 || true
            rm -rf "$root"
        done
    done
fi

if [[ " $parts " == *" decode "* ]]; then
    decoded=$(sha "$served/text.bin")
    {
        echo
        echo "Decoding live: back-to-back downloads of ${decoded_mb} MB of text, gzip $(($(stat -c %s "$served/text.bin.gz") / 1000)) kB, br $(($(stat -c %s "$served/text.bin.br") / 1000)) kB on the wire; output on tmpfs:"
        echo
        echo "| coding | kestrup-cli | rate Mbit/s | downloads | wire Mbit/s | files saved | as it came byte-exact | decoded byte-exact | kernel drops | longest frame ms |"
        echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    } >> "$table"
    for rate in $rates; do
        rate_limit "$rate"
        for coding in gzip br; do
            encoded=$(sha "$served/text.bin.$([ $coding = gzip ] && echo gz || echo br)")
            for decode in --decode --no-decode; do
                out=$work/disk/decode-$coding-$rate$decode
                err=$out.stderr
                mkdir -p "$out"
                capture_run "$coding" "$out" "$err" "$decode"
                came=0 dec=0
                if [ "$made" -gt 0 ]; then
                    came=$(python3 "$bench/benchrun.py" exact --out "$out" --sha256 $(yes "$encoded" | head -n "$made"))
                    dec=$(python3 "$bench/benchrun.py" exact --out "$out" --sha256 $(yes "$decoded" | head -n "$made"))
                fi
                printf '| %s | %s | %s | %d | %d | %s | %s | %s | %s | %s |\n' "$coding" "$decode" "$rate" "$made" "$mbit" \
                    "$(summary_value "$err" saved)" "${came%% /*} / $made" "${dec%% /*} / $made" \
                    "$(summary_value "$err" drops)" "$(longest_frame "$err")" | tee -a "$table"
                grep '^kestrup-cli:' "$err" | sort | uniq -c | sort -rn | head -3 >&2 || true
                rm -rf "$out" "$err"
            done
        done
    done
fi

echo
cat "$table"
