#include "FrameBuilder.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

uint32_t RawAddress(const std::string& dotted)
{
    in_addr a {};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        throw std::invalid_argument("bad address " + dotted);
    return a.s_addr;
}

} // namespace

std::vector<uint8_t> BuildFrame(const TFrameSpec& s)
{
    const size_t ipLen = s.IHL * 4u;
    const size_t tcpLen = s.DataOffset * 4u;
    const size_t total = ipLen + tcpLen + s.Payload.size();
    std::vector<uint8_t> f(14 + total, 0);
    std::memset(f.data(), 0x02, 12);
    Put16(f, 12, s.EtherType);
    uint8_t* ip = f.data() + 14;
    ip[0] = static_cast<uint8_t>(s.Version << 4 | (s.IHL & 0x0F));
    Put16(f, 14 + 2, static_cast<uint16_t>(static_cast<int>(total) + s.TotalLengthDelta));
    Put16(f, 14 + 6, s.FragmentField);
    ip[8] = 64;
    ip[9] = s.Protocol;
    uint32_t src = RawAddress(s.SrcIP), dst = RawAddress(s.DstIP);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    for (size_t i = 20; i < ipLen; ++i)
        ip[i] = static_cast<uint8_t>(0xA0 + i); // recognisable option bytes
    const size_t t = 14 + ipLen;
    Put16(f, t, s.SrcPort);
    Put16(f, t + 2, s.DstPort);
    Put32(f, t + 4, s.Seq);
    Put32(f, t + 8, 1);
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
        put32(static_cast<uint32_t>(r.Seconds));
        put32(static_cast<uint32_t>(r.Micros));
        put32(static_cast<uint32_t>(r.Frame.size()));
        put32(static_cast<uint32_t>(r.Frame.size()));
        out.write(reinterpret_cast<const char*>(r.Frame.data()), static_cast<std::streamsize>(r.Frame.size()));
    }
    if (!out)
        throw std::runtime_error("cannot write " + fileName);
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

std::string MakeTempDir(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrup-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot create a temporary directory");
    return buf.data();
}
