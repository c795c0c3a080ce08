#include "platform/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr char WakeStop = 's';
constexpr char WakeRunEnded = 'e';

// The write end of the current watcher's pipe, for the signal handler; -1 when none.
std::atomic<int> WakeFd{-1};

void WriteWake(char b)
{
    int fd = WakeFd.load();
    if (fd >= 0)
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

// Async-signal-safe: it only writes one byte.
void OnStopSignal(int)
{
    int saved = errno;
    WriteWake(WakeStop);
    errno = saved;
}

} // namespace

struct TStopWatcher::TState {
    int Pipe[2] = {-1, -1};
    bool Catching = false;
    struct sigaction Int {};
    struct sigaction Term {};
};

TStopWatcher::TStopWatcher() : FState(std::make_unique<TState>())
{
    if (::pipe2(FState->Pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    WakeFd = FState->Pipe[1];
}

TStopWatcher::~TStopWatcher()
{
    // The signals go back to their former handling before the channel closes.
    if (FState->Catching) {
        sigaction(SIGINT, &FState->Int, nullptr);
        sigaction(SIGTERM, &FState->Term, nullptr);
    }
    WakeFd = -1;
    ::close(FState->Pipe[0]);
    ::close(FState->Pipe[1]);
}

void TStopWatcher::CatchStopSignals()
{
    if (FState->Catching)
        return;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    FState->Catching = true;
    sigaction(SIGINT, &action, &FState->Int);
    sigaction(SIGTERM, &action, &FState->Term);
}

void TStopWatcher::NotifyRunEnded()
{
    WriteWake(WakeRunEnded);
}

TStopWatcher::TWake TStopWatcher::Wait(int timeoutMs)
{
    TWake wake;
    pollfd p {FState->Pipe[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return wake;
    char bytes[16];
    ssize_t n = ::read(FState->Pipe[0], bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == WakeStop)
            wake.StopRequested = true;
        else if (bytes[i] == WakeRunEnded)
            wake.RunEnded = true;
    }
    return wake;
}

bool StandardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) != 0;
}

void WaitUntilReadable(int descriptor, int timeoutMs)
{
    pollfd wanted{descriptor, POLLIN, 0};
    // An interruption or an error only ends this wait early: the caller reads what there is.
    ::poll(&wanted, 1, timeoutMs);
}
