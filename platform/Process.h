#pragma once
// Process and signal services of the command-line program: stop requests by Ctrl-C or
// SIGTERM (on Windows: Ctrl-C, Ctrl-Break and the console closing), and what the standard
// error stream is connected to.
#include <memory>

// Turns Ctrl-C and SIGTERM into wake-ups of the main loop, which then asks the capture to
// stop instead of dying with unsaved data; a second Ctrl-C ends the program at once, should
// the clean-up hang. Another thread can wake the loop too when its run has ended. One
// watcher at a time per process.
class TStopWatcher {
public:
    // Raises std::runtime_error when the wake-up channel cannot be made.
    TStopWatcher();
    TStopWatcher(const TStopWatcher&) = delete;
    TStopWatcher& operator=(const TStopWatcher&) = delete;
    ~TStopWatcher();

    // Catches SIGINT and SIGTERM from now on until the watcher goes.
    void CatchStopSignals();
    // From any thread: the run has ended.
    void NotifyRunEnded();

    struct TWake {
        bool StopRequested = false;
        bool RunEnded = false;
    };
    // Waits up to timeoutMs for a stop request or the run's end; both false on time-out.
    TWake Wait(int timeoutMs);

private:
    // The wake-up channel, and how stop requests were handled before, restored when the
    // watcher goes.
    struct TState;
    std::unique_ptr<TState> FState;
};

// True when standard error goes to a terminal (progress lines are worth drawing).
bool StandardErrorIsTerminal();

// Waits until the descriptor (a capture handle's) has something to read, or timeoutMs have
// passed. On Windows, where capture handles give no such descriptor, it returns at once.
void WaitUntilReadable(int descriptor, int timeoutMs);
