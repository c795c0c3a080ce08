#pragma once
// What the HTTP side of one capture run shares between its connections: the reports, the
// body store and the resume registry. It outlives every HTTP context of the run.
#include <cstdint>

#include "http/BodyStore.h"
#include "http/HttpEvents.h"
#include "http/ResumeRegistry.h"

// The memory that request heads waiting their turn may take in the whole run: each head
// costs its bytes and the bookkeeping of its entry. A connection's head beyond it is not
// followed, so that thousands of connections of unanswered heads cannot take the machine.
class TPendingHeadBudget {
public:
    static constexpr uint64_t Limit = uint64_t(32) << 20;
    static constexpr uint64_t EntryCost = 64;

    // Takes the room of a head of length bytes; false when the run has none left.
    bool Take(uint64_t Length);
    void Give(uint64_t Length);
    uint64_t Used() const { return FUsed; }

private:
    uint64_t FUsed = 0;
};

struct THttpRun {
    THttpRun() = default;
    THttpRun(const THttpRun&) = delete;
    THttpRun& operator=(const THttpRun&) = delete;

    THttpReports Reports;
    // Declared after the reports it writes to, so it goes first.
    TBodyStore Bodies{Reports};
    TResumeRegistry Resume{Reports};
    TPendingHeadBudget PendingHeads;
};
