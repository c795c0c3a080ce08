#include "http/SavePath.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http/HeaderText.h"
#include "platform/FileStream.h"
#include "platform/Sha256.h"
#include "platform/SystemNames.h"

namespace {

// On Linux a backslash is an ordinary byte of a file name: it cannot separate components,
// so it cannot climb out of the folder, and the file keeps the name the URL gave. Where the
// platform separator is the backslash, a slash in the URL is a separator too.
bool IsSeparator(char c)
{
    return c == '/' || c == PathDelim;
}

// A component of dots and blanks only ("." , "..", ". .") could climb out of the folder or
// name the folder itself; an empty one would make the path absolute or collapse into its
// neighbour.
bool IsRemovedComponent(const std::string& component)
{
    for (char c : component)
        if (c != '.' && c != ' ')
            return false;
    return true;
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// The host without its port. An IPv6 literal keeps its brackets, which no host name can
// hold, so "[::1]:8080" names the folder "[::1]" and never collides with a name.
std::string HostWithoutPort(const std::string& host)
{
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos)
            return host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

} // namespace

std::string RelativeFilePath(const std::string& host, const std::string& path, const std::string& suffix)
{
    // The query is cut off as sent, before the path is decoded: an encoded "?" is part of
    // the name. A decoded "/" separates folders like any other, below the host's folder.
    std::string raw = HostWithoutPort(host);
    size_t query = raw.find('?');
    if (query != std::string::npos)
        raw.erase(query);
    else
        raw += DecodeUrlPath(std::string_view(path).substr(0, path.find('?')));

    // A NUL would cut the name short in the system call and so write another file; the
    // other control bytes have no business in a file name.
    for (char& c : raw)
        if (IsControl(static_cast<unsigned char>(c)))
            c = '_';

    std::vector<std::string> components;
    bool endsWithSeparator = false;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = start;
        while (end < raw.size() && !IsSeparator(raw[end]))
            ++end;
        std::string component = raw.substr(start, end - start);
        if (!IsRemovedComponent(component))
            components.push_back(component);
        if (end == raw.size()) {
            endsWithSeparator = end > 0 && IsSeparator(raw[end - 1]);
            break;
        }
        start = end + 1;
    }

    // A path that ends with a separator names a directory; so does a path with nothing left.
    if (endsWithSeparator || components.empty())
        components.push_back("index.htm");
    std::string& fileName = components.back();
    if (fileName.find('.') == std::string::npos)
        fileName += ".htm";

    std::string result;
    for (const std::string& component : components) {
        if (!result.empty())
            result += PathDelim;
        result += component;
    }

    for (char& c : result)
        if (c == '*')
            c = '_';

    return SystemSafeRelativePath(result + suffix);
}

namespace {

// The extensions of the content codings a body as it came is named with, and of the
// compressions that follow another extension in file names people download (".tar.xz").
bool IsCompressionExtension(std::string_view extension)
{
    for (std::string_view known : {".gz", ".br", ".zst", ".deflate", ".bz2", ".xz"})
        if (extension == known)
            return true;
    return false;
}

} // namespace

std::string NumberedFileName(const std::string& path, int n)
{
    const size_t nameStart = path.rfind(PathDelim) == std::string::npos ? 0 : path.rfind(PathDelim) + 1;
    size_t dot = path.rfind('.');
    // A dot that opens the name ("~.htaccess") begins no extension.
    if (dot == std::string::npos || dot <= nameStart)
        dot = path.size();
    // Each compression's extension, from the end, takes the extension before it along.
    for (size_t end = path.size(); dot < end && IsCompressionExtension(std::string_view(path).substr(dot, end - dot));) {
        const size_t before = path.rfind('.', dot - 1);
        if (before == std::string::npos || before <= nameStart)
            break;
        end = dot;
        dot = before;
    }
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

std::string FinalFilePath(const std::string& folder, const std::string& relativePath, bool subfolders)
{
    std::string path = relativePath;
    if (!subfolders)
        for (char& c : path)
            if (c == PathDelim)
                c = '_';
    // No folder is the current directory; putting a separator in front would mean the root.
    if (folder.empty())
        return path;
    if (folder.back() == PathDelim)
        return folder + path;
    return folder + PathDelim + path;
}

namespace {

uint32_t NameHash(const std::string& text)
{
    // FNV-1a: stable across runs and builds, which is all a name needs.
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// n, lowered so that the cut does not split a UTF-8 sequence.
size_t CharBoundary(const std::string& s, size_t n)
{
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace

std::string ShortenedName(const std::string& name, const std::string& whole, size_t limit)
{
    char hash[16];
    std::snprintf(hash, sizeof hash, "~%08x", NameHash(whole));
    std::string extension;
    size_t dot = name.rfind('.');
    // Only a short extension is one; a dot far in front is part of the name.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16)
        extension = name.substr(dot);
    const std::string stem = name.substr(0, name.size() - extension.size());
    size_t keep = limit - std::strlen(hash) - extension.size();
    return stem.substr(0, CharBoundary(stem, std::min(keep, stem.size()))) + hash + extension;
}

std::vector<std::string> FitToSystem(std::vector<std::string> components, size_t folderBytes)
{
    for (std::string& c : components)
        if (c.size() > MaxNameBytes)
            c = ShortenedName(c, c, MaxNameBytes);

    size_t total = folderBytes;
    for (const std::string& c : components)
        total += 1 + c.size();
    if (total <= MaxPathBytes || components.empty())
        return components;

    // Too deep or too long: keep the leading folders that leave room for one file name of
    // the rest, flattened with "_" and shortened, with the hash of the whole path.
    constexpr size_t LeafBytes = 128;
    std::string whole;
    for (const std::string& c : components)
        whole += c + PathDelim;
    std::vector<std::string> fitted;
    size_t used = folderBytes;
    size_t i = 0;
    for (; i + 1 < components.size() && used + 1 + components[i].size() + 1 + LeafBytes <= MaxPathBytes; ++i) {
        used += 1 + components[i].size();
        fitted.push_back(components[i]);
    }
    std::string rest;
    for (size_t j = i; j < components.size(); ++j)
        rest += (rest.empty() ? "" : "_") + components[j];
    fitted.push_back(ShortenedName(rest, whole, std::min(LeafBytes, MaxNameBytes)));
    return fitted;
}

TNameKey NameKeyOf(std::initializer_list<std::string_view> texts)
{
    TSha256 sha;
    for (std::string_view text : texts) {
        const uint64_t length = text.size();
        sha.Update(reinterpret_cast<const uint8_t*>(&length), sizeof length);
        sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    const std::array<uint8_t, 32> digest = sha.Final();
    TNameKey key;
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

size_t TNameTable::TKeyHash::operator()(const TNameKey& key) const noexcept
{
    // The key is a digest already: any eight of its bytes spread as well as a hash would.
    size_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
}

uint32_t TNameTable::Give(const std::string& base, const std::function<std::string(uint32_t)>& nameOf,
                          const std::function<bool(uint32_t)>& inUse)
{
    const TNameKey baseKey = NameKeyOf({base});
    auto known = FNames.find(baseKey);
    uint32_t n = known == FNames.end() ? 1 : known->second;
    for (;; ++n) {
        const TNameKey key = n == 1 ? baseKey : NameKeyOf({nameOf(n)});
        if (FNames.count(key))
            continue;
        // A number, once given, is never looked at again for this base; nor is a name a
        // file already holds.
        FNames.emplace(key, 2);
        if (!inUse(n))
            break;
    }
    FNames[baseKey] = n + 1;
    return n;
}

bool TNameTable::Given(const std::string& name) const
{
    return FNames.count(NameKeyOf({name})) != 0;
}

uint32_t TNameTable::NumberOf(const TNameKey& url) const
{
    auto found = FUrls.find(url);
    return found == FUrls.end() ? 0 : found->second;
}

void TNameTable::SetNumber(const TNameKey& url, uint32_t n)
{
    FUrls[url] = n;
}
