#pragma once
// Turning a request's host and URL path into the name of a saved file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The relative path of a captured file, built from the Host header and the URL path as the
// request sent it (its query cut off, then decoded), with the platform separator. Never absolute, never with a "." or ".." component, no control bytes.
// suffix is appended to the file name before the name is made safe for the system: what a
// body sent encoded adds to say its coding (".gz").
std::string RelativeFilePath(const std::string& host, const std::string& path, const std::string& suffix = "");

// The final path: the folder in front (an empty folder is the current directory), and the
// separators of the relative path replaced with "_" when subfolders is false.
std::string FinalFilePath(const std::string& folder, const std::string& relativePath, bool subfolders);

// path with "-n" before the extension of its file name ("download.php", 2 -> "download-2.php").
// A compression's extension goes with the one before it ("app.js.gz" -> "app-2.js.gz"), so
// that a body kept as it came shares the stem of its decoded copy.
std::string NumberedFileName(const std::string& path, int n);

// Longest name of one component, and of a whole path, that the system takes.
constexpr size_t MaxNameBytes = 255;
constexpr size_t MaxPathBytes = 4095;

// A name of at most limit bytes: the start of name, "~", eight hex digits of a hash of
// whole, and name's extension. The same name and whole always give the same result.
std::string ShortenedName(const std::string& name, const std::string& whole, size_t limit);

// The components of a path below a folder whose own path is folderBytes long, made to fit
// the system: a component longer than MaxNameBytes is shortened; when the whole path is
// longer than MaxPathBytes, the leading folders that fit are kept and the rest becomes one
// shortened file name. Short enough paths come back unchanged.
std::vector<std::string> FitToSystem(std::vector<std::string> components, size_t folderBytes);

// A fixed-size digest of a list of texts (SHA-256, cut to 128 bits): network input cannot
// make two lists share one, and each text counts with its length, so no two lists run
// together into one text.
using TNameKey = std::array<uint8_t, 16>;
TNameKey NameKeyOf(std::initializer_list<std::string_view> texts);

// The names a run has given to files, and for each URL the number of the name that holds its
// latest body: what keeps one download from replacing another. Names and URLs are kept as
// digests, so an entry takes the same room (under 64 bytes) however long they are.
class TNameTable {
public:
    // The number n of the first free name of base: nameOf(1) is base, nameOf(n) its n-th
    // numbered form; a name is free when the table never gave it and inUse(n) is false (no
    // file has it). That name is given now. Each base remembers where its search ended, so
    // a base that thousands of downloads share costs one look per download.
    uint32_t Give(const std::string& base, const std::function<std::string(uint32_t)>& nameOf,
                  const std::function<bool(uint32_t)>& inUse);
    bool Given(const std::string& name) const;
    bool Empty() const { return FNames.empty(); }

    // The number of the name that holds url's latest body; 0 when it has none.
    uint32_t NumberOf(const TNameKey& url) const;
    void SetNumber(const TNameKey& url, uint32_t n);

private:
    struct TKeyHash {
        size_t operator()(const TNameKey& key) const noexcept;
    };
    // A given name, and the number its search goes on from when it is a base itself.
    std::unordered_map<TNameKey, uint32_t, TKeyHash> FNames;
    std::unordered_map<TNameKey, uint32_t, TKeyHash> FUrls;
};
