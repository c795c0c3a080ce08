#include "platform/SafeFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

#include "platform/posix/Descriptor.h"

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what, int code)
{
    throw EFileError(path, what + ": " + std::strerror(code), code);
}

// A link, or a name that is not a folder, where a folder was asked for: say which.
[[noreturn]] void FailChild(int dirFd, const std::string& path, const std::string& name, int code)
{
    struct stat st {};
    if ((code == ELOOP || code == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        throw EFileError(path, "a symbolic link is in the way", ELOOP);
    Fail(path, "cannot open folder", code);
}

TEntryInfo InfoOf(const struct stat& st)
{
    TEntryInfo info;
    info.Exists = true;
    info.IsLink = S_ISLNK(st.st_mode);
    info.IsDirectory = S_ISDIR(st.st_mode);
    info.IsRegular = S_ISREG(st.st_mode);
    info.Size = st.st_size;
    info.Device = st.st_dev;
    info.Inode = st.st_ino;
    info.Links = st.st_nlink;
    info.ChangeTime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return info;
}

} // namespace

TFileId FileIdOf(const std::string& fileName)
{
    struct stat st {};
    if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0)
        return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// ---------------------------------------------------------------------------------------

TOwnedHandle::TOwnedHandle(TOsHandle handle, std::string path) : FHandle(handle), FPath(std::move(path))
{
}

TOwnedHandle::TOwnedHandle(TOwnedHandle&& other) noexcept
    : FHandle(std::exchange(other.FHandle, NoOsHandle)), FPath(std::move(other.FPath))
{
}

TOwnedHandle& TOwnedHandle::operator=(TOwnedHandle&& other) noexcept
{
    if (this != &other) {
        if (FHandle != NoOsHandle)
            ::close(Fd(FHandle));
        FHandle = std::exchange(other.FHandle, NoOsHandle);
        FPath = std::move(other.FPath);
    }
    return *this;
}

TOwnedHandle::~TOwnedHandle()
{
    if (FHandle != NoOsHandle)
        ::close(Fd(FHandle));
}

void TFileHandle::Write(const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(Fd(FHandle), p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(FPath, "cannot write", errno);
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

void TFileHandle::Truncate(int64_t length)
{
    if (::ftruncate(Fd(FHandle), length) != 0)
        Fail(FPath, "cannot set length", errno);
    if (::lseek(Fd(FHandle), length, SEEK_SET) < 0)
        Fail(FPath, "cannot set position", errno);
}

void TFileHandle::SeekEnd()
{
    if (::lseek(Fd(FHandle), 0, SEEK_END) < 0)
        Fail(FPath, "cannot set position", errno);
}

int64_t TFileHandle::Size() const
{
    struct stat st {};
    if (::fstat(Fd(FHandle), &st) != 0)
        Fail(FPath, "cannot read size", errno);
    return st.st_size;
}

size_t TFileHandle::ReadAt(void* data, size_t count, int64_t offset) const
{
    for (;;) {
        ssize_t n = ::pread(Fd(FHandle), data, count, offset);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            Fail(FPath, "cannot read", errno);
    }
}

void TFileHandle::CopyInto(TFileHandle& target, int64_t targetOffset, int64_t length, int64_t sourceOffset) const
{
    // An offset that reads negative has no place in a file; it never reaches a system call.
    if (targetOffset < 0 || length < 0 || sourceOffset < 0)
        throw EFileError(target.FPath, "cannot write: negative offset", EINVAL);
    loff_t from = sourceOffset;
    loff_t to = targetOffset;
    while (length > 0) {
        ssize_t n = ::copy_file_range(Fd(FHandle), &from, Fd(target.FHandle), &to, static_cast<size_t>(length), 0);
        if (n > 0) {
            length -= n;
            continue;
        }
        if (n == 0)
            Fail(FPath, "cannot read", EIO); // shorter than it was said to be
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            Fail(target.FPath, "cannot write", errno);
        // Not between these two files: through a buffer from here on.
        char buffer[65536];
        while (length > 0) {
            size_t got = ReadAt(buffer, static_cast<size_t>(std::min<int64_t>(length, sizeof buffer)), from);
            if (got == 0)
                Fail(FPath, "cannot read", EIO);
            for (size_t done = 0; done < got;) {
                ssize_t w = ::pwrite(Fd(target.FHandle), buffer + done, got - done, to);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    Fail(target.FPath, "cannot write", errno);
                }
                done += static_cast<size_t>(w);
                to += w;
            }
            from += static_cast<loff_t>(got);
            length -= static_cast<int64_t>(got);
        }
    }
}

void TFileHandle::Close()
{
    if (FHandle == NoOsHandle)
        return;
    int fd = Fd(std::exchange(FHandle, NoOsHandle));
    if (::close(fd) != 0 && errno != EINTR)
        Fail(FPath, "cannot close", errno);
}

// ---------------------------------------------------------------------------------------

TDirectory TDirectory::OpenFolder(const std::string& path, bool create)
{
    const std::string name = path.empty() ? "." : path;
    if (create)
        ForceDirectories(name);
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail(name, "cannot open folder", errno);
    return TDirectory(fd, path);
}

std::string TDirectory::PathOf(const std::string& name) const
{
    if (FPath.empty())
        return name;
    if (FPath.back() == PathDelim)
        return FPath + name;
    return FPath + PathDelim + name;
}

TDirectory TDirectory::OpenChild(const std::string& name, bool create) const
{
    const std::string path = PathOf(name);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(Fd(FHandle), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(Fd(FHandle), name.c_str(), 0777) != 0 && errno != EEXIST)
            Fail(path, "cannot create folder", errno);
        fd = ::openat(Fd(FHandle), name.c_str(), flags);
    }
    if (fd < 0)
        FailChild(Fd(FHandle), path, name, errno);
    return TDirectory(fd, path);
}

TDirectory TDirectory::CreateUniqueChild(const std::string& prefix, std::string& name) const
{
    static std::atomic<uint64_t> counter{0};
    for (;;) {
        name = prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        if (::mkdirat(Fd(FHandle), name.c_str(), 0700) == 0)
            return OpenChild(name, false);
        if (errno != EEXIST)
            Fail(PathOf(name), "cannot create folder", errno);
    }
}

TEntryInfo TDirectory::Look(const std::string& name) const
{
    struct stat st {};
    if (::fstatat(Fd(FHandle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        Fail(PathOf(name), "cannot look at", errno);
    }
    return InfoOf(st);
}

TFileHandle TDirectory::CreateNewFile(const std::string& name) const
{
    int fd = ::openat(Fd(FHandle), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        Fail(PathOf(name), "cannot create", errno);
    return TFileHandle(fd, PathOf(name));
}

TFileHandle TDirectory::OpenFile(const std::string& name) const
{
    const std::string path = PathOf(name);
    // O_NONBLOCK: a fifo in the way must not hang the capture; it is refused below.
    int fd = ::openat(Fd(FHandle), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            throw EFileError(path, "a symbolic link is in the way", ELOOP);
        Fail(path, "cannot open", errno);
    }
    TFileHandle file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        Fail(path, "cannot open", errno);
    if (!S_ISREG(st.st_mode))
        throw EFileError(path, "cannot open: not a regular file", EINVAL);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return file;
}

void TDirectory::MoveTo(const std::string& name, const TDirectory& to, const std::string& toName, bool replace) const
{
    if (replace) {
        if (::renameat(Fd(FHandle), name.c_str(), Fd(to.FHandle), toName.c_str()) != 0)
            Fail(to.PathOf(toName), "cannot move into place", errno);
        return;
    }
    if (::renameat2(Fd(FHandle), name.c_str(), Fd(to.FHandle), toName.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        Fail(to.PathOf(toName), "cannot move into place", errno);
    // A file system without that flag: a hard link refuses a taken name just as well, and
    // the old name goes after it.
    if (::linkat(Fd(FHandle), name.c_str(), Fd(to.FHandle), toName.c_str(), 0) != 0)
        Fail(to.PathOf(toName), "cannot move into place", errno);
    ::unlinkat(Fd(FHandle), name.c_str(), 0);
}

void TDirectory::Exchange(const std::string& name, const TDirectory& to, const std::string& toName) const
{
    if (::renameat2(Fd(FHandle), name.c_str(), Fd(to.FHandle), toName.c_str(), RENAME_EXCHANGE) == 0)
        return;
    Fail(to.PathOf(toName), "cannot swap into place", errno == EINVAL ? ENOSYS : errno);
}

void TDirectory::Remove(const std::string& name) const
{
    if (::unlinkat(Fd(FHandle), name.c_str(), 0) != 0 && errno != ENOENT)
        Fail(PathOf(name), "cannot remove", errno);
}

void TDirectory::RemoveTree(const std::string& name) const
{
    // Depth first with an explicit stack of open folders; nothing below is followed.
    struct TLevel {
        TDirectory Dir;
        std::vector<std::string> Names;
    };
    std::vector<TLevel> stack;
    stack.push_back({OpenChild(name, false), {}});
    stack.back().Names = stack.back().Dir.Names();
    while (!stack.empty()) {
        TLevel& top = stack.back();
        if (top.Names.empty()) {
            // Emptied: its parent still lists it and now removes it.
            stack.pop_back();
            continue;
        }
        std::string entry = std::move(top.Names.back());
        top.Names.pop_back();
        if (::unlinkat(Fd(top.Dir.FHandle), entry.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM)
            Fail(top.Dir.PathOf(entry), "cannot remove", errno);
        if (::unlinkat(Fd(top.Dir.FHandle), entry.c_str(), AT_REMOVEDIR) == 0)
            continue;
        // A folder with something in it: empty it first, then come back to it.
        top.Names.push_back(entry);
        TDirectory child = top.Dir.OpenChild(entry, false);
        std::vector<std::string> names = child.Names();
        if (names.empty())
            Fail(top.Dir.PathOf(entry), "cannot remove", errno);
        stack.push_back({std::move(child), std::move(names)});
    }
    if (::unlinkat(Fd(FHandle), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        Fail(PathOf(name), "cannot remove", errno);
}

bool TDirectory::RemoveEmptyFolder(const std::string& name) const
{
    return ::unlinkat(Fd(FHandle), name.c_str(), AT_REMOVEDIR) == 0;
}

std::vector<std::string> TDirectory::Names() const
{
    std::vector<std::string> names;
    int fd = ::openat(Fd(FHandle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail(FPath, "cannot list", errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int code = errno;
        ::close(fd);
        Fail(FPath, "cannot list", code);
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string n = entry->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    ::closedir(dir);
    return names;
}

bool TDirectory::TryLock() const
{
    return ::flock(Fd(FHandle), LOCK_EX | LOCK_NB) == 0;
}

uint64_t TDirectory::FreeSpace() const
{
    struct statvfs st {};
    if (::fstatvfs(FHandle, &st) != 0)
        Fail(FPath, "cannot read the free space", errno);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}
