#include "platform/Process.h"

#include <atomic>
#include <stdexcept>

#include "platform/windows/WinSystem.h"

namespace {

// The current watcher's state, for the console's handler thread; nullptr when none.
std::atomic<TStopWatcher*> Current{nullptr};

} // namespace

struct TStopWatcher::TState {
    HANDLE Wake = nullptr; // set on any news; the flags below say which
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> RunEnded{false};
    std::atomic<int> StopRequests{0};
    bool Catching = false;

    static BOOL WINAPI OnConsoleEvent(DWORD event);
};

BOOL WINAPI TStopWatcher::TState::OnConsoleEvent(DWORD event)
{
    TStopWatcher* watcher = Current.load();
    if (!watcher)
        return FALSE;
    TState& state = *watcher->FState;
    // A second Ctrl-C goes to the system's handler, which ends the program at once, should
    // the clean-up hang.
    if (state.StopRequests.fetch_add(1) > 0)
        return FALSE;
    state.StopRequested = true;
    ::SetEvent(state.Wake);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: give the clean-up the few
        // seconds the system allows, the program exits on its own when done.
        ::Sleep(5000);
    }
    return TRUE;
}

TStopWatcher::TStopWatcher() : FState(std::make_unique<TState>())
{
    FState->Wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!FState->Wake)
        throw std::runtime_error("CreateEvent: " + ErrorText(::GetLastError()));
    Current = this;
}

TStopWatcher::~TStopWatcher()
{
    if (FState->Catching)
        ::SetConsoleCtrlHandler(&TState::OnConsoleEvent, FALSE);
    Current = nullptr;
    ::CloseHandle(FState->Wake);
}

void TStopWatcher::CatchStopSignals()
{
    if (FState->Catching)
        return;
    FState->Catching = ::SetConsoleCtrlHandler(&TState::OnConsoleEvent, TRUE) != 0;
}

void TStopWatcher::NotifyRunEnded()
{
    FState->RunEnded = true;
    ::SetEvent(FState->Wake);
}

TStopWatcher::TWake TStopWatcher::Wait(int timeoutMs)
{
    TWake wake;
    if (::WaitForSingleObject(FState->Wake, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
        WAIT_OBJECT_0)
        return wake;
    wake.StopRequested = FState->StopRequested.exchange(false);
    wake.RunEnded = FState->RunEnded.exchange(false);
    return wake;
}

bool StandardErrorIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void WaitUntilReadable(int, int)
{
}
