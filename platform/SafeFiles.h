#pragma once
// Folders and files opened relative to an open folder, one name at a time and never through
// a symbolic link (on Windows: never through a reparse point), for writing what the network
// names; and the calls that move or copy a finished file into place. Every failure raises
// EFileError naming the path and the reason, with an errno value as its code on every system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileStream.h"

// What a name in a folder stands for, the name itself looked at (a link is not followed).
struct TEntryInfo {
    bool Exists = false;
    bool IsLink = false;
    bool IsDirectory = false;
    bool IsRegular = false;
    int64_t Size = 0;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    uint64_t Links = 0; // names the file has (hard links), this one included
    // When its bytes or its status last changed, in the system's units: a file written to
    // since it was looked at shows another time.
    int64_t ChangeTime = 0;
};

// The identity of a file: the same file under any name. Zero when there is no such file.
struct TFileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TFileId&) const = default;
};
TFileId FileIdOf(const std::string& fileName);

// The one owner of a system handle, closed with the object; the path names it in error
// texts. Files and folders below build on it.
class TOwnedHandle {
public:
    TOwnedHandle() = default;
    TOwnedHandle(TOsHandle handle, std::string path);
    TOwnedHandle(TOwnedHandle&& other) noexcept;
    TOwnedHandle& operator=(TOwnedHandle&& other) noexcept;
    TOwnedHandle(const TOwnedHandle&) = delete;
    TOwnedHandle& operator=(const TOwnedHandle&) = delete;
    ~TOwnedHandle();

    explicit operator bool() const { return FHandle != NoOsHandle; }

protected:
    TOsHandle FHandle = NoOsHandle;
    std::string FPath;
};

// An open file, closed with the object. Path names it in error texts.
class TFileHandle : public TOwnedHandle {
public:
    TFileHandle() = default;
    TFileHandle(TOsHandle handle, std::string path) : TOwnedHandle(handle, std::move(path)) {}

    const std::string& Path() const { return FPath; }

    // Writes all count bytes at the end of what was written so far.
    void Write(const void* data, size_t count);
    void Truncate(int64_t length);
    // Writes go on at the file's end.
    void SeekEnd();
    int64_t Size() const;
    // Reads up to count bytes at offset; returns how many were read (0 at the end).
    size_t ReadAt(void* data, size_t count, int64_t offset) const;
    // Copies length bytes of this file, from sourceOffset on, into target at targetOffset, in
    // the kernel where it can (copy_file_range), through a small buffer where it cannot.
    // Neither file's position for Write moves.
    void CopyInto(TFileHandle& target, int64_t targetOffset, int64_t length, int64_t sourceOffset = 0) const;
    void Close();
};

// An open folder. Names given to it are single components: they never hold a separator.
class TDirectory : public TOwnedHandle {
public:
    TDirectory() = default;

    // The folder a person chose: links on its way are followed, for the choice is theirs;
    // missing folders of the chain are created when create is set. "" is the current folder.
    static TDirectory OpenFolder(const std::string& path, bool create);

    const std::string& Path() const { return FPath; }
    // Path and name joined, for texts.
    std::string PathOf(const std::string& name) const;

    // A folder inside this one, never a link; created (mode 0777 less the umask) when
    // missing and create is set.
    TDirectory OpenChild(const std::string& name, bool create) const;
    // A new folder inside this one whose name begins with prefix and names this process;
    // returns it open, its name in name.
    TDirectory CreateUniqueChild(const std::string& prefix, std::string& name) const;
    TEntryInfo Look(const std::string& name) const;
    // A new file that did not exist (mode 0666 less the umask), open for reading and writing.
    // (Not "CreateFile": windows.h, which libpcap's header brings in on Windows, renames that.)
    TFileHandle CreateNewFile(const std::string& name) const;
    // An existing regular file, never through a link, open for reading and writing.
    TFileHandle OpenFile(const std::string& name) const;
    // Renames name to toName in folder to, replacing what is there unless replace is false:
    // then a taken toName raises EFileError with Code() EEXIST and nothing moves, decided in
    // one step with no moment in which another file could slip in. Raises EFileError with
    // Code() EXDEV when the two lie on different file systems.
    void MoveTo(const std::string& name, const TDirectory& to, const std::string& toName, bool replace = true) const;
    // Swaps name and toName in folder to in one step: each then names the file the other did.
    // Raises EFileError with Code() ENOSYS where the system or file system cannot (Windows has
    // no such call), EXDEV when the two lie on different file systems.
    void Exchange(const std::string& name, const TDirectory& to, const std::string& toName) const;
    // Removes a file; a missing one is not an error.
    void Remove(const std::string& name) const;
    // Removes a folder inside this one with everything in it, links removed, not followed.
    void RemoveTree(const std::string& name) const;
    // Removes an empty folder inside this one; false when it is not empty or cannot go.
    bool RemoveEmptyFolder(const std::string& name) const;
    std::vector<std::string> Names() const;
    // Takes the exclusive lock of this folder without waiting; held until it is closed, and
    // released by the system when the process ends however it ends.
    bool TryLock() const;
    // Bytes this user may still write on the file system this folder lies on (room kept for
    // the system's own use does not count).
    uint64_t FreeSpace() const;

private:
    TDirectory(TOsHandle handle, std::string path) : TOwnedHandle(handle, std::move(path)) {}
    // Where folders cannot be locked themselves (Windows), the lock is a file inside the
    // folder that this handle holds.
    mutable TOwnedHandle FLock;
};
