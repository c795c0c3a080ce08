#include "tls/KeyLogFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/Sha256.h"

namespace {

constexpr size_t ChunkBytes = 4096;

// Opens the file unbuffered, so that no stream buffer of its text is left unwiped: every
// byte read goes straight to the caller's buffer, which is wiped after use.
bool OpenUnbuffered(std::ifstream& in, const std::string& fileName)
{
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(std::filesystem::path(reinterpret_cast<const char8_t*>(fileName.c_str())), std::ios::binary);
    return in.is_open();
}

// Reads up to size bytes at the stream's position; returns how many came.
size_t ReadSome(std::ifstream& in, char* buffer, size_t size)
{
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount());
}

std::array<uint8_t, 32> HeadDigest(std::ifstream& in, uint64_t bytes)
{
    std::array<char, ChunkBytes> buffer;
    in.clear();
    in.seekg(0);
    const size_t got = ReadSome(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(bytes, buffer.size())));
    TSha256 digest;
    digest.Update(reinterpret_cast<const uint8_t*>(buffer.data()), got);
    WipeBytes(buffer.data(), buffer.size());
    return digest.Final();
}

} // namespace

TKeyLogFile::TKeyLogFile(std::string fileName) : FFileName(std::move(fileName))
{
}

TKeyLogFile::TPoll TKeyLogFile::Poll(TKeyLog& log)
{
    std::ifstream in;
    if (!OpenUnbuffered(in, FFileName))
        return TPoll::Missing;
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    TPoll result = TPoll::Read;
    if (size < FPosition || (FHeadBytes > 0 && HeadDigest(in, FHeadBytes) != FHeadDigest)) {
        log.Restart();
        FPosition = 0;
        FHeadBytes = 0;
        result = TPoll::StartedOver;
    }
    std::array<char, ChunkBytes> buffer;
    in.clear();
    in.seekg(static_cast<std::streamoff>(FPosition));
    for (size_t got; (got = ReadSome(in, buffer.data(), buffer.size())) > 0;) {
        log.Take(std::string_view(buffer.data(), got));
        FPosition += got;
    }
    WipeBytes(buffer.data(), buffer.size());
    const uint64_t head = std::min(FPosition, MaxHeadBytes);
    if (head > FHeadBytes) {
        FHeadDigest = HeadDigest(in, head);
        FHeadBytes = head;
    }
    return result;
}
