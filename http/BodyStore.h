#pragma once
// Response bodies on disk while they arrive. Each body is written to a part file in a folder
// of part files inside the output folder, and moved into place under its final name only
// when it is whole, so a file never appears half-written and nothing of a body is held in
// memory beyond a connection's small write buffer. Files and folders below the output
// folder are opened one name at a time, never through a symbolic link.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "http/ContentDecoder.h"
#include "http/HttpEvents.h"
#include "http/Methods.h"
#include "http/SavePath.h"
#include "platform/SafeFiles.h"

// The folder of part files inside an output folder: hidden, and named so that a person sees
// what it is. Each run keeps its part files in a locked folder of its own inside it; a
// folder that nobody holds locked is what a killed run left, removed at the next start.
constexpr const char* PartFolderName = ".kestrup-parts";
// Appended to the name of a download whose connection ended before its body did, when its
// bytes are kept: never the name of a whole file.
constexpr const char* IncompleteSuffix = ".incomplete";

class TBodyStore;

// One body on disk while it arrives. The file goes with the object unless it was moved
// into place.
class TPartFile {
public:
    TPartFile(const TPartFile&) = delete;
    TPartFile& operator=(const TPartFile&) = delete;
    ~TPartFile();

    // Body bytes taken so far, whether or not they reached the disk.
    uint64_t Length() const { return FLength; }
    // Why the body is not whole on disk (it could not be created or written); empty when it is.
    const std::string& Error() const { return FError; }
    void Append(const uint8_t* data, uint64_t len);
    // Keeps the first length bytes (a resumed download goes on from there).
    void Cut(uint64_t length);

private:
    friend class TBodyStore;
    explicit TPartFile(TBodyStore& store);
    // The open file; a part closed to keep the run's open files few is opened again.
    TFileHandle& File();
    void CloseFile();
    void Failed(const std::string& reason);
    // The digest of what the file holds, taken again from the file.
    void DigestAgain();

    TBodyStore& FStore;
    const TDirectory* FFolder = nullptr; // the run's folder of part files
    std::string FName;
    TFileHandle FFile;
    uint64_t FLength = 0;
    std::string FError;
    std::unique_ptr<TBodyDigest> FDigest;
    bool FListed = false; // among the store's open parts, at FOpenAt
    std::list<TPartFile*>::iterator FOpenAt;
};

class TBodyStore {
public:
    // Events: the output folder, digests and every report; it outlives the store.
    explicit TBodyStore(THttpReports& events);
    TBodyStore(const TBodyStore&) = delete;
    TBodyStore& operator=(const TBodyStore&) = delete;
    // Removes the run's part files and their folder (Finish reports waiting parts first).
    ~TBodyStore();

    // Opens the part folder of the current output folder now, when that folder exists,
    // removing what killed runs left there. Done on the first body otherwise. Raises
    // EFileError.
    void Open();
    std::unique_ptr<TPartFile> NewPart();

    // Saves a whole body under finalPath and reports it (OnFileSaved, and OnError with
    // "Cannot create " and the path when it cannot be written). rangePart: a 206 body whose
    // place in the file is offset, -1 when not known. A range part that starts beyond the
    // end of its file waits until the file reaches its start, and is reported then.
    void Save(std::unique_ptr<TPartFile> part, TSavedFile saved, bool rangePart, int64_t offset);
    // A 206 body in multipart/byteranges form: split at its boundary, each part placed like
    // a range part of its own by its Content-Range. A body that cannot be split is kept whole
    // beside the file (see ApartName).
    void SaveByteRanges(std::unique_ptr<TPartFile> part, TSavedFile saved, const std::string& boundary);
    // The run ends: range parts still waiting are saved beside their file, under a name
    // that says their range, and reported as never placed; the shadows of joined files go.
    void Finish();

    // A file of the program's own (raw log, index, settings) that no download may replace.
    void Protect(const std::string& fileName);

    // Bodies of downloads that end incomplete are kept under their name with
    // IncompleteSuffix; otherwise they are removed with their part files. Kept bytes never
    // replace a file, and no body replaces them: a taken name gets the next free number.
    bool KeepIncomplete = false;
    // No body replaces a file, whether this run wrote it or it was there before: a whole
    // body whose name is taken gets the next free number ("-2", "-3", ... before the
    // extension), and a range part goes into the file of its URL's latest body.
    bool NoReplace = false;
    // The requests whose responses are saved; GET only unless the front end says otherwise.
    TMethodList Methods;
    // A body that came with a Content-Encoding is also saved decoded, at most
    // DecodedBytesCap bytes of it and MaxDecodeRatio times the body, never taking the room
    // the body needs on the disk (past that the copy is given up and reported).
    bool Decode = false;
    uint64_t DecodedBytesCap = DefaultDecodedBytesCap;

    // Write buffers of connections: one of BufferBytes is granted while the run's buffers
    // stay within the budget; without one, body bytes go straight to the file.
    static constexpr uint64_t BufferBytes = 256 * 1024;
    static constexpr uint64_t BufferBudget = 32 * 1024 * 1024;
    bool GrantBuffer();
    void ReturnBuffer();

    // Range parts that wait are bounded per run and per connection: past either, the
    // oldest is given up and reported.
    static constexpr size_t MaxWaitingParts = 256;
    static constexpr size_t MaxWaitingPartsPerConnection = 32;
    // Part files kept open at once; the least recently written beyond this is closed and
    // opened again when its connection writes, so thousands of bodies need no more files.
    static constexpr size_t MaxOpenParts = 256;
    // Parts of one multipart/byteranges body that are split out; a body of more is kept whole.
    static constexpr size_t MaxByteRanges = 1024;
    std::atomic<uint64_t> UnplacedRangeParts{0};
    // Files (bodies and decoded copies) that took the place of a file of the same name:
    // only when NoReplace is off.
    std::atomic<uint64_t> FilesReplaced{0};

private:
    friend class TPartFile;
    struct TRunFolder {
        std::string Folder;  // the output folder as the front end gave it
        TDirectory Parts;    // its folder of part files
        TDirectory Run;      // this run's folder inside that, locked
        std::string RunName;
    };
    struct TTarget {
        TDirectory Dir;
        std::string Leaf;
        std::string Path; // for texts
    };
    struct TWaitingPart {
        std::unique_ptr<TPartFile> Part;
        TSavedFile Saved;
        int64_t Offset;
    };

    enum class TPlaceResult {
        Done,   // placed, or refused for a reason that is no write failure (saved.Error)
        Failed, // could not be written: "Cannot create "
        Waits,  // a range part beyond the end of its file
        Taken,  // a file took the name while it was placed (never replaced)
    };

    TRunFolder& FolderFor(const std::string& folder);
    // Removes the run folders in parts that no run holds locked.
    static void RemoveStaleRunFolders(const TDirectory& parts);
    // Opens (creating) the folders of finalPath below the output folder, never through a link.
    TTarget Resolve(const std::string& finalPath);
    // named: saved.FinalPath was chosen by an earlier Place (a range part that waited) and
    // is kept as it is.
    TPlaceResult Place(TPartFile& part, TSavedFile& saved, bool rangePart, int64_t offset, bool named = false);
    // Whether saved must not replace what has target's name (NoReplace, kept bytes, a name
    // given to kept bytes).
    bool KeepsNames(const TTarget& target, const TSavedFile& saved) const;
    // target renamed to the name of number n of its base leaf: 1 is the leaf itself.
    void NumberTarget(TTarget& target, const std::string& baseLeaf, uint32_t n) const;
    TPlaceResult PlaceAt(TPartFile& part, TSavedFile& saved, const TTarget& target, bool rangePart, int64_t offset,
                         bool replace);
    // False when replace is not set and target's name is taken: nothing moved then.
    bool MoveIntoPlace(TPartFile& part, const TTarget& target, bool replace);
    // Joins the part to the existing file at offset (entry: the file as it lies under its
    // name). The file under its name is never written into: the joined file is made whole
    // among the run's part files and takes the name in one step once every byte of it is
    // written, so that a run killed at any moment leaves the old file or the joined one
    // under the name, never a mix, and the index never names more than the file holds. A
    // failure leaves the file as it was. (Not synced to the disk first: a sync would hold
    // the capture up for as long as the disk takes to write the whole file.)
    void JoinInto(TPartFile& part, const TTarget& target, const TEntryInfo& entry, int64_t offset);
    // The first length bytes of file with part's bytes at offset, in a new part file of the run.
    std::unique_ptr<TPartFile> JoinedCopy(const TFileHandle& file, int64_t length, TPartFile& part, int64_t offset);
    // Swaps the joined file with the one under target's name and makes the old one, now
    // among the part files, the same as the joined one by writing the part into it too: it
    // is kept as the file's shadow (unless it has a name elsewhere), and joined is taken.
    // False when the system cannot swap the two; nothing moved then, and joined is kept.
    bool SwapIntoPlace(std::unique_ptr<TPartFile>& joined, TPartFile& part, const TTarget& target, int64_t offset);
    // The shadow of the file that entry describes, taken from the shadows; nullptr when it
    // has none, or when the file under the name is no longer the one the shadow copies.
    std::unique_ptr<TPartFile> TakeShadow(const TTarget& target, const TEntryInfo& entry);
    // Writes part's bytes into copy (a joined file or a shadow) at offset; copy's length
    // grows to their end.
    static void WritePart(TPartFile& copy, TPartFile& part, int64_t offset);
    void Report(TSavedFile& saved, TPartFile& part, bool cannotCreate);
    // The decoded copy of a whole body, in a part file of its own; nullptr, with
    // saved.DecodeError set, when the body does not decode, passes a limit or the disk
    // runs short.
    std::unique_ptr<TPartFile> DecodeCopy(TPartFile& part, TSavedFile& saved);
    // Moves the decoded copy to saved.DecodedPath like any saved file.
    void PlaceDecoded(TPartFile& decoded, TSavedFile& saved);
    // Range parts of finalPath that now fit are written, in turn.
    void PlaceWaiting(const std::string& finalPath);
    // A range part that never found its place is saved beside its file.
    void GiveUp(TWaitingPart& waiting);
    // Moves a body that has no place in its file beside it as name.part-WHAT; reported at
    // level 1 with why, and in OnFileSaved with its offset.
    void SaveApart(TPartFile& part, TSavedFile& saved, const std::string& what, const std::string& why);
    struct TByteRange {
        int64_t At;     // where its data lies in the multipart body
        int64_t Length;
        int64_t Start;  // where it lies in the file
    };
    // The parts of a multipart/byteranges body; empty when it cannot be split.
    std::vector<TByteRange> SplitByteRanges(TPartFile& part, const std::string& boundary);
    // Where the delimiter lines of part begin; empty when there are too many to split or
    // the file reads short.
    std::vector<int64_t> DelimitersOf(TPartFile& part, const std::string& delimiter);
    // The part whose delimiter ends at from and whose data ends at the line end before the
    // next delimiter, at to; false when it cannot be placed (too short, no header block, no
    // Content-Range start). head: a buffer of 8192 bytes, kept by the caller for every part.
    bool ByteRangeBetween(TPartFile& part, int64_t from, int64_t to, std::vector<uint8_t>& head, TByteRange& range);
    // The last delimiter, ending at after, is followed by "--".
    bool ClosesBody(TPartFile& part, int64_t after);
    // Copies Length bytes from At of part into a new part file.
    std::unique_ptr<TPartFile> CopyOut(TPartFile& part, int64_t At, int64_t Length);
    bool IsProtected(const TEntryInfo& entry) const;

    void Opened(TPartFile& part);
    void Touched(TPartFile& part);
    void Forget(TPartFile& part);

    // A copy of a file that this run joined a range part to, among its part files with the
    // same bytes: the next part of the file is written into it and swapped with the file,
    // then written into the file it replaced, which becomes the shadow in turn; without one,
    // each part would copy the whole file again.
    struct TShadow {
        std::string Path; // the file's path
        TEntryInfo Named; // the file under that name, which the shadow copies, as it was left
        std::unique_ptr<TPartFile> Part;
    };
    // Shadows kept at once; each takes the room of its file again until the run ends
    // (Finish) or eight other files were joined since.
    static constexpr size_t MaxShadows = 8;

    THttpReports& FEvents;
    std::list<TPartFile*> FOpen; // open part files, most recently written first
    std::list<TRunFolder> FFolders; // a part keeps a pointer to its run's folder
    uint64_t FPartCounter = 0;
    uint64_t FBuffered = 0;
    std::deque<TWaitingPart> FWaiting;
    std::vector<TFileId> FProtected;
    TNameTable FNames;
    std::list<TShadow> FShadows; // the most recently joined first
    bool FCannotSwap = false;    // the system has refused a swap: joins copy the file
};
