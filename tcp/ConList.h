#pragma once
// The connection table of one capture run, the dispatch of decoded segments to it, and the
// events through which the capture path reports: file names, diagnostics, write errors,
// dropped statuses, status-bar texts and saved files.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/BodyStore.h"
#include "http/HttpEvents.h"
#include "platform/Bytes.h"
#include "tcp/ConItem.h"
#include "tcp/Headers.h"

using TFileNameEvent = std::function<void(std::string& path, const std::string& host, int64_t size)>;
using TLogEvent = std::function<void(const std::string& text, int32_t level)>;
using TErrorEvent = std::function<void(const std::string& text)>;
using THttpStatusEvent = std::function<void(const std::string& path, const std::string& host, int32_t status)>;
// Status-bar texts of the dispatch, for one of the panels below.
using TStatusEvent = std::function<void(int32_t panel, const std::string& text)>;
using TFileSavedEvent = std::function<void(const TSavedFile& file)>;
// The folder files are saved into, asked for when a body begins and when it is saved.
using TOutputFolderEvent = std::function<std::string()>;
using TBodyDigestEvent = std::function<std::unique_ptr<TBodyDigest>()>;
// The packed local time (see platform/PackedTime.h); replaceable for replays and tests.
using TClock = std::function<int32_t()>;

// The status-bar panels the dispatch writes to.
constexpr int32_t StatusPanelPorts = 0; // "Ports:" and the number of connections
constexpr int32_t StatusPanelEvent = 1; // the latest event, here "timeout"

// A connection found for a segment, and the segment's direction on it.
struct TMatch {
    TConItem* Item = nullptr;
    TDirection Direction = TDirection::ClientToServer;
};

class TConList : public THTTPEvents {
public:
    TConList();
    TConList(const TConList&) = delete;
    TConList& operator=(const TConList&) = delete;
    // Destroys every connection still in the table, oldest first, with the events intact.
    ~TConList() override;

    TFileNameEvent OnFileName;
    TLogEvent OnLog;
    TErrorEvent OnError;
    THttpStatusEvent OnHttpStatus;
    TStatusEvent OnStatus;
    TFileSavedEvent OnFileSaved;
    // Unset: the current folder.
    TOutputFolderEvent OnOutputFolder;
    // Unset: bodies are saved without a digest.
    TBodyDigestEvent OnNewBodyDigest;
    TClock Clock;

    // Running totals of the table, readable from other threads.
    std::atomic<uint64_t> ConnectionsOpened{0};
    std::atomic<uint64_t> LostBodyBytes{0};

    void DoFileName(std::string& path, const std::string& host, int64_t size) override;
    void DoLog(const std::string& text, int32_t level) override;
    void DoError(const std::string& text) override;
    void DoHttpStatus(const std::string& path, const std::string& host, int32_t status) override;
    void DoFileSaved(const TSavedFile& file) override;
    std::string DoOutputFolder() override;
    std::unique_ptr<TBodyDigest> DoNewBodyDigest() override;
    TBodyStore& Bodies() override { return FBodies; }
    void DoStatus(int32_t panel, const std::string& text);
    int32_t Now() const;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TConItem* Items(int32_t index) const { return FItems[static_cast<size_t>(index)].get(); }
    void Add(std::unique_ptr<TConItem> item);
    // Destroys the connection at index; later entries move down.
    void Delete(int32_t index);
    int32_t IndexOf(const TConItem* item) const;

    // The connection a segment belongs to, in either direction; Item is nullptr when none.
    // A table holds at most one connection per address and port pair, so a lookup by the
    // pair finds what a scan in table order would.
    TMatch Match(uint32_t SourceIP, uint16_t SourcePort, uint32_t DestIP, uint16_t DestPort) const;
    // Destroys the first connection in table order that has been silent for more than the
    // limit, with the status texts "timeout" and "Ports:n". True when one was removed.
    bool RemoveOneTimedOut(int32_t now);
    // Panel 0: "Ports:" and the number of connections.
    void ShowPortCount();

    // Finds the first connection other than the requester, in table order, with exactly
    // this host and path whose body holds at least rangeStart bytes, and takes its part file.
    std::unique_ptr<TPartFile> FindPartial(const std::string& host, const std::string& path, int64_t rangeStart,
                                           const THTTPContext* requester) override;
    // A writable copy of the segment being handled: one segment is handled at a time, so
    // one block serves every connection instead of one per connection.
    Tbuf& SegmentScratch() { return FSegmentScratch; }

    // Destroys every connection, oldest first; then range parts still waiting for their
    // place are reported as never placed.
    void DestroyAll();

private:
    struct TPairKey {
        uint64_t Low, High; // the two ends, each address and port, in a fixed order
        bool operator==(const TPairKey&) const = default;
    };
    struct TPairKeyHash {
        size_t operator()(const TPairKey& k) const;
    };
    static TPairKey KeyOf(uint32_t ipA, uint16_t portA, uint32_t ipB, uint16_t portB);

    // Declared first, so it goes last: the connections' part files live in its folder.
    TBodyStore FBodies{*this};
    std::vector<std::unique_ptr<TConItem>> FItems;
    std::unordered_map<TPairKey, TConItem*, TPairKeyHash> FByPair;
    Tbuf FSegmentScratch{0};
    // The sweep can only find something when the clock has moved since a sweep that found
    // nothing: every stamp set since then equals that reading.
    int32_t FLastQuietSweep = 0;
    bool FQuietSweepValid = false;
};

// The single entry point of decoded segments: time-out sweep, matching in both directions,
// opening on a bare SYN, destruction of finished connections. The clock is read once.
void DispatchSegment(TConList& List, const TIPHeader* IP, const TTCPHeader* TCP, const uint8_t* Payload,
                     uint32_t PayloadLen);
