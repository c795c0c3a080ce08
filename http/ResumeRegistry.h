#pragma once
// What a resumed download of one run may go on from: the HTTP contexts in the order their
// connections opened, and the bodies of downloads whose connections were reset, each offered
// for as long as a silent connection would have stayed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

class THTTPContext;
class THttpReports;
class TPartFile;

class TResumeRegistry {
public:
    using TEntry = std::list<THTTPContext*>::iterator;
    using TClock = std::function<std::chrono::seconds()>;

    // At most this many reset downloads are held at once; the oldest goes first.
    static constexpr size_t MaxHeld = 64;

    // Reports hears of held bodies that go unused; it outlives the registry.
    explicit TResumeRegistry(THttpReports& Reports);
    TResumeRegistry(const TResumeRegistry&) = delete;
    TResumeRegistry& operator=(const TResumeRegistry&) = delete;
    // Held bodies left go quietly: DropHeld reports them.
    ~TResumeRegistry();

    // The run's clock, by which a held body's time runs out. Unset, held bodies stay until
    // the run ends or more are held than MaxHeld.
    void SetClock(TClock clock);

    // A context joins when its connection opens and leaves when it ends, so that the first
    // one found is the oldest connection, as in the table's order.
    TEntry Register(THTTPContext& context);
    void Withdraw(TEntry entry);

    // A download cut by a reset, already named: its body from the file's first byte stays
    // offered to a resumed download of the same host and path. LostText is the report made
    // if none takes it.
    void Hold(const std::string& host, const std::string& path, std::unique_ptr<TPartFile> part,
              const std::string& lostText);
    // Held bodies whose time is up go, reported as lost.
    void Expire();
    // The run ends: every held body goes, reported as lost.
    void DropHeld();

    // A resumed download asks for the earlier part: a held body of exactly this host and
    // path, or else the first context other than the requester whose request was for it,
    // that holds at least rangeStart bytes, hands its part file over (what that context's
    // response still brings is then only a tail and is not saved). nullptr when there is none.
    std::unique_ptr<TPartFile> Take(const std::string& host, const std::string& path, int64_t rangeStart,
                                    const THTTPContext* requester);

private:
    struct THeld {
        std::string Host, Path;
        std::unique_ptr<TPartFile> Part;
        std::string LostText;
        std::chrono::seconds Until;
    };
    std::chrono::seconds Now() const;
    // The oldest held body goes, reported as lost.
    void DropOldest();

    THttpReports& FReports;
    TClock FClock;
    std::list<THTTPContext*> FContexts;
    std::deque<THeld> FHeld; // oldest first; their times run out in this order
};
