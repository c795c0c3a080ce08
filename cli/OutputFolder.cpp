#include "cli/OutputFolder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/FileStream.h"
#include "platform/SafeFiles.h"

namespace {

// The reason in an EFileError's text: what follows its last ": ".
std::string ReasonOf(const EFileError& e)
{
    std::string text = e.what();
    size_t colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Why dir could not be made: a regular file somewhere up the chain makes mkdir say "File
// exists" about it, where the clearer reason is that the path does not lead through folders.
std::string WhyNotMade(const std::string& dir, const EFileError& e)
{
    for (std::string p = ExtractFileDir(dir); !p.empty(); p = ExtractFileDir(p)) {
        if (FileExists(p))
            return std::strerror(ENOTDIR);
        if (DirectoryExists(p) || p == ExtractFileDir(p))
            break;
    }
    return ReasonOf(e);
}

} // namespace

TOutputFolder::TOutputFolder(const std::string& dir)
{
    if (FileExists(dir))
        throw std::runtime_error(dir + ": cannot be the output folder: it is not a folder");
    try {
        FMade = ForceDirectories(dir);
    } catch (const EFileError& e) {
        throw std::runtime_error(dir + ": cannot create the output folder: " + WhyNotMade(dir, e));
    }
    std::string denied = DirectoryWriteError(dir);
    if (!denied.empty())
        throw std::runtime_error(dir + ": the output folder is not writable: " + denied);
}

TOutputFolder::~TOutputFolder()
{
    if (FKept)
        return;
    for (auto made = FMade.rbegin(); made != FMade.rend(); ++made) {
        const size_t separator = made->find_last_of(PathSeparators);
        const std::string name = separator == std::string::npos ? *made : made->substr(separator + 1);
        try {
            if (name.empty() || !TDirectory::OpenFolder(ExtractFileDir(*made), false).RemoveEmptyFolder(name))
                return; // something was put there meanwhile: it and what holds it stay
        } catch (const EFileError&) {
            return;
        }
    }
}

void TOutputFolder::Keep()
{
    FKept = true;
}
