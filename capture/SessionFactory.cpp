#include "capture/SessionFactory.h"

#include "h2/Consumer.h"
#include "h2/Preface.h"
#include "http/HttpConsumer.h"
#include "http/http.h"
#include "tls/RecordReader.h"
#include "tls/TlsConsumer.h"

namespace {

// A flow's consumer until its first bytes: the HTTP/1 session answers the table's questions
// meanwhile, and stays unless the bytes are TLS records of a run that decrypts them.
class TFirstBytesChooser : public TStreamConsumer {
public:
    TFirstBytesChooser(THttpRun& http, TTlsRun& tls, const TFlowInfo& flow)
        : FHttp(http), FTls(tls), FFlow(flow), FActive(std::make_unique<THttpConsumer>(http, flow))
    {
    }

    TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) override
    {
        if (!FChosen)
            Choose(side, data, length);
        return FActive->Data(side, offset, data, length);
    }
    void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) override
    {
        FActive->Gap(side, offset, length, cause);
    }
    void SideClosed(TSide side) override { FActive->SideClosed(side); }
    bool FinishMessage() override { return FActive->FinishMessage(); }
    void End(TEndReason reason) override { FActive->End(reason); }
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
    }

    THttpRun& FHttp;
    TTlsRun& FTls;
    TFlowInfo FFlow;
    bool FChosen = false;
    std::unique_ptr<TStreamConsumer> FActive;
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
