#include "platform/FileStream.h"

#include <cerrno>
#include <cstring>

#include "platform/windows/WinSystem.h"

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD AttributesOf(const std::string& name)
{
    return ::GetFileAttributesW(WideOf(name).c_str());
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : FFileName(fileName)
{
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
    case TFileMode::Create:
    case TFileMode::CreatePrivate: disposition = CREATE_ALWAYS; break;
    case TFileMode::OpenRead: access = GENERIC_READ; break;
    case TFileMode::OpenReadWrite: break;
    case TFileMode::OpenOrCreatePrivate: disposition = OPEN_ALWAYS; break;
    }
    // A file's access on Windows follows its folder's; a file that only its owner may read
    // lives in a folder of the owner's, which is where the program's own files go.
    HANDLE h = ::CreateFileW(WideOf(fileName).c_str(), access, ShareAll, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const bool creates = disposition != OPEN_EXISTING;
        FailWith(fileName, creates ? "cannot create" : "cannot open", ::GetLastError());
    }
    FHandle = AsOsHandle(h);
}

TFileStream::~TFileStream()
{
    if (FHandle != NoOsHandle)
        ::CloseHandle(AsHandle(FHandle));
}

void TFileStream::Write(const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        DWORD piece = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!::WriteFile(AsHandle(FHandle), p, piece, &written, nullptr))
            FailWith(FFileName, "cannot write", ::GetLastError());
        p += written;
        count -= written;
    }
}

void TFileStream::Seek(int64_t position)
{
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!::SetFilePointerEx(AsHandle(FHandle), to, nullptr, FILE_BEGIN))
        FailWith(FFileName, "cannot set position", ::GetLastError());
}

int64_t TFileStream::Position() const
{
    LARGE_INTEGER none {};
    LARGE_INTEGER at;
    if (!::SetFilePointerEx(AsHandle(FHandle), none, &at, FILE_CURRENT))
        FailWith(FFileName, "cannot read position", ::GetLastError());
    return at.QuadPart;
}

void TFileStream::Truncate(int64_t length)
{
    Seek(length);
    if (!::SetEndOfFile(AsHandle(FHandle)))
        FailWith(FFileName, "cannot set size", ::GetLastError());
}

bool TFileStream::TryLock()
{
    // Locks on Windows keep out every reader and writer of the bytes they cover, so the lock
    // covers one byte far past anything the file will hold: the file itself stays readable.
    OVERLAPPED at {};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    if (::LockFileEx(AsHandle(FHandle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return false;
    FailWith(FFileName, "cannot lock", error);
}

int64_t TFileStream::Size() const
{
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(AsHandle(FHandle), &size))
        FailWith(FFileName, "cannot read size", ::GetLastError());
    return size.QuadPart;
}

void TFileStream::Close()
{
    if (FHandle == NoOsHandle)
        return;
    HANDLE h = AsHandle(FHandle);
    FHandle = NoOsHandle;
    if (!::CloseHandle(h))
        FailWith(FFileName, "cannot close", ::GetLastError());
}

bool FileExists(const std::string& fileName)
{
    const DWORD a = AttributesOf(fileName);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& dirName)
{
    const DWORD a = AttributesOf(dirName);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string DirectoryWriteError(const std::string& dirName)
{
    // Windows tells whether a folder takes new files only by trying: a file that goes when
    // it is closed.
    std::wstring probe = WideOf(dirName.empty() ? "." : dirName) + L"\\.kestrup-write-test-" +
                         std::to_wstring(::GetCurrentProcessId());
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ErrorText(::GetLastError());
    ::CloseHandle(h);
    return {};
}

TFileProbe ProbeFile(const std::string& fileName)
{
    TFileProbe probe;
    HANDLE h = ::CreateFileW(WideOf(fileName).c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        probe.Missing = ErrnoOf(error) == ENOENT;
        probe.Error = ErrorText(error);
        return probe;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    ::GetFileInformationByHandle(h, &info);
    probe.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    DWORD got = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        probe.Error = std::strerror(EISDIR);
    else if (!::ReadFile(h, &probe.FirstWord, sizeof probe.FirstWord, &got, nullptr))
        probe.Error = ErrorText(::GetLastError());
    if (got < sizeof probe.FirstWord)
        probe.FirstWord = 0;
    ::CloseHandle(h);
    return probe;
}

bool MakeDirectory(const std::string& dirName, int& code)
{
    if (::CreateDirectoryW(WideOf(dirName).c_str(), nullptr))
        return true;
    code = ErrnoOf(::GetLastError());
    return false;
}
