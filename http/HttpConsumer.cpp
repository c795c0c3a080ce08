#include "http/HttpConsumer.h"

THttpConsumer::THttpConsumer(THttpRun& Run, const TFlowInfo& Flow, const std::string& Tls)
    : FRun(Run), FFlowNumber(Flow.Number), FClientPort(Flow.ClientPort),
      FHTTP(std::make_unique<THTTPContext>(
          Run, TEndpoints{Flow.ClientIP, Flow.ServerIP, Flow.ClientPort, Flow.ServerPort, Tls}))
{
}

TStreamConsumer::TTake THttpConsumer::Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length)
{
    if (side == TSide::Client) {
        FHTTP->TakeClientBytes(data, length);
        FClientNext = offset + length;
        return TTake::Taken;
    }
    // A response that ended with the bytes before is saved before the next one begins.
    FinishMessage();
    return TakeServer(offset, data, length);
}

TStreamConsumer::TTake THttpConsumer::TakeServer(uint64_t offset, uint8_t* data, uint32_t length)
{
    for (bool first = true;; first = false) {
        uint32_t used = length;
        const bool taken = FHTTP->TakeServerBytes(data, length, &used);
        if (first && !taken)
            return TTake::NotAStart;
        if (!FH2c && FHTTP->SwitchedToH2c()) {
            FH2c = TH2cSwitch{FClientNext, offset + used, FHTTP->H2cRequest()};
            return TTake::Taken;
        }
        if (used == 0 || used >= length)
            return TTake::Taken;
        // The response ended inside these bytes: it is saved before the next one begins.
        FinishMessage();
        data += used;
        length -= used;
        offset += used;
    }
}

void THttpConsumer::Gap(TSide side, uint64_t, uint64_t, TGapCause cause)
{
    if (side == TSide::Client) {
        FHTTP->ClientResynchronised();
        return;
    }
    ReportLostBody();
    FHTTP->GiveUpResponse(cause == TGapCause::CutBySnapLen ? CutBySnapLenText : "");
}

void THttpConsumer::SideClosed(TSide side)
{
    if (side == TSide::Server)
        FHTTP->ServerClosed();
}

bool THttpConsumer::FinishMessage()
{
    if (!FHTTP->Complete())
        return false;
    FHTTP->SaveFile();
    return true;
}

void THttpConsumer::End(TEndReason reason)
{
    if (reason == TEndReason::Rst) {
        // A client that reset its download may resume it: the bytes so far stay offered
        // to that for a while; they are lost only if no resume takes them.
        const std::string lost = LostBodyText();
        const TExchange& x = FHTTP->Exchange();
        const std::string host = x.FHost, path = x.FPath;
        if (std::unique_ptr<TPartFile> part = FHTTP->AbandonBodyForResume())
            FRun.Resume.Hold(host, path, std::move(part), lost);
    } else {
        ReportLostBody();
        // An unfinished download is named; its part file goes with it unless it is kept.
        FHTTP->AbandonBody();
    }
    FHTTP->AbandonPendingRequests();
}

bool THttpConsumer::Begins(TSide side, const uint8_t* data, uint32_t length) const
{
    return side == TSide::Client ? THTTPContext::BeginsRequest(data, length)
                                 : THTTPContext::BeginsResponse(data, length);
}

bool THttpConsumer::Awaits(TSide side) const
{
    return side == TSide::Server && FHTTP->AwaitsResponse();
}

bool THttpConsumer::HoldsOpen(TSide side) const
{
    return side == TSide::Server && FHTTP->AwaitingFramedBody();
}

bool THttpConsumer::RewritesBytes(TSide side) const
{
    return side == TSide::Server && FHTTP->RewritesServerBytes();
}

std::string THttpConsumer::Describe() const
{
    return FHTTP->Exchange().FHost + FHTTP->Exchange().FPath;
}

std::string THttpConsumer::LostBodyText() const
{
    return "Lost Bytes: " + FHTTP->Exchange().FHost + FHTTP->Exchange().FPath +
           " Len: " + std::to_string(FHTTP->BodyLength()) + " Itemnr " + std::to_string(FFlowNumber) + " Port " +
           std::to_string(HostPort(FClientPort));
}

void THttpConsumer::ReportLostBody()
{
    const uint64_t held = FHTTP->BodyLength();
    if (held == 0)
        return;
    FRun.Reports.LostBodyBytes += held;
    FRun.Reports.DoLog(LostBodyText(), LogLevelLostBody);
}
