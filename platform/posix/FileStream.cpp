#include "platform/FileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/Descriptor.h"

namespace {

std::string ErrnoText()
{
    return std::strerror(errno);
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : FFileName(fileName)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::Create:
    case TFileMode::CreatePrivate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::OpenRead: flags |= O_RDONLY; break;
    case TFileMode::OpenReadWrite: flags |= O_RDWR; break;
    case TFileMode::OpenOrCreatePrivate: flags |= O_RDWR | O_CREAT; break;
    }
    const bool creates = mode != TFileMode::OpenRead && mode != TFileMode::OpenReadWrite;
    const bool owners = mode == TFileMode::CreatePrivate || mode == TFileMode::OpenOrCreatePrivate;
    const int fd = ::open(fileName.c_str(), flags, owners ? 0600 : 0666);
    if (fd < 0) {
        int code = errno;
        throw EFileError(fileName, (creates ? "cannot create: " : "cannot open: ") + ErrnoText(), code);
    }
    // An emptied file keeps the mode it had; what it will hold is the owner's alone.
    if (owners && ::fchmod(fd, 0600) != 0) {
        int code = errno;
        ::close(fd);
        throw EFileError(fileName, "cannot create: " + std::string(std::strerror(code)), code);
    }
    FHandle = fd;
}

TFileStream::~TFileStream()
{
    if (FHandle != NoOsHandle)
        ::close(Fd(FHandle));
}

void TFileStream::Write(const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(Fd(FHandle), p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            throw EFileError(FFileName, "cannot write: " + ErrnoText(), code);
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

void TFileStream::Seek(int64_t position)
{
    if (::lseek(Fd(FHandle), position, SEEK_SET) < 0) {
        int code = errno;
        throw EFileError(FFileName, "cannot set position: " + std::string(std::strerror(code)), code);
    }
}

int64_t TFileStream::Position() const
{
    const off_t at = ::lseek(Fd(FHandle), 0, SEEK_CUR);
    if (at < 0) {
        int code = errno;
        throw EFileError(FFileName, "cannot read position: " + std::string(std::strerror(code)), code);
    }
    return at;
}

void TFileStream::Truncate(int64_t length)
{
    if (::ftruncate(Fd(FHandle), length) != 0) {
        int code = errno;
        throw EFileError(FFileName, "cannot set size: " + ErrnoText(), code);
    }
    Seek(length);
}

bool TFileStream::TryLock()
{
    // flock, not fcntl: its lock belongs to this open file, so closing another descriptor of
    // the same file elsewhere in the process does not drop it.
    while (::flock(Fd(FHandle), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR) {
            int code = errno;
            throw EFileError(FFileName, "cannot lock: " + ErrnoText(), code);
        }
    }
    return true;
}

int64_t TFileStream::Size() const
{
    struct stat st {};
    if (::fstat(Fd(FHandle), &st) != 0) {
        int code = errno;
        throw EFileError(FFileName, "cannot read size: " + std::string(std::strerror(code)), code);
    }
    return st.st_size;
}

void TFileStream::Close()
{
    if (FHandle == NoOsHandle)
        return;
    int h = Fd(FHandle);
    FHandle = NoOsHandle;
    if (::close(h) != 0) {
        int code = errno;
        throw EFileError(FFileName, "cannot close: " + std::string(std::strerror(code)), code);
    }
}

bool FileExists(const std::string& fileName)
{
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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

bool MakeDirectory(const std::string& dirName, int& code)
{
    if (::mkdir(dirName.c_str(), 0777) == 0)
        return true;
    code = errno;
    return false;
}
