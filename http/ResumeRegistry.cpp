#include "http/ResumeRegistry.h"

#include "http/http.h"

TResumeRegistry::TEntry TResumeRegistry::Register(THTTPContext& context)
{
    return FContexts.insert(FContexts.end(), &context);
}

void TResumeRegistry::Withdraw(TEntry entry)
{
    FContexts.erase(entry);
}

std::unique_ptr<TPartFile> TResumeRegistry::Take(const std::string& host, const std::string& path, int64_t rangeStart,
                                                 const THTTPContext* requester)
{
    for (THTTPContext* context : FContexts)
        if (context != requester && context->IsFor(host, path) &&
            static_cast<int64_t>(context->BodyLength()) >= rangeStart)
            return context->GiveBodyAway();
    return nullptr;
}
