#pragma once
// The HTTP/1 session of one connection as the flow table's stream consumer: the client's
// bytes are framed into requests, the server's into responses, and each response that ends
// is saved.
#include <memory>
#include <optional>
#include <string>

#include "http/HttpRun.h"
#include "http/http.h"
#include "tcp/StreamConsumer.h"

class THttpConsumer : public TStreamConsumer {
public:
    // Where the connection went on as h2c after a 101 answering a request that asked for it.
    struct TH2cSwitch {
        // The first HTTP/2 byte of each side: the client's preface, which it may send only
        // once the 101 has come (so its next byte), and the server's first frame, just past
        // the 101's head.
        uint64_t ClientFrom = 0;
        uint64_t ServerFrom = 0;
        // The request the 101 answered, its head as sent: HTTP/2's stream 1 is its.
        std::string Request;
    };

    // Run receives the session's reports and bodies; it outlives the consumer. Tls names the
    // version and suite when the session's bytes were decrypted, for the reports.
    THttpConsumer(THttpRun& Run, const TFlowInfo& Flow, const std::string& Tls = {});

    TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) override;
    // A client gap: the request it cut is not completed. A server gap: the response it cut
    // is given up and named, its body bytes reported as lost.
    void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) override;
    void SideClosed(TSide side) override;
    // Saves a response that has ended.
    bool FinishMessage() override;
    // Body bytes thrown away are reported ("Lost Bytes: "), an unfinished download and the
    // requests still waiting are named. After a reset, a download that a resume could go on
    // from keeps its bytes in the run's resume registry for a while.
    void End(TEndReason reason) override;

    // A GET request line from the client, a status line from the server.
    bool Begins(TSide side, const uint8_t* data, uint32_t length) const override;
    // The server's answer to a request is awaited.
    bool Awaits(TSide side) const override;
    // A response whose length or chunked coding announced its end has not reached it.
    bool HoldsOpen(TSide side) const override;
    bool RewritesBytes(TSide side) const override;
    // The host and path of the current request.
    std::string Describe() const override;

    const THTTPContext& Context() const { return *FHTTP; }
    // Set once the connection switched to h2c; nothing from there on is read here.
    const TH2cSwitch* H2cSwitch() const { return FH2c ? &*FH2c : nullptr; }

private:
    // Server bytes in order; a response that ends inside them is saved and the rest goes on
    // as the next one.
    // Offset is that of the bytes' first; a switch to h2c inside them is noted, and its bytes
    // left to the consumer after this one.
    TTake TakeServer(uint64_t offset, uint8_t* data, uint32_t length);
    // "Lost Bytes: " for body bytes that are thrown away.
    void ReportLostBody();
    std::string LostBodyText() const;

    THttpRun& FRun;
    int32_t FFlowNumber;
    uint16_t FClientPort;
    std::unique_ptr<THTTPContext> FHTTP;
    uint64_t FClientNext = 0; // the offset of the client's next byte
    std::optional<TH2cSwitch> FH2c;
};
