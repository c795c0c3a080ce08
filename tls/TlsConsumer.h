#pragma once
// A TLS connection as the flow table's stream consumer: both directions' records go to a
// TTlsSession, and the plaintext to the consumer of the protocol that ALPN chose (the HTTP/1
// or the HTTP/2 session), opened when the first plaintext comes, with offsets of its own.
// What cannot be decrypted is named once, with its reason, through the run.
//
// A TTlsConnection is the connection itself; the consumer the table owns holds it, and gives
// it to the run when the flow ends while records still wait for keys, so that it outlives
// the flow until they come.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tcp/StreamConsumer.h"
#include "tls/TlsRun.h"
#include "tls/TlsSession.h"

class TTlsConnection {
public:
    // Run outlives the connection.
    TTlsConnection(TTlsRun& run, const TFlowInfo& flow);
    ~TTlsConnection();
    TTlsConnection(const TTlsConnection&) = delete;
    TTlsConnection& operator=(const TTlsConnection&) = delete;

    void Data(TSide side, const uint8_t* data, uint32_t length);
    // Bytes of the side were lost: no record after them can be read.
    void Gap(TSide side, TGapCause cause);
    void SideClosed(TSide side);
    // A message above has ended, or the server closed while records wait for keys.
    bool FinishMessage();
    // The connection ends: what is unfinished above is given up, and the connection is named
    // when it was not decrypted.
    void End(TEndReason reason);

    // Records wait for secrets the key log may still bring.
    bool WaitsForKeys() const;
    // The key log grew: waiting records are tried again, and what they held goes up.
    void KeysMayHaveArrived();
    // The run's cap on waiting records: the connection gives up what waits and is named.
    void GiveUpWaiting();

    bool Awaits(TSide side) const;
    bool HoldsOpen(TSide side) const;
    std::string Describe() const;

private:
    struct TSideState {
        uint64_t PlainOffset = 0; // plaintext handed up so far
        bool Closed = false;      // its FIN came; handed up once its records were read
        bool CloseHandedUp = false;
        bool Lost = false;        // bytes of it were lost: nothing more is read
    };

    TSideState& Of(TSide side) { return side == TSide::Client ? FClient : FServer; }
    // A direction's application data, from the session.
    void Plaintext(TSide side, const uint8_t* data, uint32_t length);
    // Hands what was gathered up to the consumer of the plaintext.
    void HandUpGathered();
    void HandUp(TSide side, uint8_t* data, uint32_t length);
    // Opens the consumer of the plaintext: false when the protocol is not read here.
    bool OpenInner();
    // After each call into the session: its waiting bytes to the run, a fault named once,
    // closes handed up when nothing of the side waits any more.
    void Settle();
    void HandUpCloses();
    // Lets the session go with the records that wait in it (they are not read any more).
    void DropSession();
    void Name(const std::string& reason);
    // "TLS 1.3 TLS_AES_128_GCM_SHA256", once the hellos were read.
    std::string TlsText() const;

    TTlsRun& FRun;
    TFlowInfo FFlow;
    std::unique_ptr<TTlsSession> FSession;
    std::unique_ptr<TStreamConsumer> FInner;
    // Plaintext that came before the server's choice of protocol was known (early data).
    std::vector<uint8_t> FEarly;
    // The plaintext of one call into the session, gathered from its records and handed up
    // in one piece (so that a body is written once per segment, not once per record); a
    // change of side hands up what was gathered first, so the order of the two stays.
    std::vector<uint8_t> FGathered;
    TSide FGatheredSide = TSide::Client;
    TSideState FClient;
    TSideState FServer;
    uint64_t FWaitingCounted = 0;
    bool FNamed = false;
    bool FInnerRefused = false;
    bool FCountedDecrypted = false;
    std::string FLostReason;
};

class TTlsConsumer : public TStreamConsumer {
public:
    TTlsConsumer(TTlsRun& run, const TFlowInfo& flow);
    ~TTlsConsumer() override;

    TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) override;
    void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) override;
    void SideClosed(TSide side) override;
    bool FinishMessage() override;
    // While records wait for keys and the run lingers, the connection goes on in the run.
    void End(TEndReason reason) override;

    // A stream of records cannot be picked up after a gap.
    bool Begins(TSide side, const uint8_t* data, uint32_t length) const override;
    bool Awaits(TSide side) const override;
    bool HoldsOpen(TSide side) const override;
    bool RewritesBytes(TSide side) const override;
    std::string Describe() const override;

private:
    TTlsRun& FRun;
    std::unique_ptr<TTlsConnection> FConnection;
};
