#include "http/BodyStore.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "http/ContentRange.h"
#include "http/HeaderText.h"
#include "http/SavePath.h"

namespace {

constexpr const char* RunFolderPrefix = "run-";
// Made (and removed) in a run folder once it is locked: proof that the folder was still there.
constexpr const char* RunMarkerName = "held";

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(PathSeparators, start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

// ---------------------------------------------------------------------------------------

TPartFile::TPartFile(TBodyStore& store) : FStore(store)
{
}

TPartFile::~TPartFile()
{
    FStore.Forget(*this);
    FFile = TFileHandle();
    if (FFolder && !FName.empty()) {
        try {
            FFolder->Remove(FName);
        } catch (const EFileError&) {
            // The run's folder goes at its end, and a later start removes what stays.
        }
    }
}

void TPartFile::Append(const uint8_t* data, uint64_t len)
{
    FLength += len;
    if (!FError.empty() || len == 0)
        return;
    if (FDigest)
        FDigest->Update(data, len);
    try {
        File().Write(data, static_cast<size_t>(len));
    } catch (const EFileError& e) {
        Failed(e.what());
    }
}

void TPartFile::Cut(uint64_t length)
{
    if (length >= FLength)
        return;
    FLength = length;
    if (!FError.empty())
        return;
    try {
        File().Truncate(static_cast<int64_t>(length));
        DigestAgain();
    } catch (const EFileError& e) {
        Failed(e.what());
    }
}

void TPartFile::Failed(const std::string& reason)
{
    FError = reason;
    // What was written is of no use now; its room goes back to the other downloads.
    try {
        if (FFolder && !FName.empty())
            File().Truncate(0);
    } catch (const EFileError&) {
    }
}

TFileHandle& TPartFile::File()
{
    if (FFile) {
        FStore.Touched(*this);
        return FFile;
    }
    if (!FFolder || FName.empty())
        throw EFileError(FName, "no part file", EBADF);
    FFile = FFolder->OpenFile(FName);
    FFile.SeekEnd();
    FStore.Opened(*this);
    return FFile;
}

void TPartFile::CloseFile()
{
    FStore.Forget(*this);
    FFile.Close();
}

void TPartFile::DigestAgain()
{
    if (!FDigest)
        return;
    FDigest = FStore.FEvents.DoNewBodyDigest();
    if (!FDigest)
        return;
    std::vector<uint8_t> buffer(65536);
    for (uint64_t at = 0; at < FLength;) {
        size_t got = File().ReadAt(buffer.data(), buffer.size(), static_cast<int64_t>(at));
        if (got == 0)
            throw EFileError(FFile.Path(), "cannot read: shorter than written", EIO);
        FDigest->Update(buffer.data(), got);
        at += got;
    }
}

// ---------------------------------------------------------------------------------------

TBodyStore::TBodyStore(THttpReports& events) : FEvents(events)
{
}

TBodyStore::~TBodyStore()
{
    FWaiting.clear();
    FShadows.clear();
    for (TRunFolder& folder : FFolders) {
        try {
            folder.Parts.RemoveTree(folder.RunName);
            folder.Run = TDirectory();
            // Other runs may still use it; then it stays.
            TDirectory::OpenFolder(folder.Folder, false).RemoveEmptyFolder(PartFolderName);
        } catch (const EFileError&) {
        }
    }
}

void TBodyStore::Open()
{
    // A folder that does not exist yet holds nothing stale; it is made for the first body.
    const std::string folder = FEvents.DoOutputFolder();
    if (DirectoryExists(folder.empty() ? "." : folder))
        FolderFor(folder);
}

void TBodyStore::RemoveStaleRunFolders(const TDirectory& parts)
{
    // A run folder that nobody holds locked was left by a run that was killed.
    for (const std::string& name : parts.Names()) {
        if (name.rfind(RunFolderPrefix, 0) != 0)
            continue;
        try {
            TDirectory stale = parts.OpenChild(name, false);
            if (stale.TryLock())
                parts.RemoveTree(name);
        } catch (const EFileError&) {
            // Not ours to judge (not a folder, gone meanwhile): left alone.
        }
    }
}

TBodyStore::TRunFolder& TBodyStore::FolderFor(const std::string& folder)
{
    for (TRunFolder& f : FFolders)
        if (f.Folder == folder)
            return f;
    TRunFolder f;
    f.Folder = folder;
    // Another run on the same output folder may, at the same moment, remove the folder of
    // part files (empty as its run ends) or take a run folder not yet locked for a killed
    // run's: then the folder is made again, a few times before that counts as a failure.
    for (int attempt = 1;; ++attempt) {
        try {
            f.Parts = TDirectory::OpenFolder(folder, true).OpenChild(PartFolderName, true);
            RemoveStaleRunFolders(f.Parts);
            f.Run = f.Parts.CreateUniqueChild(RunFolderPrefix, f.RunName);
            // Locked, and a file made in it, it is ours: a folder removed meanwhile takes no
            // new file.
            if (!f.Run.TryLock())
                throw EFileError(f.RunName, "taken for a killed run's", ENOENT);
            f.Run.CreateNewFile(RunMarkerName);
            f.Run.Remove(RunMarkerName);
            break;
        } catch (const EFileError& e) {
            if (e.Code() != ENOENT || attempt >= 5)
                throw;
        }
    }
    FFolders.push_back(std::move(f));
    return FFolders.back();
}

std::unique_ptr<TPartFile> TBodyStore::NewPart()
{
    std::unique_ptr<TPartFile> part(new TPartFile(*this));
    part->FDigest = FEvents.DoNewBodyDigest();
    try {
        TRunFolder& folder = FolderFor(FEvents.DoOutputFolder());
        std::string name = "body-" + std::to_string(++FPartCounter);
        part->FFile = folder.Run.CreateNewFile(name);
        part->FFolder = &folder.Run;
        part->FName = std::move(name);
        Opened(*part);
    } catch (const EFileError& e) {
        part->FError = e.what();
    }
    return part;
}

void TBodyStore::Opened(TPartFile& part)
{
    FOpen.push_front(&part);
    part.FOpenAt = FOpen.begin();
    part.FListed = true;
    while (FOpen.size() > MaxOpenParts) {
        TPartFile* idle = FOpen.back();
        FOpen.pop_back();
        idle->FListed = false;
        idle->FFile = TFileHandle();
    }
}

void TBodyStore::Touched(TPartFile& part)
{
    if (part.FListed && part.FOpenAt != FOpen.begin())
        FOpen.splice(FOpen.begin(), FOpen, part.FOpenAt);
}

void TBodyStore::Forget(TPartFile& part)
{
    if (part.FListed) {
        FOpen.erase(part.FOpenAt);
        part.FListed = false;
    }
}

bool TBodyStore::GrantBuffer()
{
    if (FBuffered + BufferBytes > BufferBudget)
        return false;
    FBuffered += BufferBytes;
    return true;
}

void TBodyStore::ReturnBuffer()
{
    FBuffered -= BufferBytes;
}

void TBodyStore::Protect(const std::string& fileName)
{
    TFileId id = FileIdOf(fileName);
    if (id.Inode != 0)
        FProtected.push_back(id);
}

bool TBodyStore::IsProtected(const TEntryInfo& entry) const
{
    for (const TFileId& id : FProtected)
        if (id.Device == entry.Device && id.Inode == entry.Inode)
            return true;
    return false;
}

TBodyStore::TTarget TBodyStore::Resolve(const std::string& finalPath)
{
    // The output folder is the person's choice and is opened as they named it; what lies
    // below it comes from the network and is opened one name at a time, never through a
    // link. A path outside the output folder is opened without links all the way.
    const std::string folder = FEvents.DoOutputFolder();
    const std::string prefix = folder.empty() || folder.back() == PathDelim ? folder : folder + PathDelim;
    std::string base;
    std::string rest = finalPath;
    if (!folder.empty() && finalPath.compare(0, prefix.size(), prefix) == 0) {
        base = folder;
        rest = finalPath.substr(prefix.size());
    } else if (size_t root = PathRootLength(finalPath)) {
        base = finalPath.substr(0, root);
        rest = finalPath.substr(root);
    }

    std::vector<std::string> names;
    for (std::string& name : SplitPath(rest)) {
        if (name == ".")
            continue;
        if (name == "..")
            throw EFileError(finalPath, "cannot create: the name leaves the folder", EINVAL);
        names.push_back(std::move(name));
    }
    if (names.empty())
        throw EFileError(finalPath, "cannot create: no file name", EINVAL);
    if (names.front() == PartFolderName)
        throw EFileError(finalPath, "cannot create: the folder of part files is not a download's", EINVAL);
    names = FitToSystem(std::move(names), base.size());

    TTarget target;
    target.Dir = TDirectory::OpenFolder(base, true);
    for (size_t i = 0; i + 1 < names.size(); ++i)
        target.Dir = target.Dir.OpenChild(names[i], true);
    target.Leaf = names.back();
    target.Path = target.Dir.PathOf(target.Leaf);
    return target;
}

void TBodyStore::Save(std::unique_ptr<TPartFile> part, TSavedFile saved, bool rangePart, int64_t offset)
{
    saved.Len = part->Length();
    // Decoded before the body moves into place: its part file is still open for reading.
    std::unique_ptr<TPartFile> decoded;
    if (!rangePart && !saved.DecodedPath.empty())
        decoded = DecodeCopy(*part, saved);
    TPlaceResult result = Place(*part, saved, rangePart, offset);
    if (decoded) {
        if (result == TPlaceResult::Done && saved.Error.empty())
            PlaceDecoded(*decoded, saved);
        else
            saved.DecodedPath.clear();
    }
    if (result == TPlaceResult::Waits) {
        const TEndpoints ends = saved.Endpoints;
        auto sameConnection = [&ends](const TWaitingPart& w) {
            const TEndpoints& e = w.Saved.Endpoints;
            return e.ClientIP == ends.ClientIP && e.ClientPort == ends.ClientPort && e.ServerIP == ends.ServerIP &&
                   e.ServerPort == ends.ServerPort;
        };
        FWaiting.push_back({std::move(part), std::move(saved), offset});
        auto oldest = FWaiting.end();
        if (static_cast<size_t>(std::count_if(FWaiting.begin(), FWaiting.end(), sameConnection)) >
            MaxWaitingPartsPerConnection)
            oldest = std::find_if(FWaiting.begin(), FWaiting.end(), sameConnection);
        else if (FWaiting.size() > MaxWaitingParts)
            oldest = FWaiting.begin();
        if (oldest != FWaiting.end()) {
            TWaitingPart given = std::move(*oldest);
            FWaiting.erase(oldest);
            GiveUp(given);
        }
        return;
    }
    Report(saved, *part, result == TPlaceResult::Failed);
    if (result == TPlaceResult::Done && saved.Error.empty())
        PlaceWaiting(saved.FinalPath);
}

TBodyStore::TPlaceResult TBodyStore::Place(TPartFile& part, TSavedFile& saved, bool rangePart, int64_t offset,
                                           bool named)
{
    try {
        if (!part.FError.empty())
            throw EFileError(saved.FinalPath, part.FError);
        TTarget target = Resolve(saved.FinalPath);
        saved.FinalPath = target.Path;
        if (named || !KeepsNames(target, saved))
            return PlaceAt(part, saved, target, rangePart, offset, !NoReplace);

        // The URL names the file that its range parts join; the name proposed counts too, so
        // that an unfinished download or a coded copy of a URL is a file apart.
        const std::string baseLeaf = target.Leaf;
        const std::string basePath = target.Path;
        const TNameKey url = NameKeyOf({saved.Host, saved.Method, saved.Path, basePath});
        uint32_t n = rangePart ? FNames.NumberOf(url) : 0;
        for (;;) {
            if (n == 0) {
                n = FNames.Give(
                    basePath,
                    [&](uint32_t k) {
                        NumberTarget(target, baseLeaf, k);
                        return target.Path;
                    },
                    [&](uint32_t k) {
                        NumberTarget(target, baseLeaf, k);
                        return target.Dir.Look(target.Leaf).Exists;
                    });
                FNames.SetNumber(url, n);
            }
            NumberTarget(target, baseLeaf, n);
            saved.FinalPath = target.Path;
            TPlaceResult result = PlaceAt(part, saved, target, rangePart, offset, false);
            if (result != TPlaceResult::Taken)
                return result;
            n = 0; // a file took the name meanwhile: the next free one
        }
    } catch (const EFileError& e) {
        saved.Error = e.what();
        return TPlaceResult::Failed;
    }
}

bool TBodyStore::KeepsNames(const TTarget& target, const TSavedFile& saved) const
{
    return NoReplace || !saved.Incomplete.empty() || (!FNames.Empty() && FNames.Given(target.Path));
}

void TBodyStore::NumberTarget(TTarget& target, const std::string& baseLeaf, uint32_t n) const
{
    target.Leaf = n == 1 ? baseLeaf : NumberedFileName(baseLeaf, static_cast<int>(n));
    if (target.Leaf.size() > MaxNameBytes)
        target.Leaf = ShortenedName(target.Leaf, target.Leaf, MaxNameBytes);
    target.Path = target.Dir.PathOf(target.Leaf);
}

TBodyStore::TPlaceResult TBodyStore::PlaceAt(TPartFile& part, TSavedFile& saved, const TTarget& target,
                                             bool rangePart, int64_t offset, bool replace)
{
    try {
        // A whole body that may not replace anything is moved in one step that refuses a
        // taken name, whatever took it.
        if (!rangePart && !replace)
            return MoveIntoPlace(part, target, false) ? TPlaceResult::Done : TPlaceResult::Taken;
        const TEntryInfo entry = target.Dir.Look(target.Leaf);
        if (entry.IsLink)
            throw EFileError(target.Path, "cannot create: a symbolic link is in the way", ELOOP);
        if (entry.Exists && !entry.IsRegular)
            throw EFileError(target.Path, "cannot create: something other than a file is in the way", EEXIST);
        if (entry.Exists && IsProtected(entry))
            throw EFileError(target.Path, "cannot create: it is one of this program's own files", EPERM);

        if (!rangePart || (!entry.Exists && offset <= 0)) {
            if (!MoveIntoPlace(part, target, replace))
                return TPlaceResult::Taken;
            if (entry.Exists)
                ++FilesReplaced;
            return TPlaceResult::Done;
        }
        if (offset < 0) {
            // Where this part belongs is unknown: it is neither written at a guessed offset
            // nor put in place of the file already there.
            saved.Error = "range start unknown: the existing file is left as it was";
            return TPlaceResult::Done;
        }
        if (!entry.Exists || entry.Size < offset)
            return TPlaceResult::Waits; // the bytes before its start are not there yet
        JoinInto(part, target, entry, offset);
        saved.Offset = offset;
        return TPlaceResult::Done;
    } catch (const EFileError& e) {
        saved.Error = e.what();
        return TPlaceResult::Failed;
    }
}

bool TBodyStore::MoveIntoPlace(TPartFile& part, const TTarget& target, bool replace)
{
    try {
        part.FFolder->MoveTo(part.FName, target.Dir, target.Leaf, replace);
    } catch (const EFileError& e) {
        if (!replace && e.Code() == EEXIST)
            return false;
        if (e.Code() != EXDEV)
            throw;
        // The output folder changed during the run to another file system: the part is
        // copied beside its target under a name of its own, then renamed into place.
        std::string temp;
        TFileHandle copy;
        while (!copy) {
            temp = std::string(PartFolderName) + "-" + std::to_string(++FPartCounter) + ".tmp";
            if (target.Dir.Look(temp).Exists)
                continue;
            copy = target.Dir.CreateNewFile(temp);
        }
        try {
            part.File().CopyInto(copy, 0, static_cast<int64_t>(part.FLength));
            copy.Close();
            target.Dir.MoveTo(temp, target.Dir, target.Leaf, replace);
        } catch (const EFileError& moved) {
            target.Dir.Remove(temp);
            if (!replace && moved.Code() == EEXIST)
                return false;
            throw;
        }
        return true;
    }
    part.FName.clear(); // it has a name of its own now
    part.CloseFile();
    return true;
}

void TBodyStore::JoinInto(TPartFile& part, const TTarget& target, const TEntryInfo& entry, int64_t offset)
{
    try {
        std::unique_ptr<TPartFile> joined = TakeShadow(target, entry);
        if (joined) {
            WritePart(*joined, part, offset);
        } else {
            TFileHandle file = target.Dir.OpenFile(target.Leaf);
            const int64_t before = file.Size();
            if (before < offset)
                throw EFileError(target.Path, "the file is shorter than the range start", EINVAL);
            // A part that holds all that the joined file would takes the place itself.
            if (offset == 0 && static_cast<int64_t>(part.FLength) >= before) {
                file.Close();
                MoveIntoPlace(part, target, true);
                return;
            }
            joined = JoinedCopy(file, before, part, offset);
        } // the file is closed here: Windows refuses to rename over a file that is open
        if (!SwapIntoPlace(joined, part, target, offset))
            MoveIntoPlace(*joined, target, true);
    } catch (const EFileError& e) {
        // The part folder's names say nothing to the reader: the file that was to be joined does.
        throw EFileError(target.Path, std::string("cannot join the range part: ") + e.what(), e.Code());
    }
}

std::unique_ptr<TPartFile> TBodyStore::JoinedCopy(const TFileHandle& file, int64_t length, TPartFile& part,
                                                  int64_t offset)
{
    std::unique_ptr<TPartFile> joined = NewPart();
    if (!joined->FError.empty())
        throw EFileError(file.Path(), joined->FError);
    joined->FDigest.reset(); // what is reported is the range part's digest
    TFileHandle& copy = joined->File();
    file.CopyInto(copy, 0, offset);
    joined->FLength = static_cast<uint64_t>(length);
    const int64_t end = offset + static_cast<int64_t>(part.FLength);
    if (end < length)
        file.CopyInto(copy, end, length - end, end); // the part lies inside the file: its tail stays
    WritePart(*joined, part, offset);
    return joined;
}

void TBodyStore::WritePart(TPartFile& copy, TPartFile& part, int64_t offset)
{
    part.File().CopyInto(copy.File(), offset, static_cast<int64_t>(part.FLength));
    copy.FLength = std::max(copy.FLength, static_cast<uint64_t>(offset) + part.FLength);
}

bool TBodyStore::SwapIntoPlace(std::unique_ptr<TPartFile>& joined, TPartFile& part, const TTarget& target,
                               int64_t offset)
{
    if (FCannotSwap)
        return false;
    try {
        joined->FFolder->Exchange(joined->FName, target.Dir, target.Leaf);
    } catch (const EFileError& e) {
        if (e.Code() != ENOSYS && e.Code() != EXDEV)
            throw;
        FCannotSwap = e.Code() == ENOSYS;
        return false;
    }
    // Its handle follows the joined file to its name; its own name holds the old file now,
    // which is written into only when no other name shows it (a hard link to a file that
    // was there before the run).
    joined->CloseFile();
    TEntryInfo named;
    try {
        named = target.Dir.Look(target.Leaf);
        if (joined->FFolder->Look(joined->FName).Links != 1)
            return true;
        joined->FLength = static_cast<uint64_t>(joined->File().Size());
        WritePart(*joined, part, offset);
    } catch (const EFileError&) {
        return true; // the file is joined; only the next join copies it again
    }
    FShadows.push_front({target.Path, named, std::move(joined)});
    if (FShadows.size() > MaxShadows)
        FShadows.pop_back();
    return true;
}

std::unique_ptr<TPartFile> TBodyStore::TakeShadow(const TTarget& target, const TEntryInfo& entry)
{
    auto it =
        std::find_if(FShadows.begin(), FShadows.end(), [&target](const TShadow& s) { return s.Path == target.Path; });
    if (it == FShadows.end())
        return nullptr;
    std::unique_ptr<TPartFile> shadow = std::move(it->Part);
    // Replaced, or written to by another program, since: the shadow no longer copies it.
    const TEntryInfo& was = it->Named;
    const bool same = was.Device == entry.Device && was.Inode == entry.Inode && was.Size == entry.Size &&
                      was.ChangeTime == entry.ChangeTime;
    FShadows.erase(it);
    return same ? std::move(shadow) : nullptr;
}

void TBodyStore::Report(TSavedFile& saved, TPartFile& part, bool cannotCreate)
{
    if (part.FDigest)
        saved.Digest = part.FDigest->Final();
    if (cannotCreate)
        FEvents.DoError("Cannot create " + saved.FinalPath);
    FEvents.DoFileSaved(saved);
}

namespace {

// How far a decoded copy grows between two looks at the free space of its disk.
constexpr uint64_t DecodeSpaceStep = 1 << 20;

} // namespace

std::unique_ptr<TPartFile> TBodyStore::DecodeCopy(TPartFile& part, TSavedFile& saved)
{
    auto fail = [&saved](const std::string& why) {
        saved.DecodeError = why;
        saved.DecodedPath.clear();
        return nullptr;
    };
    if (!part.FError.empty())
        return fail("the body could not be kept");
    std::unique_ptr<TPartFile> copy = NewPart();
    uint64_t at = 0;
    uint64_t roomUntil = 0; // the copy may grow to this length before free space is looked at again
    std::string noRoom;
    TDecodeResult result;
    try {
        auto read = [&part, &at](uint8_t* data, size_t count) {
            const uint64_t left = part.FLength - at;
            size_t got = left == 0 ? 0
                                   : part.File().ReadAt(data, static_cast<size_t>(std::min<uint64_t>(count, left)),
                                                        static_cast<int64_t>(at));
            at += got;
            return got;
        };
        auto write = [&](const uint8_t* data, size_t count) {
            if (!copy->FError.empty())
                return false;
            if (copy->FLength + count > roomUntil) {
                // The copy never takes the room that the body as it came may still need (to
                // be copied into place on another file system): it stops a step before.
                const uint64_t ahead = std::max<uint64_t>(DecodeSpaceStep, count);
                uint64_t free = 0;
                try {
                    free = copy->FFolder->FreeSpace();
                } catch (const EFileError& e) {
                    noRoom = e.what();
                    return false;
                }
                if (free < part.FLength + ahead) {
                    noRoom = "stopped before the disk is full: " + std::to_string(free) +
                             " bytes free, of which the body as it came may need " + std::to_string(part.FLength);
                    return false;
                }
                roomUntil = copy->FLength + ahead;
            }
            copy->Append(data, count);
            return copy->FError.empty();
        };
        result = DecodeContent(ContentCodingOf(saved.Encoding), read, write, DecodedBytesCap, part.FLength);
    } catch (const EFileError& e) {
        return fail(std::string("the body could not be read: ") + e.what());
    }
    if (!result.Error.empty()) {
        if (!noRoom.empty())
            return fail(noRoom);
        if (!copy->FError.empty())
            return fail(result.Error + ": " + copy->FError);
        return fail(result.Error);
    }
    saved.DecodedLen = result.Decoded;
    if (copy->FDigest)
        saved.DecodedDigest = copy->FDigest->Final();
    return copy;
}

void TBodyStore::PlaceDecoded(TPartFile& decoded, TSavedFile& saved)
{
    TSavedFile copy;
    copy.FinalPath = saved.DecodedPath;
    TPlaceResult result = Place(decoded, copy, false, 0);
    if (result != TPlaceResult::Done || !copy.Error.empty()) {
        saved.DecodeError = copy.Error;
        saved.DecodedPath.clear();
        return;
    }
    saved.DecodedPath = copy.FinalPath;
}

void TBodyStore::PlaceWaiting(const std::string& finalPath)
{
    for (bool placed = true; placed;) {
        placed = false;
        for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it) {
            if (it->Saved.FinalPath != finalPath)
                continue;
            TSavedFile saved = it->Saved;
            TPlaceResult result = Place(*it->Part, saved, true, it->Offset, true);
            if (result == TPlaceResult::Waits)
                continue;
            TWaitingPart done = std::move(*it);
            FWaiting.erase(it);
            Report(saved, *done.Part, result == TPlaceResult::Failed);
            placed = result == TPlaceResult::Done && saved.Error.empty();
            break;
        }
    }
}

void TBodyStore::GiveUp(TWaitingPart& waiting)
{
    const int64_t last = waiting.Offset + static_cast<int64_t>(waiting.Part->Length()) - 1;
    waiting.Saved.Offset = waiting.Offset;
    SaveApart(*waiting.Part, waiting.Saved, std::to_string(waiting.Offset) + "-" + std::to_string(last),
              "Range part not placed: " + waiting.Saved.FinalPath + " Offset: " + std::to_string(waiting.Offset) +
                  " Len: " + std::to_string(waiting.Part->Length()));
}

void TBodyStore::SaveApart(TPartFile& part, TSavedFile& saved, const std::string& what, const std::string& why)
{
    // Nothing captured is thrown away: the bytes stay beside the file, named so that a
    // person (or a later tool) can put them in place.
    ++UnplacedRangeParts;
    saved.KeptApart = true;
    saved.FinalPath += ".part-" + what;
    saved.Len = part.Length();
    const bool failed = Place(part, saved, false, 0) == TPlaceResult::Failed;
    FEvents.DoLog(why + ", saved as " + saved.FinalPath, LogLevelLostBody);
    Report(saved, part, failed);
}

void TBodyStore::SaveByteRanges(std::unique_ptr<TPartFile> part, TSavedFile saved, const std::string& boundary)
{
    saved.Len = part->Length();
    std::vector<TByteRange> ranges;
    if (part->FError.empty()) {
        try {
            ranges = SplitByteRanges(*part, boundary);
        } catch (const EFileError&) {
            ranges.clear();
        }
    }
    if (ranges.empty()) {
        if (!part->FError.empty()) {
            Save(std::move(part), std::move(saved), true, -1);
            return;
        }
        // Kept whole: its parts cannot be told apart.
        saved.Offset = 0;
        const std::string whole = saved.FinalPath;
        SaveApart(*part, saved, "byteranges", "Range parts not split: " + whole + " Len: " + std::to_string(saved.Len));
        return;
    }
    for (const TByteRange& range : ranges) {
        std::unique_ptr<TPartFile> piece;
        try {
            piece = CopyOut(*part, range.At, range.Length);
        } catch (const EFileError& e) {
            TSavedFile failed = saved;
            failed.Len = static_cast<uint64_t>(range.Length);
            failed.Offset = range.Start;
            failed.Error = e.what();
            FEvents.DoError("Cannot create " + failed.FinalPath);
            FEvents.DoFileSaved(failed);
            continue;
        }
        Save(std::move(piece), saved, true, range.Start);
    }
}

std::unique_ptr<TPartFile> TBodyStore::CopyOut(TPartFile& part, int64_t At, int64_t Length)
{
    std::unique_ptr<TPartFile> out = NewPart();
    std::vector<uint8_t> buffer(65536);
    for (int64_t done = 0; done < Length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(Length - done, static_cast<int64_t>(buffer.size())));
        size_t got = part.File().ReadAt(buffer.data(), want, At + done);
        if (got == 0)
            throw EFileError(part.FName, "cannot read: shorter than written", EIO);
        out->Append(buffer.data(), got);
        done += static_cast<int64_t>(got);
    }
    return out;
}

std::vector<int64_t> TBodyStore::DelimitersOf(TPartFile& part, const std::string& delimiter)
{
    // Where each delimiter line "--boundary" begins: at the body's start or after a line end.
    const int64_t length = static_cast<int64_t>(part.Length());
    std::vector<int64_t> delimiters;
    std::vector<uint8_t> block(65536 + delimiter.size());
    for (int64_t at = 0; at < length;) {
        size_t got = part.File().ReadAt(block.data(), block.size(), at);
        if (got == 0)
            return {};
        std::string_view text(reinterpret_cast<const char*>(block.data()), got);
        const size_t scan = at + static_cast<int64_t>(got) >= length ? got : got - delimiter.size() + 1;
        for (size_t found = text.find(delimiter); found != std::string_view::npos && found < scan;
             found = text.find(delimiter, found + 1)) {
            const int64_t where = at + static_cast<int64_t>(found);
            uint8_t before = 0;
            if (where > 0 && (found > 0 ? (before = block[found - 1], true)
                                        : part.File().ReadAt(&before, 1, where - 1) == 1) &&
                before != '\n')
                continue;
            if (delimiters.size() > MaxByteRanges)
                return {};
            delimiters.push_back(where);
        }
        at += static_cast<int64_t>(scan);
    }
    return delimiters;
}

bool TBodyStore::ByteRangeBetween(TPartFile& part, int64_t from, int64_t to, std::vector<uint8_t>& head,
                                  TByteRange& range)
{
    uint8_t end[2] = {0, 0};
    if (to - from < 2 || part.File().ReadAt(end, 2, to - 2) != 2)
        return false;
    to -= end[0] == '\r' ? 2 : 1; // the line end before the next delimiter is not data
    size_t got = part.File().ReadAt(head.data(), static_cast<size_t>(std::min<int64_t>(to - from, 8192)), from);
    // The delimiter's own line end; its header block ends with an empty line.
    const uint8_t* text = head.data();
    size_t lineEnd = 0;
    while (lineEnd < got && text[lineEnd] != '\n')
        ++lineEnd;
    if (lineEnd >= got)
        return false;
    const int64_t headerLength = HeaderBlockLength(text + lineEnd, got - lineEnd);
    if (headerLength < 0)
        return false;
    std::string header(reinterpret_cast<const char*>(text + lineEnd), static_cast<size_t>(headerLength));
    const int64_t start = ContentRangeStart(header);
    const int64_t dataAt = from + static_cast<int64_t>(lineEnd) + headerLength;
    if (start < 0 || dataAt > to)
        return false;
    range = {dataAt, to - dataAt, start};
    return true;
}

bool TBodyStore::ClosesBody(TPartFile& part, int64_t after)
{
    uint8_t close[2] = {0, 0};
    return part.File().ReadAt(close, 2, after) == 2 && close[0] == '-' && close[1] == '-';
}

std::vector<TBodyStore::TByteRange> TBodyStore::SplitByteRanges(TPartFile& part, const std::string& boundary)
{
    const std::string delimiter = "--" + boundary;
    const std::vector<int64_t> delimiters = DelimitersOf(part, delimiter);
    if (delimiters.size() < 2)
        return {};
    // The last delimiter closes the body ("--boundary--"); each one before it opens a part:
    // its header lines, an empty line, then its data up to the line end before the next.
    std::vector<TByteRange> ranges;
    std::vector<uint8_t> head(8192);
    for (size_t i = 0; i + 1 < delimiters.size(); ++i) {
        const int64_t from = delimiters[i] + static_cast<int64_t>(delimiter.size());
        TByteRange range{};
        if (!ByteRangeBetween(part, from, delimiters[i + 1], head, range))
            return {};
        ranges.push_back(range);
    }
    if (!ClosesBody(part, delimiters.back() + static_cast<int64_t>(delimiter.size())))
        return {};
    return ranges;
}

void TBodyStore::Finish()
{
    FShadows.clear();
    while (!FWaiting.empty()) {
        TWaitingPart waiting = std::move(FWaiting.front());
        FWaiting.pop_front();
        GiveUp(waiting);
    }
}
