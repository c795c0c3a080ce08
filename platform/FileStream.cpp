#include "platform/FileStream.h"

#include <cctype>
#include <cstring>
#include <vector>

EFileError::EFileError(const std::string& fileName, const std::string& reason, int code)
    : std::runtime_error("\"" + fileName + "\": " + reason), FFileName(fileName), FCode(code)
{
}

void TFileStream::WriteWhole(const void* data, size_t count)
{
    const int64_t start = Position();
    try {
        Write(data, count);
    } catch (const EFileError& e) {
        // The part that went in goes again: the file ends where the last whole write ended.
        try {
            Truncate(start);
        } catch (const EFileError& cut) {
            throw EFileError(FFileName, "cannot write, nor cut back what went in: " + std::string(std::strerror(cut.Code())),
                             cut.Code());
        }
        throw;
    }
}

int64_t FileSizeOf(const std::string& fileName)
{
    if (!FileExists(fileName))
        return 0;
    TFileStream stream(fileName, TFileMode::OpenRead);
    return stream.Size();
}

std::vector<std::string> ForceDirectories(const std::string& dirName)
{
    // A loop, not a recursion: a chain of any depth costs no stack. Walk up to the first
    // folder that exists, then create the missing ones on the way back down.
    std::vector<std::string> missing;
    for (std::string dir = dirName; !dir.empty() && !DirectoryExists(dir);) {
        missing.push_back(dir);
        std::string parent = ExtractFileDir(dir);
        if (parent == dir)
            break;
        dir = std::move(parent);
    }
    std::vector<std::string> created;
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        int code = 0;
        if (MakeDirectory(*dir, code))
            created.push_back(*dir);
        else if (!(code == EEXIST && DirectoryExists(*dir)))
            throw EFileError(*dir, "cannot create directory: " + std::string(std::strerror(code)), code);
    }
    return created;
}

std::string ExtractFileDir(const std::string& path)
{
    size_t pos = path.find_last_of(PathSeparators);
    if (pos == std::string::npos)
        return {};
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}

size_t PathRootLength(const std::string& path)
{
    auto isSeparator = [](char c) { return std::strchr(PathSeparators, c) != nullptr && c != '\0'; };
#ifdef _WIN32
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        isSeparator(path[2]))
        return 3;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        // \\server\share\ (or \\?\C:\): the server and the share belong to the root.
        size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !isSeparator(path[at]))
                ++at;
            if (at < path.size())
                ++at;
        }
        return at;
    }
#endif
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}
