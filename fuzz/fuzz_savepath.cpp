// The name builder: whatever host and path a request brings, the relative path is never
// absolute, has no "." or ".." component (nor one of dots and blanks) and no control byte,
// and the final path stays under the folder.
#include <cstdint>
#include <string>

#include "http/SavePath.h"
#include "platform/FileStream.h"

namespace {

void CheckComponents(const std::string& rel)
{
    if (rel.empty() || rel.front() == PathDelim)
        __builtin_trap();
    size_t start = 0;
    while (true) {
        size_t end = rel.find(PathDelim, start);
        std::string component = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.find_first_not_of(". ") == std::string::npos)
            __builtin_trap(); // empty, ".", ".." or dots and blanks only
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    for (unsigned char c : rel)
        if (c < 0x20 || c == 0x7F)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: flags; then host and path split at the first 0xFF byte.
    const uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = rest.find('\xFF');
    std::string host = cut == std::string::npos ? std::string() : rest.substr(0, cut);
    std::string path = cut == std::string::npos ? rest : rest.substr(cut + 1);

    std::string rel = RelativeFilePath(host, path, flags & 1 ? ".gz" : "");
    CheckComponents(rel);

    const std::string folder = (flags & 2) ? "out/" : "out";
    const bool subfolders = flags & 4;
    std::string final = FinalFilePath(folder, rel, subfolders);
    const std::string prefix = "out/";
    if (final.compare(0, prefix.size(), prefix) != 0)
        __builtin_trap();
    std::string below = final.substr(prefix.size());
    if (below != (subfolders ? rel : below) || (!subfolders && below.find(PathDelim) != std::string::npos))
        __builtin_trap();
    CheckComponents(below);
    if (FinalFilePath("", rel, subfolders).front() == PathDelim)
        __builtin_trap();
    return 0;
}
