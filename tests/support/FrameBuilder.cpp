#include "FrameBuilder.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

std::vector<uint8_t> RawAddress(const std::string& text, int family)
{
    uint8_t bytes[16] {};
    if (inet_pton(family, text.c_str(), bytes) != 1)
        throw std::invalid_argument("bad address " + text);
    return std::vector<uint8_t>(bytes, bytes + (family == AF_INET ? 4 : 16));
}

size_t ExtensionBytes(const TFrameSpec& s)
{
    size_t n = 0;
    for (const TExtensionHeader& e : s.Extensions)
        n += e.Type == 44 ? 8 : (e.LengthUnits + 1) * 8u;
    return n;
}

// The IPv6 header and its extension headers at ip; payloadLength counts what follows the
// fixed header.
void PutIPv6(std::vector<uint8_t>& f, size_t ip, const TFrameSpec& s, size_t payloadLength)
{
    f[ip] = 0x60;
    Put16(f, ip + 4, static_cast<uint16_t>(static_cast<int>(payloadLength) + s.TotalLengthDelta));
    f[ip + 6] = s.Extensions.empty() ? s.Protocol : s.Extensions.front().Type;
    f[ip + 7] = 64;
    std::vector<uint8_t> src = RawAddress(s.SrcIP, AF_INET6), dst = RawAddress(s.DstIP, AF_INET6);
    std::memcpy(f.data() + ip + 8, src.data(), 16);
    std::memcpy(f.data() + ip + 24, dst.data(), 16);
    size_t at = ip + 40;
    for (size_t i = 0; i < s.Extensions.size(); ++i) {
        const TExtensionHeader& e = s.Extensions[i];
        f[at] = i + 1 < s.Extensions.size() ? s.Extensions[i + 1].Type : s.Protocol;
        if (e.Type == 44) {
            Put16(f, at + 2, e.FragmentField);
            Put32(f, at + 4, 0x12345678); // identification
            at += 8;
            continue;
        }
        f[at + 1] = e.LengthUnits;
        const size_t size = (e.LengthUnits + 1) * 8u;
        for (size_t k = 2; k < size; ++k)
            f[at + k] = 0x01; // PadN-like filler
        at += size;
    }
}

} // namespace

size_t TCPOffset(const TFrameSpec& s)
{
    return 14 + (s.Version == 6 ? 40 + ExtensionBytes(s) : s.IHL * 4u);
}

TFrameSpec IPv6Spec(TFrameSpec spec, const std::string& src, const std::string& dst)
{
    spec.Version = 6;
    spec.SrcIP = src;
    spec.DstIP = dst;
    return spec;
}

std::vector<uint8_t> BuildFrame(const TFrameSpec& s)
{
    const size_t ip = 14;
    const size_t t = TCPOffset(s);
    const size_t tcpLen = s.DataOffset * 4u;
    std::vector<uint8_t> f(t + tcpLen + s.Payload.size(), 0);
    std::memset(f.data(), 0x02, 12);
    Put16(f, 12, s.EtherType ? s.EtherType : s.Version == 6 ? 0x86DD : 0x0800);
    if (s.Version == 6) {
        PutIPv6(f, ip, s, f.size() - ip - 40);
    } else {
        const size_t ipLen = s.IHL * 4u;
        f[ip] = static_cast<uint8_t>(s.Version << 4 | (s.IHL & 0x0F));
        Put16(f, ip + 2, static_cast<uint16_t>(static_cast<int>(f.size() - ip) + s.TotalLengthDelta));
        Put16(f, ip + 6, s.FragmentField);
        f[ip + 8] = 64;
        f[ip + 9] = s.Protocol;
        std::vector<uint8_t> src = RawAddress(s.SrcIP, AF_INET), dst = RawAddress(s.DstIP, AF_INET);
        std::memcpy(f.data() + ip + 12, src.data(), 4);
        std::memcpy(f.data() + ip + 16, dst.data(), 4);
        for (size_t i = 20; i < ipLen; ++i)
            f[ip + i] = static_cast<uint8_t>(0xA0 + i); // recognisable option bytes
    }
    Put16(f, t, s.SrcPort);
    Put16(f, t + 2, s.DstPort);
    Put32(f, t + 4, s.Seq);
    Put32(f, t + 8, s.Ack);
    f[t + 12] = static_cast<uint8_t>(s.DataOffset << 4);
    f[t + 13] = s.Flags;
    Put16(f, t + 14, s.Window);
    for (size_t i = 20; i < tcpLen; ++i)
        f[t + i] = 0x01; // NOP options
    std::memcpy(f.data() + t + tcpLen, s.Payload.data(), s.Payload.size());
    if (f.size() < s.MinFrameSize)
        f.resize(s.MinFrameSize, 0);
    return f;
}

TBuiltSegment BuildSegment(const TFrameSpec& spec)
{
    TBuiltSegment b;
    b.Frame = BuildFrame(spec);
    if (!DecodeFrame(b.Frame.data(), static_cast<uint32_t>(b.Frame.size()), LinkHeaderSize, b.Segment))
        throw std::logic_error("test frame does not decode");
    return b;
}

TFrameSpec TTcpTalk::Syn() const
{
    TFrameSpec s = Client;
    s.Seq = ClientSeq - 1;
    s.Flags = 0x02;
    s.Payload.clear();
    return s;
}

TFrameSpec TTcpTalk::FromClient(const std::string& payload, uint8_t flags) const
{
    TFrameSpec s = Client;
    s.Seq = ClientSeq;
    // What a client acknowledges before any answer: the server's SYN.
    s.Ack = ServerSeq;
    s.Flags = flags;
    s.Payload = payload;
    return s;
}

TFrameSpec TTcpTalk::FromServer(const std::string& payload, uint32_t seq, uint8_t flags) const
{
    TFrameSpec s = Client;
    std::swap(s.SrcIP, s.DstIP);
    std::swap(s.SrcPort, s.DstPort);
    s.Seq = seq;
    // The server has the client's bytes so far.
    s.Ack = ClientSeq;
    s.Flags = flags;
    s.Payload = payload;
    return s;
}

void WritePcapFile(const std::string& fileName, const std::vector<TPcapRecord>& records, uint32_t linkType,
                   uint32_t snapLen)
{
    std::ofstream out(fileName, std::ios::binary);
    auto put32 = [&out](uint32_t x) { out.write(reinterpret_cast<const char*>(&x), 4); };
    auto put16 = [&out](uint16_t x) { out.write(reinterpret_cast<const char*>(&x), 2); };
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(snapLen);
    put32(linkType);
    for (const TPcapRecord& r : records) {
        const auto wire = static_cast<uint32_t>(r.Frame.size());
        const uint32_t captured = std::min(wire, snapLen);
        put32(static_cast<uint32_t>(r.Seconds));
        put32(static_cast<uint32_t>(r.Micros));
        put32(captured);
        put32(wire);
        out.write(reinterpret_cast<const char*>(r.Frame.data()), static_cast<std::streamsize>(captured));
    }
    if (!out)
        throw std::runtime_error("cannot write " + fileName);
}

std::string RandomBytes(size_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t word = rng();
        std::memcpy(&data[at], &word, std::min<size_t>(8, size - at));
    }
    return data;
}

std::string ReadWholeFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + fileName);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string& fileName, const std::string& data)
{
    std::ofstream out(fileName, std::ios::binary);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + fileName);
}

namespace {

// The folders MakeTempDir made, removed with everything in them when the test program ends,
// so that no run of the tests leaves anything behind, whatever its checks found.
class TTempDirs {
public:
    ~TTempDirs()
    {
        for (const std::string& dir : FDirs) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    const std::string& Add(std::string dir)
    {
        std::lock_guard<std::mutex> hold(FLock);
        FDirs.push_back(std::move(dir));
        return FDirs.back();
    }

private:
    std::mutex FLock;
    std::deque<std::string> FDirs;
};

TTempDirs& TempDirs()
{
    static TTempDirs dirs;
    return dirs;
}

} // namespace

std::string MakeTempDir(const std::string& tag)
{
    TTempDirs& made = TempDirs(); // made before the first folder, so gone after the last test
#ifdef _WIN32
    // No mkdtemp on Windows: a name of this process and a counter, created or tried again.
    static int counter = 0;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        std::filesystem::path dir =
            base / ("kestrup-" + tag + "-" + std::to_string(std::rand()) + "-" + std::to_string(++counter));
        if (std::filesystem::create_directory(dir))
            return made.Add(dir.string());
    }
#else
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrup-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot create a temporary directory");
    return made.Add(buf.data());
#endif
}
