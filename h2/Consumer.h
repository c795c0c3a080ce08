#pragma once
// The HTTP/2 session of one connection as the flow table's stream consumer: both directions
// read into streams, and each stream's response saved as the HTTP/1 session saves one (the
// same names, method filter, dropped statuses, decoded copies, records and overwrite rules),
// each through a body writer of its own. A body cut by RST_STREAM, a gap or the connection's
// end is named as incomplete; a connection that cannot be read on is given up and named.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "h2/Download.h"
#include "h2/Session.h"
#include "http/HttpRun.h"
#include "http/RequestHead.h"
#include "http/ResponseSaver.h"
#include "tcp/StreamConsumer.h"

class TH2Consumer : public TStreamConsumer, private TH2Session::TEvents {
public:
    // Downloads followed at once on one connection; a request past them is named as not
    // followed, its response passed over.
    static constexpr size_t MaxDownloads = 256;

    // Run receives the reports and bodies; it outlives the consumer. Tls names the version
    // and suite when the session's bytes were decrypted, for the records.
    TH2Consumer(THttpRun& Run, const TFlowInfo& Flow, const std::string& Tls = {});

    // The connection switched to h2c by a 101 answering Http1Request (its head as sent, with
    // its HTTP2-Settings), before any HTTP/2 byte: stream 1's response is that request's, saved
    // under its host and path. An HTTP2-Settings that cannot be read gives the connection up.
    void Upgraded(const std::string& Http1Request);

    TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) override;
    // A client gap: no later request can be read (the client's HPACK table is lost), the
    // downloads under way go on. A server gap: the connection is given up.
    void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) override;
    void SideClosed(TSide side) override;
    // A stream's response was saved since the last call.
    bool FinishMessage() override;
    // Downloads still under way are named as incomplete, their body bytes reported as lost.
    void End(TEndReason reason) override;

    // The client's preface; nothing on the server's side can be taken up after a gap.
    bool Begins(TSide side, const uint8_t* data, uint32_t length) const override;
    // A stream waits for its response.
    bool Awaits(TSide side) const override;
    bool HoldsOpen(TSide side) const override;
    bool RewritesBytes(TSide side) const override;
    // "HTTP/2 ", the host and path of the latest request, and the streams under way.
    std::string Describe() const override;

    // Why the connection was given up; empty while it is read.
    const std::string& GaveUp() const { return FGaveUp; }

private:
    void Request(uint32_t Stream, const TH2Fields& Fields, bool Pushed, uint32_t Parent) override;
    void Interim(uint32_t Stream, const TH2Fields& Fields) override;
    void Response(uint32_t Stream, const TH2Fields& Fields) override;
    void Trailers(TSide Side, uint32_t Stream, const TH2Fields& Fields) override;
    void Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length) override;
    void Ended(TSide Side, uint32_t Stream) override;
    void Reset(TSide Side, uint32_t Stream, uint32_t Code) override;
    void GivenUp(uint32_t Stream, const std::string& Why) override;

    // The exchange a followed request begins, from its head (Text as the method filter reads
    // it); false when its response is not saved.
    bool Follow(uint32_t Stream, const std::string& Text, const TRequestHead& Head, TExchange& Exchange);
    // Keeps a download for the stream's followed request, or names it when there is no room.
    void Begin(const TExchange& Exchange);
    // The request's host, when it names one, and path are the latest.
    void Remember(const TRequestHead& Head);
    // A request past MaxDownloads: named, its response passed over.
    void NameNotFollowed(const TExchange& Exchange);
    // Every download under way is named as incomplete (Why follows the reason).
    void AbandonAll(const std::string& Why);
    void Abandon(std::map<uint32_t, std::unique_ptr<TH2Download>>::iterator At, const std::string& Why);
    // A fault of the session gives the connection up, named once.
    void CheckFault();
    void GiveUp(const std::string& Why);
    void ReportLostBody(const TH2Download& Download);

    THttpRun& FRun;
    TEndpoints FEndpoints;
    int32_t FFlowNumber;
    TResponseSaver FSaver;
    TH2Session FSession{*this};
    std::map<uint32_t, std::unique_ptr<TH2Download>> FDownloads;
    std::string FHost;         // of the latest request: a request that names none goes to it
    std::string FLatest;       // host and path of the latest request, for Describe
    bool FFinished = false;    // see FinishMessage
    std::string FGaveUp;
};
