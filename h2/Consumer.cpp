#include "h2/Consumer.h"

#include "h2/Fields.h"
#include "h2/Preface.h"
#include "h2/UpgradeSettings.h"
#include "http/HeaderText.h"
#include "platform/NetOrder.h"

namespace {

const char* SideName(TSide side)
{
    return side == TSide::Client ? "client" : "server";
}

} // namespace

TH2Consumer::TH2Consumer(THttpRun& Run, const TFlowInfo& Flow, const std::string& Tls)
    : FRun(Run), FEndpoints{Flow.ClientIP, Flow.ServerIP, Flow.ClientPort, Flow.ServerPort, Tls},
      FFlowNumber(Flow.Number), FSaver(Run, FEndpoints)
{
}

TStreamConsumer::TTake TH2Consumer::Data(TSide side, uint64_t, uint8_t* data, uint32_t length)
{
    FSession.Take(side, data, length);
    CheckFault();
    return TTake::Taken;
}

void TH2Consumer::CheckFault()
{
    if (FGaveUp.empty() && !FSession.Fault().empty())
        GiveUp(FSession.Fault());
}

void TH2Consumer::GiveUp(const std::string& Why)
{
    if (!FGaveUp.empty())
        return;
    FGaveUp = Why;
    FSession.StopSide(TSide::Client, Why);
    FSession.StopSide(TSide::Server, Why);
    FRun.Reports.DoLog("HTTP/2 connection given up (" + Why + "): " + FLatest, LogLevelAnomaly);
    AbandonAll("HTTP/2 connection given up (" + Why + ")");
    // Streams after the fault are not known at all: the connection itself is named, so that
    // what it may still have carried is not lost in silence.
    TSavedFile named;
    named.Endpoints = FEndpoints;
    named.Host = FHost.empty() ? IPToStr(FEndpoints.ServerIP) : FHost;
    named.Incomplete = "incomplete: HTTP/2 connection given up (" + Why + "), no later stream of it is read";
    FRun.Reports.DoFileSaved(named);
}

void TH2Consumer::Gap(TSide side, uint64_t, uint64_t, TGapCause cause)
{
    const std::string why = cause == TGapCause::CutBySnapLen ? CutBySnapLenText : "bytes not captured";
    if (side == TSide::Client) {
        FSession.StopSide(TSide::Client, why);
        FRun.Reports.DoLog("HTTP/2 client bytes lost, no later request is read (" + why + "): " + FLatest,
                           LogLevelAnomaly);
        return;
    }
    GiveUp("server " + why);
}

void TH2Consumer::SideClosed(TSide)
{
    // A stream the server left open is named when the connection ends.
}

bool TH2Consumer::FinishMessage()
{
    const bool finished = FFinished;
    FFinished = false;
    return finished;
}

void TH2Consumer::End(TEndReason)
{
    AbandonAll("");
}

bool TH2Consumer::Begins(TSide side, const uint8_t* data, uint32_t length) const
{
    return side == TSide::Client && BeginsWithH2Preface(data, length);
}

bool TH2Consumer::Awaits(TSide side) const
{
    return side == TSide::Server && FGaveUp.empty() && !FDownloads.empty();
}

bool TH2Consumer::HoldsOpen(TSide) const
{
    // No resume goes on from an HTTP/2 stream: a server that closes ends its downloads.
    return false;
}

bool TH2Consumer::RewritesBytes(TSide) const
{
    return false;
}

std::string TH2Consumer::Describe() const
{
    std::string text = "HTTP/2 " + FLatest;
    if (FDownloads.size() > 1)
        text += " (" + std::to_string(FDownloads.size()) + " streams)";
    return text;
}

void TH2Consumer::Remember(const TRequestHead& Head)
{
    if (Head.HasHost)
        FHost = Head.Host;
    FLatest = FHost + Head.Target;
}

bool TH2Consumer::Follow(uint32_t Stream, const std::string& Text, const TRequestHead& Head, TExchange& Exchange)
{
    Remember(Head);
    // Only requests whose responses the front end wants are followed; a tunnel's answer is
    // never a download.
    if (Head.Method == "CONNECT" ||
        !FRun.Bodies.Methods.Accepts(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()))
        return false;
    Exchange.FRequestSeen = true;
    Exchange.FMethod = Head.Method;
    Exchange.FPath = Head.Target;
    Exchange.FHost = FHost;
    Exchange.FH2Stream = Stream;
    if (Head.Range == TRequestHead::TRange::Unreadable) {
        // Kept as a whole file, never written into an existing one at a guessed offset.
        Exchange.FRangeStart = TExchange::UnreadableRangeStart;
        FRun.Reports.DoLog("Range ignored " + Exchange.FHost + Exchange.FPath, LogLevelAnomaly);
    } else if (Head.Range == TRequestHead::TRange::From) {
        Exchange.FRangeStart = Head.RangeStart;
    }
    return true;
}

void TH2Consumer::NameNotFollowed(const TExchange& Exchange)
{
    ++FRun.Reports.RequestsNotFollowed;
    TSavedFile lost;
    lost.Endpoints = FEndpoints;
    lost.Host = Exchange.FHost;
    lost.Path = Exchange.FPath;
    lost.Method = Exchange.FMethod;
    lost.H2Stream = Exchange.FH2Stream;
    lost.Incomplete = std::string(RequestNotFollowedText) + ", more than " + std::to_string(MaxDownloads) +
                      " HTTP/2 downloads at once";
    FRun.Reports.DoFileSaved(lost);
}

void TH2Consumer::Request(uint32_t Stream, const TH2Fields& Fields, bool, uint32_t)
{
    const std::string text = H2RequestText(Fields);
    if (text.empty()) {
        FRun.Reports.DoLog("HTTP/2 request without a :method and :path to read, stream " + std::to_string(Stream) +
                               " " + FHost,
                           LogLevelAnomaly);
        return;
    }
    TExchange exchange;
    if (Follow(Stream, text, H2RequestHead(Fields), exchange))
        Begin(exchange);
}

void TH2Consumer::Begin(const TExchange& Exchange)
{
    if (FDownloads.size() >= MaxDownloads) {
        NameNotFollowed(Exchange);
        return;
    }
    FDownloads[Exchange.FH2Stream] = std::make_unique<TH2Download>(FRun.Bodies, Exchange);
}

void TH2Consumer::Upgraded(const std::string& Http1Request)
{
    const TRequestHead head = TRequestHead::Read(Http1Request);
    Remember(head);
    // The field comes once; sent twice its values join with a comma, which no base64url
    // holds, and so it is not read.
    std::string value;
    std::vector<TH2Setting> settings;
    std::string why;
    if (HeaderFieldList(Http1Request, "HTTP2-Settings", value) &&
        !ReadUpgradeSettings(TrimBlanks(value), settings, why)) {
        GiveUp("HTTP2-Settings of the upgrade request " + why);
        return;
    }
    FSession.Upgraded(settings);
    CheckFault();
    if (!FGaveUp.empty())
        return;
    TExchange exchange;
    if (Follow(1, Http1Request, head, exchange))
        Begin(exchange);
}

void TH2Consumer::Interim(uint32_t, const TH2Fields&) {}

void TH2Consumer::Response(uint32_t Stream, const TH2Fields& Fields)
{
    auto at = FDownloads.find(Stream);
    if (at == FDownloads.end())
        return;
    const TResponseHead head = H2ResponseHead(Fields);
    if (head.DroppedStatus()) {
        FRun.Reports.DoHttpStatus(at->second->Exchange().FPath, at->second->Exchange().FHost, head.Status);
        FDownloads.erase(at);
        return;
    }
    at->second->Respond(head);
}

void TH2Consumer::Trailers(TSide, uint32_t, const TH2Fields&)
{
    // Trailers end a body; they are no part of the file.
}

void TH2Consumer::Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length)
{
    if (Side != TSide::Server)
        return;
    auto at = FDownloads.find(Stream);
    if (at != FDownloads.end())
        at->second->Append(Bytes, Length);
}

void TH2Consumer::Ended(TSide Side, uint32_t Stream)
{
    if (Side != TSide::Server)
        return;
    auto at = FDownloads.find(Stream);
    if (at == FDownloads.end())
        return;
    std::unique_ptr<TH2Download> download = std::move(at->second);
    FDownloads.erase(at);
    if (download->EndsShort())
        ReportLostBody(*download);
    download->Finish(FSaver);
    FFinished = true;
}

void TH2Consumer::Reset(TSide Side, uint32_t Stream, uint32_t Code)
{
    auto at = FDownloads.find(Stream);
    if (at != FDownloads.end())
        Abandon(at, "stream reset by the " + std::string(SideName(Side)) + " (" + H2ErrorName(Code) + ")");
}

void TH2Consumer::GivenUp(uint32_t Stream, const std::string& Why)
{
    FRun.Reports.DoLog("HTTP/2 stream " + std::to_string(Stream) + " given up (" + Why + "): " + FHost,
                       LogLevelAnomaly);
    auto at = FDownloads.find(Stream);
    if (at != FDownloads.end())
        Abandon(at, Why);
}

void TH2Consumer::ReportLostBody(const TH2Download& Download)
{
    const uint64_t held = Download.Received();
    if (held == 0)
        return;
    FRun.Reports.LostBodyBytes += held;
    FRun.Reports.DoLog("Lost Bytes: " + Download.Exchange().FHost + Download.Exchange().FPath +
                           " Len: " + std::to_string(held) + " Itemnr " + std::to_string(FFlowNumber) + " Port " +
                           std::to_string(HostPort(FEndpoints.ClientPort)) + " Stream " +
                           std::to_string(Download.Exchange().FH2Stream),
                       LogLevelLostBody);
}

void TH2Consumer::Abandon(std::map<uint32_t, std::unique_ptr<TH2Download>>::iterator At, const std::string& Why)
{
    std::unique_ptr<TH2Download> download = std::move(At->second);
    FDownloads.erase(At);
    ReportLostBody(*download);
    download->Abandon(FSaver, Why);
}

void TH2Consumer::AbandonAll(const std::string& Why)
{
    while (!FDownloads.empty())
        Abandon(FDownloads.begin(), Why);
}
