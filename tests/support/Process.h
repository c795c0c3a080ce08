#pragma once
// Child processes for the end-to-end tests: the test HTTP server and curl.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class TChildProcess {
public:
    // Starts argv[0] with its arguments; its stdout can be read line by line.
    explicit TChildProcess(const std::vector<std::string>& argv);
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess(); // terminates the child if it still runs

    std::string ReadLine();
    void Terminate();

private:
    pid_t FPid = -1;
    int FOut = -1;
};

// Runs a command to its end; returns its exit status (-1 when it could not run).
int RunCommand(const std::vector<std::string>& argv);

// The paced HTTP server of tests/tools serving dir on 127.0.0.1, and with alsoIPv6 on [::1]
// at the same port.
class TTestHttpServer {
public:
    explicit TTestHttpServer(const std::string& dir, bool alsoIPv6 = false);
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const;

private:
    TChildProcess FProcess;
    int FPort = 0;
};

// python3 -m http.server serving dir on address, as fast as any real server sends (no
// pacing). prefix goes in front of it, e.g. {"ip", "netns", "exec", NAME} to serve inside a
// network namespace.
class TPlainHttpServer {
public:
    explicit TPlainHttpServer(const std::string& dir, const std::string& address = "127.0.0.1",
                              const std::vector<std::string>& prefix = {});
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const;

private:
    std::string FAddress;
    TChildProcess FProcess;
    int FPort = 0;
};

// A capture filter in libpcap's language for the TCP traffic of these server ports: a live
// test captures only its own servers' traffic, whatever other tests send over lo meanwhile.
std::string ServerPortsFilter(const std::vector<int>& ports);

// A temporary folder that goes with everything in it when the object goes: the full-speed
// tests write hundreds of megabytes.
class TScratchDir {
public:
    explicit TScratchDir(const std::string& tag);
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    ~TScratchDir();
    const std::string Path;
};

// A lock of this machine's, by name, held while the object lives: for what tests side by
// side (in one CTest run, or in several builds at once) must not do at the same time.
// Waits until the lock is free.
class TMachineLock {
public:
    explicit TMachineLock(const std::string& name);
    TMachineLock(const TMachineLock&) = delete;
    TMachineLock& operator=(const TMachineLock&) = delete;
    ~TMachineLock();
    bool Held() const { return FHeld; }

private:
    int FFd = -1;
    bool FHeld = false;
};

// The downloads of the full-speed tests, random bytes written into dir: big.bin of 100 MB
// and the twenty files of PartNames, 5 MB each, fetched all at once. Each such test checks
// that the kernel buffer held its own burst; two bursts at once would share the machine's
// processors and disk, so one full-speed test runs at a time, for as long as its files live.
class TFullSpeedFiles {
public:
    static constexpr size_t BigSize = 100000000;
    static constexpr size_t PartSize = 5000000;
    explicit TFullSpeedFiles(const std::string& dir);
    std::vector<std::string> PartNames;

private:
    TMachineLock FBurst{"kestrup-full-speed-burst"};
};

// curl at full speed (HTTP/1.1, bodies thrown away): the URLs one after the other, or all of
// them in parallel. 0 when every download succeeded.
int CurlDownload(const std::vector<std::string>& urls, bool parallel);
// True when both files exist and hold the same bytes.
bool SameFileContents(const std::string& a, const std::string& b);

bool RunningAsRoot();

// A free TCP port on 127.0.0.1 for a server that cannot be told to pick one.
int FreeLoopbackPort();

// How nginx listens: plain HTTP/1.1 unless a certificate is given (TLS 1.2 and 1.3 with it and
// its key, files the test made), with HTTP/2 beside HTTP/1.1 when asked (h2c without TLS).
struct TNginxListen {
    std::string Certificate;
    std::string Key;
    bool Http2 = false;
    bool Tls() const { return !Certificate.empty(); }
};

// A self-signed certificate for localhost and its key, written as work/cert.pem and
// work/key.pem by openssl: false when openssl failed.
bool MakeTestCertificate(const std::string& work, TNginxListen& listen);

// nginx serving root on 127.0.0.1, everything it writes kept below work: the machine's
// nginx setup is never read. Started once it serves readyPath. httpDirectives go into its
// http block as they stand ("gzip on;").
class TNginx {
public:
    TNginx(const std::string& work, const std::string& root, const std::string& readyPath,
           const std::string& httpDirectives = "", const TNginxListen& listen = {});
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const;
    bool Ready = false;
    std::string Log; // nginx's error log when it did not start

private:
    int FPort;
    bool FTls = false;
    std::unique_ptr<TChildProcess> FProcess;
};
