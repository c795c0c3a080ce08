#include "tls/TlsRun.h"

#include <algorithm>
#include <vector>

#include "tls/TlsConsumer.h"

TTlsRun::TTlsRun() = default;

TTlsRun::~TTlsRun()
{
    // Quietly: the engine has ended every connection before (EndAll).
    FLingering.clear();
}

void TTlsRun::TakeKeyLogText(const char* text, size_t length)
{
    FEnabled = true;
    FKeys.Take(std::string_view(text, length));
    KeysArrived();
}

bool TTlsRun::ReadKeyLogFile(const std::string& fileName)
{
    FEnabled = true;
    TKeyLogFile file(fileName);
    if (file.Poll(FKeys) == TKeyLogFile::TPoll::Missing)
        return false;
    FKeys.Finish();
    KeysArrived();
    return true;
}

bool TTlsRun::FollowKeyLogFile(const std::string& fileName)
{
    FEnabled = true;
    FKeyLogFile = std::make_unique<TKeyLogFile>(fileName);
    const bool read = FKeyLogFile->Poll(FKeys) != TKeyLogFile::TPoll::Missing;
    KeysArrived();
    return read;
}

void TTlsRun::Poll()
{
    if (FKeyLogFile)
        FKeyLogFile->Poll(FKeys);
    const TKeyLogCounts& counts = FKeys.Counts();
    if (counts.Secrets != FSecretsSeen)
        KeysArrived();
    EndLingering(false);
}

void TTlsRun::EndAll()
{
    if (FKeyLogFile) {
        // A last line the browser has not ended yet is as good as it will get.
        FKeyLogFile->Poll(FKeys);
        FKeys.Finish();
    }
    KeysArrived();
    EndLingering(true);
}

void TTlsRun::KeysArrived()
{
    FSecretsSeen = FKeys.Counts().Secrets;
    // A connection tried may give others up for the cap (they leave the list, none goes away).
    const std::vector<TTlsConnection*> waiting(FWaiting.begin(), FWaiting.end());
    for (TTlsConnection* connection : waiting)
        if (std::find(FWaiting.begin(), FWaiting.end(), connection) != FWaiting.end())
            connection->KeysMayHaveArrived();
    EndLingering(false);
}

void TTlsRun::EndLingering(bool all)
{
    if (FLingering.empty())
        return;
    const std::chrono::milliseconds now = Now();
    std::deque<TLingering> staying;
    std::deque<TLingering> ending;
    for (TLingering& lingering : FLingering) {
        if (all || !lingering.Connection->WaitsForKeys() || now >= lingering.Deadline)
            ending.push_back(std::move(lingering));
        else
            staying.push_back(std::move(lingering));
    }
    FLingering = std::move(staying);
    for (TLingering& lingering : ending)
        lingering.Connection->End(lingering.Reason);
}

void TTlsRun::Linger(std::unique_ptr<TTlsConnection> connection, TEndReason reason)
{
    FLingering.push_back({std::move(connection), reason, Now() + LingerTime});
}

void TTlsRun::WaitingChanged(TTlsConnection& connection, uint64_t before, uint64_t now)
{
    FWaitingBytes = FWaitingBytes - before + now;
    FPeakWaitingBytes = std::max(FPeakWaitingBytes, FWaitingBytes);
    if (before == 0 && now > 0)
        FWaiting.push_back(&connection);
    else if (before > 0 && now == 0)
        FWaiting.remove(&connection);
    while (FWaitingBytes > MaxWaitingBytes && !FWaiting.empty()) {
        TTlsConnection* oldest = FWaiting.front();
        oldest->GiveUpWaiting();
        // Giving it up takes it off the list; this keeps the loop finite whatever happens.
        if (!FWaiting.empty() && FWaiting.front() == oldest)
            FWaiting.pop_front();
    }
}

void TTlsRun::ReportNotDecrypted(const TTlsNotDecrypted& connection)
{
    ++ConnectionsNotDecrypted;
    if (OnNotDecrypted)
        OnNotDecrypted(connection);
}

std::chrono::milliseconds TTlsRun::Now() const
{
    if (Clock)
        return Clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}
