#pragma once
// The HTTP contexts of one run in the order their connections opened, for the one question
// a resumed download asks of the others: who holds the part it goes on from.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class THTTPContext;
class TPartFile;

class TResumeRegistry {
public:
    using TEntry = std::list<THTTPContext*>::iterator;

    TResumeRegistry() = default;
    TResumeRegistry(const TResumeRegistry&) = delete;
    TResumeRegistry& operator=(const TResumeRegistry&) = delete;

    // A context joins when its connection opens and leaves when it ends, so that the first
    // one found is the oldest connection, as in the table's order.
    TEntry Register(THTTPContext& context);
    void Withdraw(TEntry entry);

    // A resumed download asks for the earlier part: the first context other than the
    // requester whose request was for exactly this host and path, and whose body holds at
    // least rangeStart bytes, hands its part file over (what its response still brings is
    // then only a tail and is not saved). nullptr when there is none.
    std::unique_ptr<TPartFile> Take(const std::string& host, const std::string& path, int64_t rangeStart,
                                    const THTTPContext* requester);

private:
    std::list<THTTPContext*> FContexts;
};
