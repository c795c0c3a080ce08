#include "platform/SafeFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/windows/WinSystem.h"
#include <winternl.h>

// Files below the output folder are opened the way openat does it: relative to an open
// folder handle, one name at a time (NtCreateFile with a root directory), never through a
// reparse point (FILE_OPEN_REPARSE_POINT, then a look at what was opened). So a junction or
// symbolic link that appears on the way is refused, and no path is ever looked up again
// from the top where somebody could have swapped a folder meanwhile.

namespace {

constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder handle needs to open, create and list names inside it.
constexpr ACCESS_MASK FolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

[[noreturn]] void Fail(const std::string& path, const std::string& what, DWORD error)
{
    FailWith(path, what, error);
}

struct TOpened {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    DWORD Error = 0; // the Windows error when Handle is invalid
};

// Opens name in the folder dir. The name is one component: a separator or a stream name
// (":") in it would reach beyond that one name, and is refused.
TOpened OpenIn(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG disposition, ULONG options)
{
    TOpened opened;
    if (name.find_first_of("\\/:") != std::string::npos || name.empty() || name == "." || name == "..") {
        opened.Error = ERROR_INVALID_NAME;
        return opened;
    }
    std::wstring wide = WideOf(name);
    UNICODE_STRING uname;
    uname.Buffer = wide.data();
    uname.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    uname.MaximumLength = uname.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io {};
    HANDLE h = nullptr;
    NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                     ShareAll, disposition,
                                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) {
        opened.Error = ::RtlNtStatusToDosError(status);
        return opened;
    }
    opened.Handle = h;
    return opened;
}

bool IsMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

BY_HANDLE_FILE_INFORMATION InfoOf(HANDLE h, const std::string& path)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(h, &info))
        Fail(path, "cannot look at", ::GetLastError());
    return info;
}

bool IsReparsePoint(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEntryInfo EntryOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    TEntryInfo entry;
    entry.Exists = true;
    entry.IsLink = IsReparsePoint(info);
    entry.IsDirectory = !entry.IsLink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.IsRegular = !entry.IsLink && !entry.IsDirectory;
    entry.Size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    entry.Device = info.dwVolumeSerialNumber;
    entry.Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    entry.Links = info.nNumberOfLinks;
    entry.ChangeTime = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                            info.ftLastWriteTime.dwLowDateTime);
    return entry;
}

// Marks an open file or folder for deletion; it goes when its last handle closes (at once,
// where the file system can delete the POSIX way).
bool DeleteOpened(HANDLE h, DWORD& error)
{
    // FileDispositionInfoEx (Windows 10 1709), which MinGW's headers declare only for a later
    // _WIN32_WINNT than the engine asks for.
    constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX posix {FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (::SetFileInformationByHandle(h, DispositionInfoEx, &posix, sizeof posix))
        return true;
    FILE_DISPOSITION_INFO classic {TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic))
        return true;
    error = ::GetLastError();
    return false;
}

class THandleGuard {
public:
    explicit THandleGuard(HANDLE h) : FH(h) {}
    THandleGuard(const THandleGuard&) = delete;
    THandleGuard& operator=(const THandleGuard&) = delete;
    ~THandleGuard()
    {
        if (FH != INVALID_HANDLE_VALUE)
            ::CloseHandle(FH);
    }
    HANDLE Get() const { return FH; }
    HANDLE Release() { return std::exchange(FH, INVALID_HANDLE_VALUE); }

private:
    HANDLE FH;
};

int64_t PositionOf(HANDLE h, const std::string& path)
{
    LARGE_INTEGER zero {}, at {};
    if (!::SetFilePointerEx(h, zero, &at, FILE_CURRENT))
        Fail(path, "cannot set position", ::GetLastError());
    return at.QuadPart;
}

void SetPosition(HANDLE h, int64_t position, const std::string& path)
{
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
        Fail(path, "cannot set position", ::GetLastError());
}

// Reads or writes at offset, leaving the handle's position where it was: ReadFile and
// WriteFile with an offset move it on a synchronous handle, pread and pwrite do not.
DWORD TransferAt(HANDLE h, void* data, DWORD count, int64_t offset, bool write, const std::string& path)
{
    const int64_t kept = PositionOf(h, path);
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD done = 0;
    BOOL ok = write ? ::WriteFile(h, data, count, &done, &at) : ::ReadFile(h, data, count, &done, &at);
    DWORD error = ok ? 0 : ::GetLastError();
    SetPosition(h, kept, path);
    if (!ok && !(error == ERROR_HANDLE_EOF && !write))
        Fail(path, write ? "cannot write" : "cannot read", error);
    return ok ? done : 0;
}

} // namespace

TFileId FileIdOf(const std::string& fileName)
{
    if (fileName.empty())
        return {};
    HANDLE h = ::CreateFileW(WideOf(fileName).c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    THandleGuard guard(h);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(h, &info))
        return {};
    const TEntryInfo entry = EntryOf(info);
    return {entry.Device, entry.Inode};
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
            ::CloseHandle(AsHandle(FHandle));
        FHandle = std::exchange(other.FHandle, NoOsHandle);
        FPath = std::move(other.FPath);
    }
    return *this;
}

TOwnedHandle::~TOwnedHandle()
{
    if (FHandle != NoOsHandle)
        ::CloseHandle(AsHandle(FHandle));
}

void TFileHandle::Write(const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        DWORD piece = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!::WriteFile(AsHandle(FHandle), p, piece, &written, nullptr))
            Fail(FPath, "cannot write", ::GetLastError());
        p += written;
        count -= written;
    }
}

void TFileHandle::Truncate(int64_t length)
{
    SetPosition(AsHandle(FHandle), length, FPath);
    if (!::SetEndOfFile(AsHandle(FHandle)))
        Fail(FPath, "cannot set length", ::GetLastError());
}

void TFileHandle::SeekEnd()
{
    LARGE_INTEGER zero {};
    if (!::SetFilePointerEx(AsHandle(FHandle), zero, nullptr, FILE_END))
        Fail(FPath, "cannot set position", ::GetLastError());
}

int64_t TFileHandle::Size() const
{
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(AsHandle(FHandle), &size))
        Fail(FPath, "cannot read size", ::GetLastError());
    return size.QuadPart;
}

size_t TFileHandle::ReadAt(void* data, size_t count, int64_t offset) const
{
    DWORD piece = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    return TransferAt(AsHandle(FHandle), data, piece, offset, false, FPath);
}

void TFileHandle::CopyInto(TFileHandle& target, int64_t targetOffset, int64_t length, int64_t sourceOffset) const
{
    // An offset that reads negative has no place in a file; it never reaches a system call.
    if (targetOffset < 0 || length < 0 || sourceOffset < 0)
        throw EFileError(target.FPath, "cannot write: negative offset", EINVAL);
    char buffer[65536];
    int64_t from = sourceOffset;
    int64_t to = targetOffset;
    while (length > 0) {
        size_t got = ReadAt(buffer, static_cast<size_t>(std::min<int64_t>(length, sizeof buffer)), from);
        if (got == 0)
            throw EFileError(FPath, "cannot read: shorter than it was said to be", EIO);
        for (size_t done = 0; done < got;) {
            DWORD w = TransferAt(AsHandle(target.FHandle), buffer + done, static_cast<DWORD>(got - done), to, true,
                                 target.FPath);
            done += w;
            to += w;
        }
        from += static_cast<int64_t>(got);
        length -= static_cast<int64_t>(got);
    }
}

void TFileHandle::Close()
{
    if (FHandle == NoOsHandle)
        return;
    HANDLE h = AsHandle(std::exchange(FHandle, NoOsHandle));
    if (!::CloseHandle(h))
        Fail(FPath, "cannot close", ::GetLastError());
}

// ---------------------------------------------------------------------------------------

TDirectory TDirectory::OpenFolder(const std::string& path, bool create)
{
    const std::string name = path.empty() ? "." : path;
    if (create)
        ForceDirectories(name);
    HANDLE h = ::CreateFileW(WideOf(name).c_str(), FolderAccess, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Fail(name, "cannot open folder", ::GetLastError());
    THandleGuard guard(h);
    if (!(InfoOf(h, name).dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw EFileError(name, "cannot open folder: not a folder", ENOTDIR);
    return TDirectory(AsOsHandle(guard.Release()), path);
}

std::string TDirectory::PathOf(const std::string& name) const
{
    if (FPath.empty())
        return name;
    if (FPath.back() == PathDelim || FPath.back() == '/')
        return FPath + name;
    return FPath + PathDelim + name;
}

TDirectory TDirectory::OpenChild(const std::string& name, bool create) const
{
    const std::string path = PathOf(name);
    TOpened opened =
        OpenIn(AsHandle(FHandle), name, FolderAccess, create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE) {
        if (Look(name).IsLink)
            throw EFileError(path, "a symbolic link is in the way", ELOOP);
        Fail(path, create ? "cannot create folder" : "cannot open folder", opened.Error);
    }
    THandleGuard guard(opened.Handle);
    if (IsReparsePoint(InfoOf(opened.Handle, path)))
        throw EFileError(path, "a symbolic link is in the way", ELOOP);
    return TDirectory(AsOsHandle(guard.Release()), path);
}

TDirectory TDirectory::CreateUniqueChild(const std::string& prefix, std::string& name) const
{
    static std::atomic<uint64_t> counter{0};
    for (;;) {
        name = prefix + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
        TOpened opened = OpenIn(AsHandle(FHandle), name, FolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE);
        if (opened.Handle != INVALID_HANDLE_VALUE)
            return TDirectory(AsOsHandle(opened.Handle), PathOf(name));
        if (opened.Error != ERROR_ALREADY_EXISTS && opened.Error != ERROR_FILE_EXISTS)
            Fail(PathOf(name), "cannot create folder", opened.Error);
    }
}

TEntryInfo TDirectory::Look(const std::string& name) const
{
    TOpened opened = OpenIn(AsHandle(FHandle), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (opened.Handle == INVALID_HANDLE_VALUE) {
        if (IsMissing(opened.Error))
            return {};
        Fail(PathOf(name), "cannot look at", opened.Error);
    }
    THandleGuard guard(opened.Handle);
    return EntryOf(InfoOf(opened.Handle, PathOf(name)));
}

TFileHandle TDirectory::CreateNewFile(const std::string& name) const
{
    TOpened opened =
        OpenIn(AsHandle(FHandle), name, GENERIC_READ | GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE)
        Fail(PathOf(name), "cannot create", opened.Error);
    return TFileHandle(AsOsHandle(opened.Handle), PathOf(name));
}

TFileHandle TDirectory::OpenFile(const std::string& name) const
{
    const std::string path = PathOf(name);
    TOpened opened = OpenIn(AsHandle(FHandle), name, GENERIC_READ | GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE)
        Fail(path, "cannot open", opened.Error);
    TFileHandle file(AsOsHandle(opened.Handle), path);
    const BY_HANDLE_FILE_INFORMATION info = InfoOf(opened.Handle, path);
    if (IsReparsePoint(info))
        throw EFileError(path, "a symbolic link is in the way", ELOOP);
    if (::GetFileType(opened.Handle) != FILE_TYPE_DISK)
        throw EFileError(path, "cannot open: not a regular file", EINVAL);
    return file;
}

void TDirectory::MoveTo(const std::string& name, const TDirectory& to, const std::string& toName, bool replace) const
{
    // renameat with handles: the file is opened where it is, and renamed to a name relative
    // to the target folder's handle.
    const std::string target = to.PathOf(toName);
    if (toName.find_first_of("\\/:") != std::string::npos || toName.empty())
        throw EFileError(target, "cannot move into place: not a name", EINVAL);
    TOpened opened = OpenIn(AsHandle(FHandle), name, DELETE, FILE_OPEN, 0);
    if (opened.Handle == INVALID_HANDLE_VALUE)
        Fail(target, "cannot move into place", opened.Error);
    THandleGuard guard(opened.Handle);
    // Through ntdll, not SetFileInformationByHandle: Wine's kernelbase turns the name into a
    // full path before it looks at the root directory, which then refuses it.
    const std::wstring wide = WideOf(toName);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + wide.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = AsHandle(to.FHandle);
    rename->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::copy(wide.begin(), wide.end(), rename->FileName);
    IO_STATUS_BLOCK io {};
    NTSTATUS status = ::NtSetInformationFile(opened.Handle, &io, rename, static_cast<ULONG>(buffer.size()),
                                             FileRenameInformation);
    if (status < 0)
        Fail(target, "cannot move into place", ::RtlNtStatusToDosError(status));
}

void TDirectory::Exchange(const std::string&, const TDirectory& to, const std::string& toName) const
{
    // No call of the system swaps two names in one step.
    throw EFileError(to.PathOf(toName), "cannot swap into place: not on this system", ENOSYS);
}

void TDirectory::Remove(const std::string& name) const
{
    TOpened opened = OpenIn(AsHandle(FHandle), name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE) {
        if (IsMissing(opened.Error))
            return;
        Fail(PathOf(name), "cannot remove", opened.Error);
    }
    THandleGuard guard(opened.Handle);
    DWORD error = 0;
    if (!DeleteOpened(opened.Handle, error))
        Fail(PathOf(name), "cannot remove", error);
}

void TDirectory::RemoveTree(const std::string& name) const
{
    // Depth first with an explicit stack of open folders. Every entry is opened as itself:
    // a link or junction is removed, never followed.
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
            stack.pop_back();
            continue;
        }
        std::string entry = std::move(top.Names.back());
        top.Names.pop_back();
        const HANDLE dir = AsHandle(top.Dir.FHandle);
        TOpened opened = OpenIn(dir, entry, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
        if (opened.Handle == INVALID_HANDLE_VALUE) {
            if (IsMissing(opened.Error))
                continue;
            Fail(top.Dir.PathOf(entry), "cannot remove", opened.Error);
        }
        THandleGuard guard(opened.Handle);
        const TEntryInfo info = EntryOf(InfoOf(opened.Handle, top.Dir.PathOf(entry)));
        DWORD error = 0;
        if (DeleteOpened(opened.Handle, error))
            continue;
        if (!info.IsDirectory || error != ERROR_DIR_NOT_EMPTY)
            Fail(top.Dir.PathOf(entry), "cannot remove", error);
        // A folder with something in it: empty it first, then come back to it.
        top.Names.push_back(entry);
        TDirectory child = top.Dir.OpenChild(entry, false);
        std::vector<std::string> names = child.Names();
        if (names.empty())
            Fail(top.Dir.PathOf(entry), "cannot remove", error);
        stack.push_back({std::move(child), std::move(names)});
    }
    TOpened opened = OpenIn(AsHandle(FHandle), name, DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE) {
        if (IsMissing(opened.Error))
            return;
        Fail(PathOf(name), "cannot remove", opened.Error);
    }
    THandleGuard guard(opened.Handle);
    DWORD error = 0;
    if (!DeleteOpened(opened.Handle, error))
        Fail(PathOf(name), "cannot remove", error);
}

bool TDirectory::RemoveEmptyFolder(const std::string& name) const
{
    TOpened opened = OpenIn(AsHandle(FHandle), name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (opened.Handle == INVALID_HANDLE_VALUE)
        return false;
    THandleGuard guard(opened.Handle);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(opened.Handle, &info) || IsReparsePoint(info))
        return false;
    DWORD error = 0;
    return DeleteOpened(opened.Handle, error);
}

std::vector<std::string> TDirectory::Names() const
{
    std::vector<std::string> names;
    // 64 KiB: the listing comes in a few calls even for a folder of thousands.
    std::vector<LONGLONG> buffer(8192);
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(AsHandle(FHandle), kind, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES)
                break;
            Fail(FPath, "cannot list", error);
        }
        const char* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            std::string n = Utf8Of(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (n != "." && n != "..")
                names.push_back(std::move(n));
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return names;
}

bool TDirectory::TryLock() const
{
    // A folder cannot be locked on Windows, but its sharing can: a second handle to this
    // folder that may add files and lets nobody else do so through a handle of theirs. A
    // second such handle, of this process or another, is refused while this one is open; the
    // system closes it when the process ends however it ends.
    if (FLock)
        return true;
    UNICODE_STRING none {};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &none, 0, AsHandle(FHandle), nullptr);
    IO_STATUS_BLOCK io {};
    HANDLE h = nullptr;
    NTSTATUS status = ::NtCreateFile(&h, FILE_ADD_FILE | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                     nullptr, 0);
    if (status < 0)
        return false;
    FLock = TOwnedHandle(AsOsHandle(h), FPath);
    return true;
}

uint64_t TDirectory::FreeSpace() const
{
    // The free space is asked of a folder by name: the name this handle has now.
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(AsHandle(FHandle), name.data(), static_cast<DWORD>(name.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            Fail(FPath, "cannot read the free space", ::GetLastError());
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(length + 1);
    }
    if (name.empty() || name.back() != L'\\')
        name += L'\\';
    ULARGE_INTEGER available {};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        Fail(FPath, "cannot read the free space", ::GetLastError());
    return available.QuadPart;
}
