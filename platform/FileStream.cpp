#include "platform/FileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ErrnoText()
{
    return std::strerror(errno);
}

} // namespace

EFileError::EFileError(const std::string& fileName, const std::string& reason)
    : std::runtime_error("\"" + fileName + "\": " + reason), FFileName(fileName)
{
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : FFileName(fileName)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::OpenRead: flags |= O_RDONLY; break;
    case TFileMode::OpenReadWrite: flags |= O_RDWR; break;
    }
    FHandle = ::open(fileName.c_str(), flags, 0644);
    if (FHandle < 0)
        throw EFileError(fileName, (mode == TFileMode::Create ? "cannot create: " : "cannot open: ") + ErrnoText());
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

void TFileStream::Write(const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(FHandle, p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EFileError(FFileName, "cannot write: " + ErrnoText());
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

void TFileStream::Seek(int64_t position)
{
    if (::lseek(FHandle, position, SEEK_SET) < 0)
        throw EFileError(FFileName, "cannot set position: " + ErrnoText());
}

int64_t TFileStream::Size() const
{
    struct stat st {};
    if (::fstat(FHandle, &st) != 0)
        throw EFileError(FFileName, "cannot read size: " + ErrnoText());
    return st.st_size;
}

void TFileStream::Close()
{
    if (FHandle < 0)
        return;
    int h = FHandle;
    FHandle = -1;
    if (::close(h) != 0)
        throw EFileError(FFileName, "cannot close: " + ErrnoText());
}

bool FileExists(const std::string& fileName)
{
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t FileSizeOf(const std::string& fileName)
{
    if (!FileExists(fileName))
        return 0;
    TFileStream stream(fileName, TFileMode::OpenRead);
    return stream.Size();
}

bool DirectoryExists(const std::string& dirName)
{
    struct stat st {};
    return ::stat(dirName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirectoryWriteError(const std::string& dirName)
{
    return ::access(dirName.c_str(), W_OK | X_OK) == 0 ? std::string() : ErrnoText();
}

TFileProbe ProbeFile(const std::string& fileName)
{
    TFileProbe probe;
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        probe.Missing = errno == ENOENT;
        probe.Error = ErrnoText();
        return probe;
    }
    struct stat st {};
    ::fstat(fd, &st);
    probe.Size = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode))
        probe.Error = std::strerror(EISDIR);
    else if (::read(fd, &probe.FirstWord, sizeof probe.FirstWord) < 0)
        probe.Error = ErrnoText();
    ::close(fd);
    return probe;
}

void ForceDirectories(const std::string& dirName)
{
    if (dirName.empty() || DirectoryExists(dirName))
        return;
    std::string parent = ExtractFileDir(dirName);
    if (!parent.empty() && parent != dirName)
        ForceDirectories(parent);
    if (::mkdir(dirName.c_str(), 0755) != 0 && !(errno == EEXIST && DirectoryExists(dirName)))
        throw EFileError(dirName, "cannot create directory: " + ErrnoText());
}

std::string ExtractFileDir(const std::string& path)
{
    size_t pos = path.find_last_of(PathDelim);
    if (pos == std::string::npos)
        return {};
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}
