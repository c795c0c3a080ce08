#pragma once
// File streams and the few file-system services the engine needs. Every failure raises
// EFileError, whose text names the file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A file or folder of the system as the engine holds it: a file descriptor on POSIX systems,
// a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there) is none.
using TOsHandle = intptr_t;
constexpr TOsHandle NoOsHandle = -1;

class EFileError : public std::runtime_error {
public:
    // code: an errno value (on Windows too, translated from the system's error), 0 when none
    // applies.
    EFileError(const std::string& fileName, const std::string& reason, int code = 0);
    const std::string& FileName() const { return FFileName; }
    int Code() const { return FCode; }

private:
    std::string FFileName;
    int FCode = 0;
};

enum class TFileMode {
    Create,        // create, or empty an existing file
    CreatePrivate, // the same, readable and writable by the owner only, also when it existed
    OpenRead,      // existing file, read only
    OpenReadWrite, // existing file, read and write, not truncated
    OpenOrCreatePrivate, // an existing file kept as it is, or a new one; read and write, the
                         // owner's alone in either case
};

class TFileStream {
public:
    TFileStream(const std::string& fileName, TFileMode mode);
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream(); // closes quietly; call Close to learn about a failed close

    void Write(const void* data, size_t count);
    // All count bytes at the position, or none of them: when they cannot all be written (a
    // full disk), the file is cut back to where they were to begin and EFileError raised.
    void WriteWhole(const void* data, size_t count);
    void Seek(int64_t position);
    int64_t Position() const;
    int64_t Size() const;
    // Cuts (or extends) the file to length bytes; writing goes on there.
    void Truncate(int64_t length);
    // Takes an exclusive lock on the file without waiting: false when another stream, of this
    // process or another, holds it. Held until the stream is closed, and released by the
    // system when the process ends however it ends. It keeps out only those who ask for it.
    bool TryLock();
    void Close();
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    TOsHandle FHandle = NoOsHandle;
};

bool FileExists(const std::string& fileName);
// 0 when the file is missing or empty; raises EFileError when it exists but cannot be opened.
int64_t FileSizeOf(const std::string& fileName);
bool DirectoryExists(const std::string& dirName);
// Why a directory cannot be written into, in the system's words; empty when it can.
std::string DirectoryWriteError(const std::string& dirName);

// A look at a file before it is handed to a reader that says less about failures.
struct TFileProbe {
    bool Missing = false; // no such file
    std::string Error;    // why it cannot be read, in the system's words; empty when it can
    uint64_t Size = 0;
    uint32_t FirstWord = 0; // its first four bytes as they lie in memory; 0 when shorter
};
TFileProbe ProbeFile(const std::string& fileName);
// Creates one directory whose parent exists; false with the errno value in code when it
// cannot (an existing directory is no success).
bool MakeDirectory(const std::string& dirName, int& code);
// Creates every missing directory of the chain, from the first missing one down; an empty
// name does nothing. Returns the directories it created, the outermost first.
std::vector<std::string> ForceDirectories(const std::string& dirName);
// The directory part of a path: everything before its last separator ("" when none).
std::string ExtractFileDir(const std::string& path);
// How many bytes at the start of path name the root it starts from: "/" (1) on POSIX
// systems; on Windows also "C:\\" (3) and "\\\\server\\share\\"; 0 for a relative path.
size_t PathRootLength(const std::string& path);

// The separator of relative and final paths on this platform, and every byte that separates
// components in a path a person gives (Windows takes "/" as well as "\\").
#ifdef _WIN32
constexpr char PathDelim = '\\';
constexpr const char* PathSeparators = "\\/";
#else
constexpr char PathDelim = '/';
constexpr const char* PathSeparators = "/";
#endif
