#pragma once
// The consumers of a run's flows. A flow starts as an HTTP/1 session, and its first bytes
// decide whether it stays one: TLS records, when the run decrypts TLS, make it a TLS
// connection whose plaintext goes to the session its ALPN names (HTTP/1 or HTTP/2), and the
// HTTP/2 preface an HTTP/2 session. An HTTP/1 connection thus goes exactly as the HTTP/1
// session alone would have it, up to a 101 that switches it to h2c: from there on an HTTP/2
// session reads it, its stream 1 answering the request the 101 answered.
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpRun.h"
#include "tcp/StreamConsumer.h"
#include "tls/TlsRun.h"

class TSessionFactory : public TConsumerFactory {
public:
    // Both outlive the factory and every consumer it opens. Sets the TLS side's factory of
    // the sessions that read its plaintext.
    TSessionFactory(THttpRun& http, TTlsRun& tls);

    // A connection picked up in its middle is followed from its next GET request, or, when
    // TLS is decrypted, from a record (to be named: its handshake was not captured).
    bool FollowsFromMiddle(const uint8_t* data, uint32_t length) const override;
    std::unique_ptr<TStreamConsumer> Open(const TFlowInfo& flow) override;

    // The session for a decrypted connection's plaintext, by its ALPN; nullptr for a
    // protocol whose files are not saved.
    std::unique_ptr<TStreamConsumer> OpenPlaintext(const TFlowInfo& flow, const std::string& alpn,
                                                   const std::string& tls);

private:
    THttpRun& FHttp;
    TTlsRun& FTls;
};
