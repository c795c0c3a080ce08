#pragma once
// The connection table of one capture run, the dispatch of decoded segments to it, its
// diagnostics and its status-bar texts. What the connections carry is their consumers'.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Bytes.h"
#include "platform/LogLevel.h"
#include "tcp/ConItem.h"
#include "tcp/Headers.h"
#include "tcp/ServerEnds.h"
#include "tcp/StreamConsumer.h"

// Status-bar texts of the dispatch, for one of the panels below.
using TStatusEvent = std::function<void(int32_t panel, const std::string& text)>;
// The run's clock in whole seconds: the capture time stamp of the frame being handled, so
// that silence is measured in real time for live runs and replays alike, whatever the time
// zone or the local clock does. Unset: a steady clock.
using TClock = std::function<std::chrono::seconds()>;

// A connection silent for longer than this is removed.
constexpr std::chrono::seconds ConnectionTimeOut{50};

// The status-bar panels the dispatch writes to.
constexpr int32_t StatusPanelPorts = 0; // "Ports:" and the number of connections
constexpr int32_t StatusPanelEvent = 1; // the latest event, here "timeout"

// At most this many connections are followed at once; a new one beyond it pushes out the
// connection that has been silent longest. Kept well below what a busy desktop opens, and
// low enough that a flood of bare SYNs cannot make the table a memory hog.
constexpr int32_t MaxConnections = 10000;

// A connection found for a segment, and the segment's direction on it.
struct TMatch {
    TConItem* Item = nullptr;
    TDirection Direction = TDirection::ClientToServer;
};

class TConList {
public:
    // Factory gives every new connection its consumer; it outlives the table.
    explicit TConList(TConsumerFactory& Factory);
    TConList(const TConList&) = delete;
    TConList& operator=(const TConList&) = delete;
    // Destroys every connection still in the table, oldest first, with the reports intact.
    ~TConList();

    TLogEvent OnLog;
    TStatusEvent OnStatus;
    TClock Clock;

    // Running totals of the table, readable from other threads.
    std::atomic<uint64_t> ConnectionsOpened{0};
    std::atomic<uint64_t> ConnectionsEvicted{0};     // pushed out by a new one at MaxConnections
    std::atomic<uint64_t> ConnectionsOutOfMemory{0}; // given up when memory for them ran out
    std::atomic<uint64_t> ConnectionsReset{0};       // ended at once by a reset
    std::atomic<uint64_t> ResetsNotTaken{0};         // resets outside their sender's window, ignored
    // The out-of-order stores of this run's connections share it.
    TParkBudget ParkBudget;
    // The table's limit; lower in tests.
    int32_t ConnectionLimit = MaxConnections;

    TConsumerFactory& Factory() { return FFactory; }
    void DoLog(const std::string& text, int32_t level);
    void DoStatus(int32_t panel, const std::string& text);
    std::chrono::seconds Now() const;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // The connection at index in table order (creation order); walks the table.
    TConItem* Items(int32_t index) const;
    // Appends a connection; when the table is full, the connection silent longest is given
    // up first (reported).
    void Add(std::unique_ptr<TConItem> item);
    // Destroys a connection of the table; its consumer ends for reason.
    void Destroy(TConItem* item, TEndReason reason);
    // A segment arrived for item: it is now the last silent.
    void Touch(TConItem* item);
    // item ran out of memory while it took a segment: it is given up (reported), the run
    // goes on.
    void GiveUpOutOfMemory(TConItem* item);

    // A reset of item's that lies outside its sender's window: counted and reported.
    void NoteResetNotTaken(const TConItem* item, const TSegment& segment);

    // The connection a segment belongs to, in either direction; Item is nullptr when none.
    // A table holds at most one connection per address and port pair, so a lookup by the
    // pair finds what a scan in table order would.
    TMatch Match(const TIPAddress& SourceIP, uint16_t SourcePort, const TIPAddress& DestIP, uint16_t DestPort) const;
    // Destroys the connection silent longest if it has been silent for more than the limit,
    // with the status texts "timeout" and "Ports:n". True when one was removed.
    bool RemoveOneTimedOut(std::chrono::seconds now);
    // Panel 0: "Ports:" and the number of connections.
    void ShowPortCount();

    // What the connections' reassemblers share: the park budget, the segment scratch and
    // the table's diagnostics.
    TFlowEnv& FlowEnv() { return FEnv; }
    // The ends that answered as servers in this run: each connection's server end, from the
    // moment it is followed.
    TServerEnds& ServerEnds() { return FServerEnds; }

    // Destroys every connection, oldest first.
    void DestroyAll();

private:
    // One end of a connection: its 128-bit address as two words, and its port.
    struct TEnd {
        uint64_t AddressHigh, AddressLow;
        uint16_t Port;
        auto operator<=>(const TEnd&) const = default;
    };
    struct TPairKey {
        TEnd Low, High; // the two ends in a fixed order
        bool operator==(const TPairKey&) const = default;
    };
    struct TPairKeyHash {
        size_t operator()(const TPairKey& k) const;
    };
    static TPairKey KeyOf(const TIPAddress& ipA, uint16_t portA, const TIPAddress& ipB, uint16_t portB);

    // "client > server" addresses and ports of a connection, for reports.
    static std::string Describe(const TConItem* item);

    TConsumerFactory& FFactory;
    // Where a connection stands in the two orders, so that it leaves both at once.
    struct TSlot {
        std::list<std::unique_ptr<TConItem>>::iterator Created;
        std::list<TConItem*>::iterator Seen;
    };
    std::list<std::unique_ptr<TConItem>> FItems; // table order: oldest first
    std::list<TConItem*> FBySeen;                // last-seen order: silent longest first
    std::unordered_map<const TConItem*, TSlot> FSlots;
    std::unordered_map<TPairKey, TConItem*, TPairKeyHash> FByPair;
    TServerEnds FServerEnds;
    // A writable copy of the segment being handled: one segment is handled at a time, so
    // one block serves every connection instead of one per connection.
    Tbuf FSegmentScratch{0};
    TFlowEnv FEnv{ParkBudget, FSegmentScratch, [this](const std::string& text, int32_t level) { DoLog(text, level); }};
};

// The single entry point of decoded segments: time-out sweep, matching in both directions,
// opening on a bare SYN, destruction of finished connections. The clock is read once.
void DispatchSegment(TConList& List, const TSegment& Segment);
