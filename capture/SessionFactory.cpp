#include "capture/SessionFactory.h"

#include <algorithm>

#include "h2/Consumer.h"
#include "h2/Preface.h"
#include "http/HttpConsumer.h"
#include "http/http.h"
#include "tls/RecordReader.h"
#include "tls/TlsConsumer.h"

namespace {

// A flow's consumer until its first bytes: the HTTP/1 session answers the table's questions
// meanwhile, and stays unless the bytes are TLS records of a run that decrypts them. An
// HTTP/1 session that a 101 switches to h2c hands the connection on to an HTTP/2 session,
// from the byte where each side's HTTP/2 begins.
class TFirstBytesChooser : public TStreamConsumer {
public:
    TFirstBytesChooser(THttpRun& http, TTlsRun& tls, const TFlowInfo& flow) : FHttp(http), FTls(tls), FFlow(flow)
    {
        auto http1 = std::make_unique<THttpConsumer>(http, flow);
        FHttp1 = http1.get();
        FActive = std::move(http1);
    }

    TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) override
    {
        if (!FChosen)
            Choose(side, data, length);
        if (FBeforeSwitch && side == TSide::Client && offset < FClientFrom) {
            // Still the upgraded request's, never HTTP/2.
            const uint32_t before = static_cast<uint32_t>(std::min<uint64_t>(length, FClientFrom - offset));
            if (before == length)
                return TTake::Taken;
            offset += before;
            data += before;
            length -= before;
        }
        const TTake take = FActive->Data(side, offset, data, length);
        // Only the server's 101 switches the connection.
        if (side == TSide::Server && FHttp1 && FHttp1->H2cSwitch())
            SwitchToH2c(offset, data, length);
        return take;
    }
    void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) override
    {
        FActive->Gap(side, offset, length, cause);
    }
    void SideClosed(TSide side) override { FActive->SideClosed(side); }
    bool FinishMessage() override { return FActive->FinishMessage(); }
    void End(TEndReason reason) override
    {
        FActive->End(reason);
        if (FBeforeSwitch)
            FBeforeSwitch->End(reason);
    }
    bool Begins(TSide side, const uint8_t* data, uint32_t length) const override
    {
        return FActive->Begins(side, data, length);
    }
    bool Awaits(TSide side) const override { return FActive->Awaits(side); }
    bool HoldsOpen(TSide side) const override { return FActive->HoldsOpen(side); }
    bool RewritesBytes(TSide side) const override { return FActive->RewritesBytes(side); }
    std::string Describe() const override { return FActive->Describe(); }

private:
    void Choose(TSide side, const uint8_t* data, uint32_t length)
    {
        FChosen = true;
        // Either side's first bytes: a capture that missed the ClientHello still shows the
        // server's records, and such a connection is named, not passed over.
        if (FTls.Enabled() && TRecordReader::LooksLikeRecord(data, length))
            FActive = std::make_unique<TTlsConsumer>(FTls, FFlow);
        // HTTP/2 without TLS, the client knowing beforehand that the server speaks it.
        else if (side == TSide::Client && BeginsWithH2Preface(data, length))
            FActive = std::make_unique<TH2Consumer>(FHttp, FFlow);
        else
            return;
        FHttp1 = nullptr;
    }

    // The HTTP/1 session has just taken the server's bytes in which the connection switched
    // to h2c: the HTTP/2 session goes on with those of them after the 101, and with all of
    // both sides' that come later.
    void SwitchToH2c(uint64_t offset, uint8_t* data, uint32_t length)
    {
        const THttpConsumer::TH2cSwitch at = *FHttp1->H2cSwitch();
        auto h2 = std::make_unique<TH2Consumer>(FHttp, FFlow);
        h2->Upgraded(at.Request);
        // Kept for the end of the flow, when it names what it left unanswered as it always did.
        FBeforeSwitch = std::move(FActive);
        FHttp1 = nullptr;
        FClientFrom = at.ClientFrom;
        FActive = std::move(h2);
        const uint64_t end = offset + length;
        if (at.ServerFrom >= offset && at.ServerFrom < end)
            FActive->Data(TSide::Server, at.ServerFrom, data + (at.ServerFrom - offset),
                          static_cast<uint32_t>(end - at.ServerFrom));
    }

    THttpRun& FHttp;
    TTlsRun& FTls;
    TFlowInfo FFlow;
    bool FChosen = false;
    std::unique_ptr<TStreamConsumer> FActive;
    THttpConsumer* FHttp1 = nullptr;                // FActive while it is the HTTP/1 session
    std::unique_ptr<TStreamConsumer> FBeforeSwitch; // the HTTP/1 session a switch to h2c ended
    uint64_t FClientFrom = 0;                       // where the client's HTTP/2 begins after it
};

bool NamesHttp1(const std::string& alpn)
{
    return alpn.empty() || alpn == "http/1.1" || alpn == "http/1.0";
}

} // namespace

TSessionFactory::TSessionFactory(THttpRun& http, TTlsRun& tls) : FHttp(http), FTls(tls)
{
    FTls.OpenInner = [this](const TFlowInfo& flow, const std::string& alpn, const std::string& tlsText) {
        return OpenPlaintext(flow, alpn, tlsText);
    };
}

bool TSessionFactory::FollowsFromMiddle(const uint8_t* data, uint32_t length) const
{
    return THTTPContext::BeginsRequest(data, length) ||
           (FTls.Enabled() && TRecordReader::LooksLikeRecord(data, length));
}

std::unique_ptr<TStreamConsumer> TSessionFactory::Open(const TFlowInfo& flow)
{
    // Reset downloads whose time is up go as new connections come.
    FHttp.Resume.Expire();
    return std::make_unique<TFirstBytesChooser>(FHttp, FTls, flow);
}

std::unique_ptr<TStreamConsumer> TSessionFactory::OpenPlaintext(const TFlowInfo& flow, const std::string& alpn,
                                                                const std::string& tls)
{
    if (NamesHttp1(alpn))
        return std::make_unique<THttpConsumer>(FHttp, flow, tls);
    if (alpn == "h2")
        return std::make_unique<TH2Consumer>(FHttp, flow, tls);
    return nullptr;
}
