#include "tls/TlsConsumer.h"


#include "tls/KeySchedule.h"

namespace {

// Early data waits for the server's choice of protocol up to this many bytes (a request or
// two; clients send no more before the handshake ends).
constexpr size_t MaxEarlyBytes = 1u << 20;

const char* SideText(TSide side)
{
    return side == TSide::Client ? "client" : "server";
}

} // namespace

TTlsConnection::TTlsConnection(TTlsRun& run, const TFlowInfo& flow)
    : FRun(run), FFlow(flow),
      FSession(std::make_unique<TTlsSession>(
          run.Keys(), [this](TSide side, const uint8_t* data, uint32_t length) { Plaintext(side, data, length); }))
{
}

TTlsConnection::~TTlsConnection()
{
    if (FWaitingCounted)
        FRun.WaitingChanged(*this, FWaitingCounted, 0);
}

void TTlsConnection::Data(TSide side, const uint8_t* data, uint32_t length)
{
    if (!FSession || Of(side).Lost || FSession->GaveUp())
        return;
    if (side == TSide::Client)
        FSession->Client(data, length);
    else
        FSession->Server(data, length);
    HandUpGathered();
    Settle();
}

void TTlsConnection::Gap(TSide side, TGapCause cause)
{
    TSideState& state = Of(side);
    if (state.Lost)
        return;
    state.Lost = true;
    // Records are numbered by their place in the stream: after a loss none can be opened.
    if (FInner)
        FInner->Gap(side, state.PlainOffset, 0, cause);
    if (FSession && (FSession->Version() != 0 || FInner))
        Name(std::string("bytes the ") + SideText(side) + " sent were " +
             (cause == TGapCause::CutBySnapLen ? "cut by the snapshot length" : "not captured") +
             ", so nothing after them could be decrypted");
}

void TTlsConnection::SideClosed(TSide side)
{
    Of(side).Closed = true;
    HandUpCloses();
}

bool TTlsConnection::FinishMessage()
{
    if (FInner && FInner->FinishMessage())
        return true;
    // The server has closed and what it sent waits for keys: as far as the flow goes the
    // connection is over, and it waits for them on its own.
    return FServer.Closed && WaitsForKeys();
}

void TTlsConnection::End(TEndReason reason)
{
    if (FSession && !FSession->Problem().Ok())
        Name(FSession->Problem().Text);
    // The flow is over: what waited for keys that never came is given up with it.
    FClient.Closed = FServer.Closed = true;
    if (WaitsForKeys())
        DropSession();
    HandUpCloses();
    if (FInner) {
        FInner->FinishMessage();
        FInner->End(reason);
    }
}

bool TTlsConnection::WaitsForKeys() const
{
    return FSession && FSession->Problem().Fault == TTlsSessionFault::NoKey;
}

void TTlsConnection::KeysMayHaveArrived()
{
    if (!WaitsForKeys())
        return;
    FSession->KeysMayHaveArrived();
    HandUpGathered();
    Settle();
    // The table asks only after a segment: what the records held may have ended a message.
    if (FInner)
        FInner->FinishMessage();
}

void TTlsConnection::GiveUpWaiting()
{
    if (!FSession)
        return;
    Name("its records waited for keys beyond what the run keeps (" + std::to_string(FRun.MaxWaitingBytes >> 20) +
         " MiB over all connections)");
    DropSession();
    HandUpCloses();
}

void TTlsConnection::DropSession()
{
    const uint64_t before = FWaitingCounted;
    FWaitingCounted = 0;
    FSession.reset();
    if (before)
        FRun.WaitingChanged(*this, before, 0);
}

bool TTlsConnection::Awaits(TSide side) const
{
    return WaitsForKeys() || (FInner && FInner->Awaits(side));
}

bool TTlsConnection::HoldsOpen(TSide side) const
{
    return FInner && FInner->HoldsOpen(side);
}

std::string TTlsConnection::Describe() const
{
    std::string text = "TLS";
    if (FSession && !FSession->ServerName().empty())
        text += " " + FSession->ServerName();
    if (FInner)
        text += " " + FInner->Describe();
    return text;
}

void TTlsConnection::Plaintext(TSide side, const uint8_t* data, uint32_t length)
{
    if (!FInner && !FInnerRefused) {
        if (!FSession->AlpnSettled()) {
            // Early data comes before the server has said which protocol it speaks.
            if (FEarly.size() + length > MaxEarlyBytes) {
                FInnerRefused = true;
                FEarly.clear();
                Name("more early data came before the server's choice of protocol than is kept");
                return;
            }
            FEarly.insert(FEarly.end(), data, data + length);
            return;
        }
        if (!OpenInner())
            return;
        if (!FEarly.empty()) {
            std::vector<uint8_t> early;
            early.swap(FEarly);
            HandUp(TSide::Client, early.data(), static_cast<uint32_t>(early.size()));
        }
    }
    if (!FInner)
        return;
    if (!FGathered.empty() && FGatheredSide != side)
        HandUpGathered();
    FGatheredSide = side;
    FGathered.insert(FGathered.end(), data, data + length);
}

void TTlsConnection::HandUpGathered()
{
    if (FGathered.empty() || !FInner)
        return;
    HandUp(FGatheredSide, FGathered.data(), static_cast<uint32_t>(FGathered.size()));
    // The room stays for the next call's plaintext.
    FGathered.clear();
}

void TTlsConnection::HandUp(TSide side, uint8_t* data, uint32_t length)
{
    TSideState& state = Of(side);
    // Decrypted bytes come whole and in order, in a buffer of their own that the consumer
    // may rewrite: ones that begin nothing the consumer waits for are passed over like
    // bytes between responses.
    FInner->Data(side, state.PlainOffset, data, length);
    state.PlainOffset += length;
}

bool TTlsConnection::OpenInner()
{
    const std::string& alpn = FSession->Alpn();
    if (FRun.OpenInner)
        FInner = FRun.OpenInner(FFlow, alpn, TlsText());
    if (!FInner) {
        FInnerRefused = true;
        FEarly.clear();
        Name("its protocol (ALPN \"" + alpn + "\") is not one whose files are saved");
        return false;
    }
    if (!FCountedDecrypted) {
        FCountedDecrypted = true;
        ++FRun.ConnectionsDecrypted;
    }
    return true;
}

void TTlsConnection::Settle()
{
    if (!FSession)
        return;
    const uint64_t now = FSession->WaitingBytes();
    if (now != FWaitingCounted) {
        const uint64_t before = FWaitingCounted;
        FWaitingCounted = now;
        // May give this connection up (and reset the session) for the run's cap.
        FRun.WaitingChanged(*this, before, now);
    }
    if (FSession && FSession->GaveUp())
        Name(FSession->Problem().Text);
    HandUpCloses();
}

void TTlsConnection::HandUpCloses()
{
    if (WaitsForKeys())
        return;
    for (TSide side : {TSide::Client, TSide::Server}) {
        TSideState& state = Of(side);
        if (!state.Closed || state.CloseHandedUp)
            continue;
        state.CloseHandedUp = true;
        if (FInner)
            FInner->SideClosed(side);
    }
}

void TTlsConnection::Name(const std::string& reason)
{
    if (FNamed)
        return;
    FNamed = true;
    TTlsNotDecrypted report;
    report.Flow = FFlow;
    if (FSession) {
        report.ServerName = FSession->ServerName();
        report.Tls = TlsText();
    }
    report.Reason = reason;
    FRun.ReportNotDecrypted(report);
}

std::string TTlsConnection::TlsText() const
{
    if (!FSession || FSession->Version() == 0)
        return "";
    return TlsVersionName(FSession->Version()) + " " + CipherSuiteName(FSession->CipherSuite());
}

TTlsConsumer::TTlsConsumer(TTlsRun& run, const TFlowInfo& flow)
    : FRun(run), FConnection(std::make_unique<TTlsConnection>(run, flow))
{
}

TTlsConsumer::~TTlsConsumer() = default;

TStreamConsumer::TTake TTlsConsumer::Data(TSide side, uint64_t, uint8_t* data, uint32_t length)
{
    if (FConnection)
        FConnection->Data(side, data, length);
    return TTake::Taken;
}

void TTlsConsumer::Gap(TSide side, uint64_t, uint64_t, TGapCause cause)
{
    if (FConnection)
        FConnection->Gap(side, cause);
}

void TTlsConsumer::SideClosed(TSide side)
{
    if (FConnection)
        FConnection->SideClosed(side);
}

bool TTlsConsumer::FinishMessage()
{
    return FConnection && FConnection->FinishMessage();
}

void TTlsConsumer::End(TEndReason reason)
{
    if (!FConnection)
        return;
    if (FRun.Lingers && FConnection->WaitsForKeys())
        FRun.Linger(std::move(FConnection), reason);
    else
        FConnection->End(reason);
    FConnection.reset();
}

bool TTlsConsumer::Begins(TSide, const uint8_t*, uint32_t) const
{
    return false;
}

bool TTlsConsumer::Awaits(TSide side) const
{
    return FConnection && FConnection->Awaits(side);
}

bool TTlsConsumer::HoldsOpen(TSide side) const
{
    return FConnection && FConnection->HoldsOpen(side);
}

bool TTlsConsumer::RewritesBytes(TSide) const
{
    return false;
}

std::string TTlsConsumer::Describe() const
{
    return FConnection ? FConnection->Describe() : "TLS";
}
