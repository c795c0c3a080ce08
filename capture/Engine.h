#pragma once
// The capture engine of one run, built in order: the HTTP side first, then the TLS side that
// feeds it plaintext, then the factory of the sessions, then the connection table that feeds
// them. Torn down in reverse, so every connection reports into live HTTP and TLS sides, and
// its part files go before the body store's folder. The table's diagnostics go out with the
// HTTP side's, in one stream, and so does each TLS connection that is not decrypted.
#include "capture/SessionFactory.h"
#include "http/HttpRun.h"
#include "tcp/ConList.h"
#include "tls/TlsRun.h"

class TEngine {
public:
    TEngine();
    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;
    ~TEngine();

    // The reports, the body store and its options: set by the front end before the run.
    THttpRun& Http() { return FHttp; }
    // The key log and how long connections wait for it: set by the front end before the run.
    TTlsRun& Tls() { return FTls; }
    // The table's clock, limits, status texts and totals.
    TConList& Table() { return FTable; }

    // Between frames, now and then: the key log is read for what it gained.
    void Housekeep();
    // Housekeep has work on a clock of its own, also while no frame comes (a key log that is
    // followed, connections waiting for it).
    bool WantsHousekeeping() const;
    // The run ends: every connection goes, oldest first, then the TLS connections that
    // waited for keys, then the bodies of reset downloads held for a resume, then range
    // parts still waiting for their place are reported as never placed. May raise what the
    // reports raise.
    void DestroyAll();

private:
    // The report of a TLS connection not decrypted, as the HTTP side reports downloads.
    void ReportNotDecrypted(const TTlsNotDecrypted& connection);

    THttpRun FHttp;
    TTlsRun FTls;
    TSessionFactory FSessions{FHttp, FTls};
    TConList FTable{FSessions};
};
