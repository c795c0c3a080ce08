#pragma once
// A thread object that is created suspended, given its data, then started.
#include <atomic>
#include <thread>

class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // Waits for the body to end if it was started; a subclass must call WaitFor in its own
    // destructor, because its members are gone by the time this one runs.
    virtual ~TThread();

    // Runs Execute on a new thread. Only the first call starts it.
    void Start();
    // Blocks until Execute has returned; returns at once if the thread never started.
    void WaitFor();
    bool Started() const { return FStarted; }
    bool Finished() const { return FFinished.load(); }

protected:
    virtual void Execute() = 0;

private:
    std::thread FThread;
    bool FStarted = false;
    std::atomic<bool> FFinished{false};
};
