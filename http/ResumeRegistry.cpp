#include "http/ResumeRegistry.h"

#include "http/BodyStore.h"
#include "http/HttpEvents.h"
#include "http/http.h"
#include "tcp/ConList.h"

TResumeRegistry::TResumeRegistry(THttpReports& Reports) : FReports(Reports)
{
}

TResumeRegistry::~TResumeRegistry() = default;

void TResumeRegistry::SetClock(TClock clock)
{
    FClock = std::move(clock);
}

std::chrono::seconds TResumeRegistry::Now() const
{
    return FClock ? FClock() : std::chrono::seconds::zero();
}

TResumeRegistry::TEntry TResumeRegistry::Register(THTTPContext& context)
{
    return FContexts.insert(FContexts.end(), &context);
}

void TResumeRegistry::Withdraw(TEntry entry)
{
    FContexts.erase(entry);
}

void TResumeRegistry::Hold(const std::string& host, const std::string& path, std::unique_ptr<TPartFile> part,
                           const std::string& lostText)
{
    Expire();
    if (!part)
        return;
    if (FHeld.size() >= MaxHeld)
        DropOldest();
    // As long as the connection would have waited in the table had the reset not ended it.
    FHeld.push_back(THeld{host, path, std::move(part), lostText, Now() + ConnectionTimeOut});
}

void TResumeRegistry::DropOldest()
{
    THeld held = std::move(FHeld.front());
    FHeld.pop_front();
    FReports.LostBodyBytes += held.Part->Length();
    FReports.DoLog(held.LostText, LogLevelLostBody);
}

void TResumeRegistry::Expire()
{
    if (!FClock)
        return;
    const std::chrono::seconds now = Now();
    while (!FHeld.empty() && now > FHeld.front().Until)
        DropOldest();
}

void TResumeRegistry::DropHeld()
{
    while (!FHeld.empty())
        DropOldest();
}

std::unique_ptr<TPartFile> TResumeRegistry::Take(const std::string& host, const std::string& path, int64_t rangeStart,
                                                 const THTTPContext* requester)
{
    Expire();
    // A reset download is what a client resumes most often: its bytes go first.
    for (auto held = FHeld.begin(); held != FHeld.end(); ++held)
        if (held->Host == host && held->Path == path && static_cast<int64_t>(held->Part->Length()) >= rangeStart) {
            std::unique_ptr<TPartFile> part = std::move(held->Part);
            FHeld.erase(held);
            return part;
        }
    for (THTTPContext* context : FContexts)
        if (context != requester && context->IsFor(host, path) &&
            static_cast<int64_t>(context->BodyLength()) >= rangeStart)
            return context->GiveBodyAway();
    return nullptr;
}
