#pragma once
// Turning a request's host and URL path into the name of a saved file.
#include <string>

// The relative path of a captured file, built from the Host header and the URL path, with
// the platform separator. Never absolute, never with a "." or ".." component, no control bytes.
std::string RelativeFilePath(const std::string& host, const std::string& path, bool gzip);

// The final path: the folder in front (an empty folder is the current directory), and the
// separators of the relative path replaced with "_" when subfolders is false.
std::string FinalFilePath(const std::string& folder, const std::string& relativePath, bool subfolders);
