#!/usr/bin/env python3
"""HTTPS benchmark of kestrup-cli --tls-keylog (root; run by hand, never by CI). Python standard
library, plus nginx, openssl, curl and tcpdump.

Usage: tls_bench.py [--cli PATH] [--work DIR] [--keep] [--runs N] [--pin CPUS] [options]
                    [-- extra kestrup-cli arguments, given to every run]

Starts nginx on 127.0.0.1 with two listeners, plain HTTP and TLS 1.3 (a certificate made by
openssl for the run), serving one folder of random files (no coding shrinks them: default 200
files of 1 MB and 2,000 of 10 KB), and measures two things.

1. Decrypting and saving against plain HTTP carrying the same files. curl fetches every file
   over each listener (--http1.1, keep-alive, a few connections of many files each; over TLS
   with --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 and SSLKEYLOGFILE), each fetch
   recorded by tcpdump -B 131072 into a capture of its own (a capture that dropped frames is
   refused). kestrup-cli must save every served file byte for byte from both captures, exit 0.
   Then, alternated A B A B ... (--runs pairs after one warm-up pair, each on a fresh empty
   output folder, pinned to --pin CPUS when given):
     A  kestrup-cli -q -r tls.pcap   -o OUT --tls-keylog KEYS
     B  kestrup-cli -q -r plain.pcap -o OUT --tls-keylog KEYS
   Medians, min and max of wall and CPU seconds, and the ratio A/B taken pair by pair. Both
   commands are printed as they ran, to be timed again with any outside timer.
2. Peak memory with --tls-connections (1,000) TLS connections waiting for keys. A Python
   client opens them one after another, sends a GET for a 10 KB file on each and reads the
   answer, and keeps each open until every one has its answer, so that all are open at
   once; tcpdump records it. kestrup-cli -r replays it under /usr/bin/time -v with an empty
   key log (every connection waits for keys it never gets, until the run ends and names it:
   exit 3, "TLS not decrypted" equal to the connections) and with the real key log (every
   file saved byte for byte, exit 0). Peak RSS is the median of --memory-runs runs.

Prints a markdown table. The work folder (default a new folder under /tmp) is removed at the
end, captures included, unless --keep. Disk: about 4 times the served bytes at the most.
"""

import argparse
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchrun  # noqa: E402

EXTRA = []  # the arguments after --, for every kestrup-cli run
TCPDUMP_BUFFER_KIB = 131072  # as large as kestrup-cli's own default buffer: a burst on lo fits


class BenchError(Exception):
    pass


def need_tools():
    missing = [t for t in ("nginx", "openssl", "curl", "tcpdump") if shutil.which(t) is None]
    if not os.path.exists("/usr/bin/time"):
        missing.append("/usr/bin/time (package time)")
    if missing:
        raise BenchError("missing: %s (apt-get install nginx openssl curl tcpdump time)" % ", ".join(missing))
    if os.geteuid() != 0:
        raise BenchError("run as root: tcpdump captures on lo")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_files(root, count, size, prefix, seed):
    """Random bytes, so that neither nginx nor anything else can shrink them."""
    import random
    rng = random.Random(seed)
    names = []
    for i in range(count):
        name = "%s%04d.bin" % (prefix, i)
        with open(os.path.join(root, name), "wb") as f:
            f.write(rng.randbytes(size))
        names.append(name)
    return names


class Nginx:
    def __init__(self, work, root, connections):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir)
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=localhost", "-keyout", self.key, "-out", self.cert],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise BenchError("openssl could not make the certificate:\n" + r.stderr)
        self.plain_port = free_port()
        self.tls_port = free_port()
        d = self.dir
        # One worker, so that nginx takes the same share of the machine in every run; enough
        # connections and descriptors for every TLS connection of the memory case at once.
        conf = f"""daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile {connections * 2 + 256};
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections {connections + 256}; }}
http {{
  access_log off;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 300s;
  server {{
    listen 127.0.0.1:{self.plain_port};
    root {root};
  }}
  server {{
    listen 127.0.0.1:{self.tls_port} ssl;
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    ssl_protocols TLSv1.3;
    root {root};
  }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def wait_ready(self, path):
        for _ in range(100):
            if self.proc.poll() is not None:
                break
            ok = all(subprocess.run(["curl", "-s", "-f", "-k", "--noproxy", "*", "-o", "/dev/null", url],
                                    stderr=subprocess.DEVNULL).returncode == 0
                     for url in (self.url(False, path), self.url(True, path)))
            if ok:
                return
            time.sleep(0.1)
        log = ""
        try:
            log = open(os.path.join(self.dir, "error.log")).read()
        except OSError:
            pass
        raise BenchError("nginx did not start:\n" + log)

    def url(self, tls, path):
        return "%s://127.0.0.1:%d%s" % ("https" if tls else "http", self.tls_port if tls else self.plain_port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Tcpdump:
    """tcpdump writing one port's traffic on lo to a file."""

    def __init__(self, path, port):
        self.err_path = path + ".tcpdump.log"
        self.err = open(self.err_path, "w+")
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-B", str(TCPDUMP_BUFFER_KIB), "-s", "262144", "-w", path,
                                      "tcp port %d" % port], stdout=self.err, stderr=self.err, start_new_session=True)
        # Allocating the buffer takes a moment: traffic before "listening on" is not recorded.
        for _ in range(300):
            if self.proc.poll() is not None:
                raise BenchError("tcpdump failed:\n" + self.log())
            if "listening on" in self.log():
                return
            time.sleep(0.1)
        self.proc.kill()
        raise BenchError("tcpdump did not start listening:\n" + self.log())

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        """Ends the capture; refuses one that the kernel dropped frames of."""
        # libpcap hands tcpdump a block of the kernel's ring when it fills or after its time-out
        # (1 s): frames of a block not yet handed over at SIGINT are never written, and are not
        # counted as dropped either.
        time.sleep(2.5)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        text = self.log()
        m = re.search(r"(\d+) packets dropped by kernel", text)
        if not m:
            raise BenchError("tcpdump said nothing of drops:\n" + text)
        if int(m.group(1)) != 0:
            raise BenchError("tcpdump dropped %s frames: the capture is not whole\n%s" % (m.group(1), text))
        # "received by filter" counts every frame of lo twice (out and in), so it says nothing
        # of frames left behind; every served file found byte for byte in the replay does.
        captured = re.search(r"(\d+) packets captured", text)
        return int(captured.group(1)) if captured else 0


def fetch_with_curl(work, nginx, names, tls, connections, keylog):
    """Every name over `connections` curl runs one after another, each one keep-alive connection."""
    env = dict(os.environ)
    env.pop("SSLKEYLOGFILE", None)
    args = ["curl", "-s", "-S", "-f", "--noproxy", "*", "--http1.1"]
    if tls:
        env["SSLKEYLOGFILE"] = keylog
        args += ["-k", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"]
    per = -(-len(names) // connections)
    for c in range(connections):
        part = names[c * per:(c + 1) * per]
        if not part:
            continue
        cfg = os.path.join(work, "curl-%s-%d.cfg" % ("tls" if tls else "plain", c))
        with open(cfg, "w") as f:
            for name in part:
                f.write('url = "%s"\noutput = "/dev/null"\n' % nginx.url(tls, "/" + name))
        r = subprocess.run(args + ["-K", cfg], env=env, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise BenchError("curl failed (exit %d) over %s:\n%s" % (r.returncode, "TLS" if tls else "plain HTTP",
                                                                     r.stderr[-2000:]))


def record_capture(work, nginx, path, port, fetch):
    dump = Tcpdump(path, port)
    try:
        fetch()
    except BaseException:
        dump.proc.kill()
        dump.proc.wait()
        raise
    frames = dump.stop()
    return frames


def many_connections(nginx, names, keylog):
    """One TLS connection per name, each answered and then kept open until every one has its answer."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.keylog_filename = keylog
    held = []
    try:
        for name in names:
            raw = socket.create_connection(("127.0.0.1", nginx.tls_port), timeout=30)
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            held.append(s)
            s.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: tls-bench\r\n\r\n"
                       % (name, nginx.tls_port)).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    raise BenchError("connection for /%s closed before the response head" % name)
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                raise BenchError("/%s: %s" % (name, head.split(b"\r\n")[0].decode("latin-1")))
            m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
            if not m:
                raise BenchError("/%s: no Content-Length" % name)
            length = int(m.group(1))
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    raise BenchError("/%s: connection closed after %d of %d bytes" % (name, len(body), length))
                body += chunk
    finally:
        for s in held:
            try:
                s.close()
            except OSError:
                pass
    return len(held)


def run_checked(cli, capture, keylog, out, served_hashes, expect_status):
    """kestrup-cli with its summary; returns (status, summary, files byte-exact)."""
    shutil.rmtree(out, ignore_errors=True)
    cmd = [cli, "-r", capture, "-o", out, "--tls-keylog", keylog] + EXTRA
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    summary = benchrun.parse_summary(r.stderr)
    found, _ = benchrun.found_hashes(out)
    exact = benchrun.count_exact(served_hashes, found)
    if r.returncode != expect_status:
        raise BenchError("%s exited %d, not %d:\n%s" % (shlex.join(cmd), r.returncode, expect_status, r.stderr[-3000:]))
    return cmd, r, summary, exact, sum(found.values())


def pin_to(cpus):
    if not cpus:
        return None
    chosen = {int(c) for c in cpus.split(",")}
    return lambda: os.sched_setaffinity(0, chosen)


def timed_run(argv, preexec):
    """Wall seconds, CPU seconds, peak RSS in MiB and exit status of one run (the kernel's own
    accounting of the finished child). The peak is not reported: a child forked from this
    process keeps the high-water mark of this process's pages across exec, so it reads as
    this process's size; the memory case runs under /usr/bin/time for that reason."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, proc.returncode


def alternate(a, b, runs, cpus):
    preexec = pin_to(cpus)
    timed_run(a, preexec)  # warm-up pair: the page cache and the binary's pages
    timed_run(b, preexec)
    ra, rb = [], []
    for _ in range(runs):
        ra.append(timed_run(a, preexec))
        rb.append(timed_run(b, preexec))
    for name, rs in (("A", ra), ("B", rb)):
        bad = [r[3] for r in rs if r[3] != 0]
        if bad:
            raise BenchError("command %s exited %s in a timed run" % (name, bad[0]))
    return ra, rb


def spread(values, fmt="%.3f"):
    return (fmt + " (" + fmt + " - " + fmt + ")") % (statistics.median(values), min(values), max(values))


def peak_rss(cli, capture, keylog, out, runs, work, label):
    """Median peak RSS under /usr/bin/time -v, and the last run's exit status and stderr."""
    rss, last = [], None
    cmd = [cli, "-r", capture, "-o", out, "--tls-keylog", keylog] + EXTRA
    for i in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        time_file = os.path.join(work, "%s-%d.time" % (label, i))
        r = subprocess.run(["/usr/bin/time", "-v", "-o", time_file] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        t = benchrun.parse_time(time_file)
        if "rss_mb" not in t:
            raise BenchError("/usr/bin/time gave no peak RSS for %s:\n%s" % (shlex.join(cmd), r.stderr[-2000:]))
        rss.append(t["rss_mb"])
        last = r
    return ["/usr/bin/time", "-v"] + cmd, rss, last


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cli", default="build-release/cli/kestrup-cli")
    p.add_argument("--work", default="/tmp", help="a new folder is made under it (default /tmp)")
    p.add_argument("--keep", action="store_true", help="keep the work folder, captures included")
    p.add_argument("--big", type=int, default=200, help="files of --big-bytes (default 200)")
    p.add_argument("--big-bytes", type=int, default=1000000)
    p.add_argument("--small", type=int, default=2000, help="files of --small-bytes (default 2000)")
    p.add_argument("--small-bytes", type=int, default=10000)
    p.add_argument("--curl-connections", type=int, default=4, help="curl runs per listener, one connection each")
    p.add_argument("--tls-connections", type=int, default=1000, help="connections of the memory case")
    p.add_argument("--runs", type=int, default=11, help="timed pairs (default 11)")
    p.add_argument("--memory-runs", type=int, default=3)
    p.add_argument("--pin", default="", help="CPUs for the timed runs, e.g. 2,3 (default: not pinned)")
    p.add_argument("extra", nargs="*", help="after --: more kestrup-cli arguments for every run")
    args = p.parse_args()

    cli = os.path.abspath(args.cli)
    EXTRA.extend(args.extra)
    if not os.access(cli, os.X_OK):
        print("no kestrup-cli at %s (build it, or give --cli)" % cli, file=sys.stderr)
        return 1
    try:
        need_tools()
    except BenchError as e:
        print("tls_bench: %s" % e, file=sys.stderr)
        return 1
    if args.small < args.tls_connections:
        print("tls_bench: --small must be at least --tls-connections (each connection gets its own file)",
              file=sys.stderr)
        return 2
    # The memory case holds every connection open at once, in this process and in nginx.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.tls_connections * 2 + 512
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kestrup-tls-bench-", dir=args.work)
    try:
        return bench(args, cli, work)
    except BenchError as e:
        print("tls_bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        if args.keep:
            print("work folder kept: %s" % work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def bench(args, cli, work):
    root = os.path.join(work, "www")
    os.makedirs(root)
    say = lambda text: print("== " + text, file=sys.stderr, flush=True)  # noqa: E731
    say("serving %d files of %d bytes and %d of %d bytes from %s" % (args.big, args.big_bytes, args.small,
                                                                   args.small_bytes, root))
    names = make_files(root, args.big, args.big_bytes, "big", 1) + make_files(root, args.small, args.small_bytes,
                                                                               "small", 2)
    served_bytes = args.big * args.big_bytes + args.small * args.small_bytes
    served_hashes = [benchrun.sha256_file(os.path.join(root, n)) for n in names]
    nginx = Nginx(work, root, args.tls_connections)
    try:
        nginx.wait_ready("/" + names[-1])
        # Interleaved, so that no connection carries only the large files or only the small.
        order = sorted(names, key=lambda n: (int(n[-8:-4]) if n.startswith("big") else int(n[-8:-4]) // 10, n))
        plain_pcap = os.path.join(work, "plain.pcap")
        tls_pcap = os.path.join(work, "tls.pcap")
        keys = os.path.join(work, "curl.keys")
        say("plain HTTP fetch into %s" % plain_pcap)
        plain_frames = record_capture(work, nginx, plain_pcap, nginx.plain_port,
                                      lambda: fetch_with_curl(work, nginx, order, False, args.curl_connections, keys))
        say("TLS 1.3 fetch into %s" % tls_pcap)
        tls_frames = record_capture(work, nginx, tls_pcap, nginx.tls_port,
                                    lambda: fetch_with_curl(work, nginx, order, True, args.curl_connections, keys))
        if not os.path.exists(keys) or os.path.getsize(keys) == 0:
            raise BenchError("curl wrote no key log (SSLKEYLOGFILE=%s)" % keys)

        many_pcap = os.path.join(work, "many.pcap")
        many_keys = os.path.join(work, "many.keys")
        small = [n for n in names if n.startswith("small")][:args.tls_connections]
        say("%d TLS connections held open at once into %s" % (len(small), many_pcap))
        held = []
        many_frames = record_capture(work, nginx, many_pcap, nginx.tls_port,
                                     lambda: held.append(many_connections(nginx, small, many_keys)))
    finally:
        nginx.stop()

    say("checking that every served file is saved byte for byte from both captures")
    checks = {}
    for label, capture in (("plain", plain_pcap), ("tls", tls_pcap)):
        out = os.path.join(work, "check-" + label)
        cmd, r, summary, exact, found = run_checked(cli, capture, keys, out, served_hashes, 0)
        if exact != len(names) or found != len(names):
            raise BenchError("%s: %d of %d served files saved byte for byte, %d files in all\n%s"
                             % (shlex.join(cmd), exact, len(names), found, r.stderr[-3000:]))
        checks[label] = (cmd, summary, exact)
        shutil.rmtree(out)

    out_a = os.path.join(work, "out-tls")
    out_b = os.path.join(work, "out-plain")
    a = ["sh", "-c", "rm -rf %s && exec %s" % (shlex.quote(out_a), shlex.join(
        [cli, "-q", "-r", tls_pcap, "-o", out_a, "--tls-keylog", keys] + EXTRA))]
    b = ["sh", "-c", "rm -rf %s && exec %s" % (shlex.quote(out_b), shlex.join(
        [cli, "-q", "-r", plain_pcap, "-o", out_b, "--tls-keylog", keys] + EXTRA))]
    print("A: %s" % shlex.join(a), flush=True)
    print("B: %s" % shlex.join(b), flush=True)
    say("timing A against B, %d pairs%s" % (args.runs, ", pinned to " + args.pin if args.pin else ""))
    ra, rb = alternate(a, b, args.runs, args.pin)
    ratios = [x[0] / y[0] for x, y in zip(ra, rb)]
    cpu_ratios = [x[1] / y[1] for x, y in zip(ra, rb)]
    shutil.rmtree(out_a, ignore_errors=True)
    shutil.rmtree(out_b, ignore_errors=True)

    say("peak memory of the %d waiting connections" % args.tls_connections)
    empty = os.path.join(work, "empty.keys")
    open(empty, "w").close()
    out_m = os.path.join(work, "out-many")
    small_hashes = [benchrun.sha256_file(os.path.join(root, n)) for n in small]
    cmd_e, rss_e, last_e = peak_rss(cli, many_pcap, empty, out_m, args.memory_runs, work, "empty")
    sum_e = benchrun.parse_summary(last_e.stderr)
    not_decrypted = re.search(r"^TLS not decrypted\s+(\d+)", last_e.stderr, re.M)
    named = len(re.findall(r"^kestrup-cli: not decrypted: ", last_e.stderr, re.M))
    cmd_k, rss_k, last_k = peak_rss(cli, many_pcap, many_keys, out_m, args.memory_runs, work, "keys")
    sum_k = benchrun.parse_summary(last_k.stderr)
    found, _ = benchrun.found_hashes(out_m)
    exact_k = benchrun.count_exact(small_hashes, found)
    shutil.rmtree(out_m, ignore_errors=True)

    size = lambda path: "%d bytes (%.1f MB)" % (os.path.getsize(path), os.path.getsize(path) / 1e6)  # noqa: E731
    rows = [
        ("served", "%d files, %d bytes (%d x %d B + %d x %d B, random)" % (
            len(names), served_bytes, args.big, args.big_bytes, args.small, args.small_bytes), "-"),
        ("plain.pcap", "%s, %d frames, tcpdump dropped 0" % (size(plain_pcap), plain_frames),
         "curl --http1.1, %d connections" % args.curl_connections),
        ("tls.pcap", "%s, %d frames, tcpdump dropped 0" % (size(tls_pcap), tls_frames),
         "curl --http1.1 --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256, %d connections" % args.curl_connections),
    ]
    for label in ("plain", "tls"):
        cmd, summary, exact = checks[label]
        rows.append(("saved from %s.pcap" % label, "exit 0, %d / %d byte-exact, files saved %s, bytes saved %s" % (
            exact, len(names), summary.get("saved", "?"), summary.get("bytes_saved", "?")), shlex.join(cmd)))
    rows += [
        ("A wall s, median (min - max)", spread([r[0] for r in ra]), "A"),
        ("B wall s, median (min - max)", spread([r[0] for r in rb]), "B"),
        ("A/B wall, median of pairs (min - max)", spread(ratios, "%.2f"), "%d pairs, alternated" % args.runs),
        ("A CPU s, median (min - max)", spread([r[1] for r in ra]), "A"),
        ("B CPU s, median (min - max)", spread([r[1] for r in rb]), "B"),
        ("A/B CPU, median of pairs (min - max)", spread(cpu_ratios, "%.2f"), "-"),
        ("many.pcap", "%s, %d frames, %d connections held open at once, tcpdump dropped 0" % (
            size(many_pcap), many_frames, held[0] if held else 0), "Python ssl client, TLS 1.3"),
        ("empty key log: exit, TLS not decrypted, named, files saved", "exit %d, %s, %d, %s" % (
            last_e.returncode, not_decrypted.group(1) if not_decrypted else "?", named, sum_e.get("saved", "?")),
         shlex.join(cmd_e)),
        ("empty key log: peak RSS MiB, median (min - max)", spread(rss_e, "%.1f"), "%d runs" % len(rss_e)),
        ("real key log: exit, files saved, byte-exact", "exit %d, %s, %d / %d" % (
            last_k.returncode, sum_k.get("saved", "?"), exact_k, len(small)), shlex.join(cmd_k)),
        ("real key log: peak RSS MiB, median (min - max)", spread(rss_k, "%.1f"), "%d runs" % len(rss_k)),
    ]
    print()
    print("kestrup-cli: %s" % shlex.join([cli] + EXTRA))
    print()
    print("| figure | value | command |")
    print("|---|---:|---|")
    for name, value, cmd in rows:
        # Commands as they ran are code; a description of one is not.
        print("| %s | %s | `%s` |" % (name, value, cmd.replace("|", "\\|")) if cmd.startswith("/")
              else "| %s | %s | %s |" % (name, value, cmd))
    problems = []
    if last_e.returncode != 3:
        problems.append("empty key log: exit %d, not 3" % last_e.returncode)
    if not not_decrypted or int(not_decrypted.group(1)) != len(small):
        problems.append("empty key log: TLS not decrypted %s, not %d" % (
            not_decrypted.group(1) if not_decrypted else "missing", len(small)))
    if last_k.returncode != 0 or exact_k != len(small):
        problems.append("real key log: exit %d, %d / %d byte-exact" % (last_k.returncode, exact_k, len(small)))
    for text in problems:
        print("tls_bench: %s" % text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
