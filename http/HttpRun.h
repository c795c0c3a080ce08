#pragma once
// What the HTTP side of one capture run shares between its connections: the reports, the
// body store and the resume registry. It outlives every HTTP context of the run.
#include "http/BodyStore.h"
#include "http/HttpEvents.h"
#include "http/ResumeRegistry.h"

struct THttpRun {
    THttpRun() = default;
    THttpRun(const THttpRun&) = delete;
    THttpRun& operator=(const THttpRun&) = delete;

    THttpReports Reports;
    // Declared after the reports it writes to, so it goes first.
    TBodyStore Bodies{Reports};
    TResumeRegistry Resume;
};
