#pragma once
// The capture engine of one run, built in order: the HTTP side first, then the factory of its
// sessions, then the connection table that feeds them. Torn down in reverse, so every
// connection reports into a live HTTP side, and its part files go before the body store's
// folder. The table's diagnostics go out with the HTTP side's, in one stream.
#include "http/HttpConsumer.h"
#include "http/HttpRun.h"
#include "tcp/ConList.h"

class TEngine {
public:
    TEngine();
    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;
    ~TEngine();

    // The reports, the body store and its options: set by the front end before the run.
    THttpRun& Http() { return FHttp; }
    // The table's clock, limits, status texts and totals.
    TConList& Table() { return FTable; }

    // The run ends: every connection goes, oldest first, then the bodies of reset downloads
    // held for a resume, then range parts still waiting for their place are reported as
    // never placed. May raise what the reports raise.
    void DestroyAll();

private:
    THttpRun FHttp;
    THttpConsumerFactory FSessions{FHttp};
    TConList FTable{FSessions};
};
