#!/usr/bin/env bash
# Live-capture benchmark of kestrup-cli -i (not a test; CI does not run it). Needs root.
#
#   bench/live.sh [options] [-- extra kestrup-cli arguments, e.g. -B 128]
#
#   --cli PATH               kestrup-cli to measure (default build-release/cli/kestrup-cli)
#   --work DIR               temporary folder (default /tmp/kestrup-bench-live), removed at the end
#   --parts "LIST"           burst, sustained or both (default both)
#   --sizes "MB..."          burst download sizes in MB (default "100 500 1000")
#   --rates "MBIT..."        sustained rate limits in Mbit/s (default "250 500 1000 2000")
#   --seconds N              sustained: seconds of repeated downloads per rate and tool (default 30)
#   --file-mb N              sustained: size of each download in MB (default 50)
#   --tcpdump-buffer-kib N   tcpdump's -B (KiB); default: the -B MiB given to kestrup-cli among
#                            the extra arguments, else 2048 (libpcap's default buffer)
#   --net A.B.C              /24 of the veth pair, from 198.18.0.0/15 (default 198.19.251):
#                            outer end A.B.C.1, inner end (namespace) A.B.C.2
#
# Burst: python3 -m http.server on 127.0.0.1 (no pacing) serves one file per size; for each,
# kestrup-cli -i lo -o DIR runs while curl fetches the file at full speed from 127.0.0.1.
# Reports the kernel drops from kestrup-cli's summary and whether the file was saved byte for
# byte. Other traffic on lo in the meantime counts in the drops too.
#
# Sustained: a network namespace with a veth pair, the same server inside it, a tc tbf rate
# limit on the inner end's egress (server to client). For each rate: SECONDS of back-to-back
# curl downloads (each under its own name, so every one is a file of its own), captured on
# the outer end first by kestrup-cli -i, then, with the same downloads again, by
# tcpdump -i -B KiB -w FILE (the least any capture tool must do; its file is then replayed
# through kestrup-cli -r to count the downloads it holds whole). Reports downloads made,
# kernel drops and files byte-exact for both.
#
# Everything made (servers, namespace, veth pair, files) is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench

cli=build-release/cli/kestrup-cli
work=/tmp/kestrup-bench-live
parts="burst sustained"
sizes="100 500 1000"
rates="250 500 1000 2000"
seconds=30
file_mb=50
tcpdump_kib=
net=198.19.251
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --file-mb) file_mb=$2; shift 2 ;;
    --tcpdump-buffer-kib) tcpdump_kib=$2; shift 2 ;;
    --net) net=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -x "$cli" ] || { echo "no kestrup-cli at $cli (build it, or give --cli)" >&2; exit 1; }
cli=$(realpath "$cli")
[ "$(id -u)" = 0 ] || { echo "live capture, namespaces and tc need root" >&2; exit 1; }
case $net in 198.18.*|198.19.*) ;; *) echo "--net must lie in 198.18.0.0/15" >&2; exit 2 ;; esac
for tool in curl tcpdump tc ip python3; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [ -z "$tcpdump_kib" ]; then
    tcpdump_kib=2048
    for ((k = 0; k + 1 < ${#extra[@]}; k++)); do
        if [ "${extra[k]}" = -B ]; then tcpdump_kib=$((extra[k + 1] * 1024)); fi
    done
fi

ns=kbench$$
outer=kbo$$
inner=kbi$$
pids=()
netns_made=0
cleanup() {
    for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2> /dev/null || true; done
    for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2> /dev/null || true; done
    if [ "$netns_made" = 1 ]; then
        ip link del "$outer" 2> /dev/null || true
        ip netns del "$ns" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$work" && mkdir -p "$work/served" "$work/out"
table=$work/table.md

make_file() { # path, size in bytes: the verifiable pattern of pcapgen.py
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import pcapgen; pcapgen.write_pattern_file(sys.argv[2], int(sys.argv[3]), 4711)' \
        "$bench" "$1" "$2"
}

start_server() { # address, port, then the command prefix (e.g. ip netns exec NS); sets server
    local address=$1 port=$2
    shift 2
    "$@" python3 -m http.server --bind "$address" --directory "$work/served" "$port" > /dev/null 2>&1 &
    server=$!
    pids+=("$server")
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://$address:$port/" && return 0
        sleep 0.1
    done
    echo "the HTTP server on $address:$port did not start" >&2
    exit 1
}

wait_listening() { # pid, stderr file
    for _ in $(seq 600); do
        grep -q "listening on" "$2" 2> /dev/null && return 0
        kill -0 "$1" 2> /dev/null || { echo "capture ended at once:" >&2; cat "$2" >&2; exit 1; }
        sleep 0.1
    done
    echo "capture did not start" >&2
    exit 1
}

stop_capture() { # pid
    sleep 1 # the last frames of the last download
    kill -TERM "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
}

summary_value() { # stderr file, key of benchrun.py's summary
    python3 "$bench/benchrun.py" summary "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], "?"))' "$2"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "kestrup-cli: $cli ${extra[*]+${extra[*]}}" | tee "$table"

if [[ " $parts " == *" burst "* ]]; then
    for mb in $sizes; do make_file "$work/served/burst-$mb.bin" $((mb * 1000000)); done
    port=$(free_port)
    start_server 127.0.0.1 "$port"
    {
        echo
        echo "Burst on lo (unpaced python3 -m http.server, curl at full speed):"
        echo
        echo "| download MB | curl MB/s | kernel drops | files byte-exact |"
        echo "|---:|---:|---:|---:|"
    } >> "$table"
    for mb in $sizes; do
        out=$work/out/burst-$mb
        err=$work/burst-$mb.stderr
        mkdir -p "$out"
        "$cli" -i lo -o "$out" ${extra[@]+"${extra[@]}"} 2> "$err" &
        capture=$!
        pids+=("$capture")
        wait_listening "$capture" "$err"
        sleep 0.5
        speed=$(curl -s --http1.1 -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/burst-$mb.bin")
        stop_capture "$capture"
        drops=$(summary_value "$err" drops)
        exact=$(python3 "$bench/benchrun.py" exact --out "$out" --served "$work/served" --sha256 \
            "$(sha256sum "$work/served/burst-$mb.bin" | cut -d' ' -f1)")
        printf '| %s | %s | %s | %s |\n' "$mb" "$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1e6 }')" "$drops" "$exact" | tee -a "$table"
        rm -rf "$out"
    done
    kill "$server" 2> /dev/null || true
    wait "$server" 2> /dev/null || true
    rm -f "$work"/served/burst-*.bin
fi

if [[ " $parts " == *" sustained "* ]]; then
    ip netns add "$ns"
    netns_made=1
    ip link add "$outer" type veth peer name "$inner"
    ip link set "$inner" netns "$ns"
    ip addr add "$net.1/24" dev "$outer"
    ip link set "$outer" up
    ip netns exec "$ns" ip addr add "$net.2/24" dev "$inner"
    ip netns exec "$ns" ip link set "$inner" up
    ip netns exec "$ns" ip link set lo up
    make_file "$work/served/sustained.bin" $((file_mb * 1000000))
    expected=$(sha256sum "$work/served/sustained.bin" | cut -d' ' -f1)
    start_server "$net.2" 8080 ip netns exec "$ns"
    {
        echo
        echo "Sustained over a veth pair, tc tbf on the server side, ${seconds} s of back-to-back ${file_mb} MB downloads per rate and tool, tcpdump -B $tcpdump_kib KiB:"
        echo
        echo "| rate Mbit/s | tool | downloads | achieved Mbit/s | kernel drops | files byte-exact |"
        echo "|---:|---|---:|---:|---:|---:|"
    } >> "$table"
    for rate in $rates; do
        burst=$((rate * 1000000 / 8 / 250))
        [ "$burst" -ge 262144 ] || burst=262144
        ip netns exec "$ns" tc qdisc replace dev "$inner" root tbf rate "${rate}mbit" burst "$burst" latency 100ms
        for tool in kestrup tcpdump; do
            out=$work/out/$tool-$rate
            err=$work/$tool-$rate.stderr
            dump=$work/$tool-$rate.pcap
            mkdir -p "$out"
            if [ "$tool" = kestrup ]; then
                "$cli" -i "$outer" -o "$out" ${extra[@]+"${extra[@]}"} 2> "$err" &
            else
                tcpdump -i "$outer" -s 0 -B "$tcpdump_kib" -w "$dump" 2> "$err" &
            fi
            capture=$!
            pids+=("$capture")
            wait_listening "$capture" "$err"
            sleep 0.5
            made=0
            bytes=0
            started=$(date +%s%N)
            end=$((SECONDS + seconds))
            while [ "$SECONDS" -lt "$end" ]; do
                name=d$(printf '%05d' $((made + 1))).bin
                ln -f "$work/served/sustained.bin" "$work/served/$name"
                got=$(curl -s --http1.1 -o /dev/null -w '%{http_code} %{size_download}' "http://$net.2:8080/$name" || true)
                rm -f "$work/served/$name"
                if [ "${got%% *}" = 200 ]; then
                    made=$((made + 1))
                    bytes=$((bytes + ${got##* }))
                else
                    echo "download $name failed: $got" >&2
                    break
                fi
            done
            elapsed_ns=$(($(date +%s%N) - started))
            stop_capture "$capture"
            if [ "$tool" = kestrup ]; then
                drops=$(summary_value "$err" drops)
            else
                drops=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' "$err")
                "$cli" -r "$dump" -o "$out" -q || echo "replay of the tcpdump file exited with $?" >&2
                rm -f "$dump"
            fi
            found=0
            if [ "$made" -gt 0 ]; then
                # Every download has the same content under its own name: one expected hash each.
                found=$(python3 "$bench/benchrun.py" exact --out "$out" --sha256 $(yes "$expected" | head -n "$made"))
            fi
            printf '| %s | %s | %d | %d | %s | %s |\n' "$rate" "$tool" "$made" $((bytes * 8000 / elapsed_ns)) \
                "${drops:-?}" "${found%% /*} / $made" | tee -a "$table"
            rm -rf "$out"
        done
    done
fi

echo
cat "$table"
