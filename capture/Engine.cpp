#include "capture/Engine.h"

#include <exception>

TEngine::TEngine()
{
    FTable.OnLog = [this](const std::string& text, int32_t level) { FHttp.Reports.DoLog(text, level); };
    FHttp.Resume.SetClock([this] { return FTable.Now(); });
}

TEngine::~TEngine()
{
    try {
        DestroyAll();
    } catch (const std::exception&) {
        // A report that failed here has nobody left to tell; the capture thread's clean-up
        // ends the engine first and reports its failures.
    }
}

void TEngine::DestroyAll()
{
    FTable.DestroyAll();
    FHttp.Resume.DropHeld();
    FHttp.Bodies.Finish();
}
