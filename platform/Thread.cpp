#include "platform/Thread.h"

TThread::~TThread()
{
    WaitFor();
}

void TThread::Start()
{
    if (FStarted)
        return;
    FStarted = true;
    FThread = std::thread([this] {
        Execute();
        FFinished = true;
    });
}

void TThread::WaitFor()
{
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}
