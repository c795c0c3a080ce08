#pragma once
// A saved file looked up again by the window, to show, read or open it: below the output
// folder it was saved into, one name at a time and never through a link, as the engine
// wrote it. Something put in its place since (a link, a pipe, a folder) is refused.
#include <cstdint>
#include <string>

class QMimeType;

struct TSavedFileLook {
    bool Found = false;
    std::string Reason; // why it is refused, for the user; empty when found
    int64_t Size = 0;
};

// finalPath as the saved-file event gave it, folder as the window read it then ("" is the
// current folder).
TSavedFileLook LookSavedFile(const std::string& folder, const std::string& finalPath);

// The desktop's default application may be given a file of this type: programs, scripts,
// desktop entries and installers are not, since their default application runs them.
bool DesktopMayOpen(const QMimeType& type);
