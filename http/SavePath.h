#pragma once
// Turning a request's host and URL path into the name of a saved file.
#include <cstddef>
#include <string>
#include <vector>

// The relative path of a captured file, built from the Host header and the URL path as the
// request sent it (its query cut off, then decoded), with the platform separator. Never absolute, never with a "." or ".." component, no control bytes.
std::string RelativeFilePath(const std::string& host, const std::string& path, bool gzip);

// The final path: the folder in front (an empty folder is the current directory), and the
// separators of the relative path replaced with "_" when subfolders is false.
std::string FinalFilePath(const std::string& folder, const std::string& relativePath, bool subfolders);

// path with "-n" before the extension of its file name ("download.php", 2 -> "download-2.php").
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
