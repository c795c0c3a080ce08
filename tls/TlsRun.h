#pragma once
// What the TLS side of one capture run shares between its connections: the key log (and the
// file it is followed from), the factory of the consumers that read the plaintext, the
// report of every connection not decrypted, the cap on record bytes waiting for their keys
// over all connections, and the connections whose flow ended while records still waited.
//
// Live, a browser writes a session's secrets to its key log a moment after the bytes they
// open, and the file is read only now and then: a connection that ends before its secrets
// were read stays here (Linger) for LingerTime, and what its records hold is read when the
// key log grows. Reading capture files, the key log is read whole before the first frame and
// nothing lingers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "tcp/StreamConsumer.h"
#include "tls/KeyLog.h"
#include "tls/KeyLogFile.h"

// A connection the TLS side could not decrypt (in whole or from some point on), for reports.
struct TTlsNotDecrypted {
    TFlowInfo Flow;
    std::string ServerName; // from the ClientHello; empty when it named none or was not seen
    std::string Tls;        // the version and suite, when the hellos were read
    std::string Reason;     // never a secret
};

class TTlsConnection;

class TTlsRun {
public:
    // The records waiting for their keys in all connections together are kept up to this
    // many bytes; past it the connection that waited longest is given up and named.
    static constexpr uint64_t DefaultMaxWaitingBytes = uint64_t(64) << 20;
    // How long a connection whose flow ended waits for its secrets, live.
    static constexpr std::chrono::milliseconds DefaultLingerTime{10000};

    // The consumer of a decrypted connection's plaintext for the protocol its ALPN names
    // ("h2", "http/1.1", or empty when none was chosen), or nullptr when it is none read here.
    // Tls names the version and suite for the reports.
    using TInnerFactory = std::function<std::unique_ptr<TStreamConsumer>(const TFlowInfo& flow,
                                                                         const std::string& alpn,
                                                                         const std::string& tls)>;
    using TNotDecryptedEvent = std::function<void(const TTlsNotDecrypted& connection)>;
    using TClock = std::function<std::chrono::milliseconds()>;

    TTlsRun();
    TTlsRun(const TTlsRun&) = delete;
    TTlsRun& operator=(const TTlsRun&) = delete;
    ~TTlsRun();

    // Set by the front end before the run.
    TInnerFactory OpenInner;
    TNotDecryptedEvent OnNotDecrypted;
    // Connections that end while waiting for keys linger (a live run).
    bool Lingers = false;
    std::chrono::milliseconds LingerTime = DefaultLingerTime;
    uint64_t MaxWaitingBytes = DefaultMaxWaitingBytes;
    // Monotonic time for the lingering connections; the steady clock unless set.
    TClock Clock;

    // TLS connections are decrypted at all: a key log was given (in text or as a file).
    bool Enabled() const { return FEnabled; }
    // The key log's text, fed in any pieces (for tests and for front ends that hold it).
    void TakeKeyLogText(const char* text, size_t length);
    // Reads the key log file whole, a last line without its line end too (capture files).
    // False when it cannot be read.
    bool ReadKeyLogFile(const std::string& fileName);
    // Follows the key log file from now on (live); what it holds now is read at once. False
    // when it cannot be read now: it may appear later, and is polled all the same.
    bool FollowKeyLogFile(const std::string& fileName);
    bool FollowsKeyLogFile() const { return FKeyLogFile != nullptr; }
    // Reads what the key log file gained (when one is followed), and lets the connections
    // that wait try again when it gained secrets; gives up lingering connections whose time
    // is up.
    void Poll();
    // The run ends: the key log is read a last time, and every connection still lingering
    // is read as far as its keys go, named when it is not decrypted, and let go.
    void EndAll();

    const TKeyLog& Keys() const { return FKeys; }
    // Connections whose plaintext reached a consumer, and connections named not decrypted.
    std::atomic<uint64_t> ConnectionsDecrypted{0};
    std::atomic<uint64_t> ConnectionsNotDecrypted{0};
    // Record bytes waiting for keys in all connections now, and at most so far.
    uint64_t WaitingBytes() const { return FWaitingBytes; }
    uint64_t PeakWaitingBytes() const { return FPeakWaitingBytes; }
    size_t LingeringConnections() const { return FLingering.size(); }

    // For the connections (TlsConsumer.cpp).
    // A connection's records that wait for keys changed from before to now bytes; a
    // connection that waits is tried again when keys arrive, and may be given up for the cap.
    void WaitingChanged(TTlsConnection& connection, uint64_t before, uint64_t now);
    // The connection's flow ended (reason) while it waited for keys: it is kept until they
    // come or its time is up.
    void Linger(std::unique_ptr<TTlsConnection> connection, TEndReason reason);
    void ReportNotDecrypted(const TTlsNotDecrypted& connection);

private:
    struct TLingering {
        std::unique_ptr<TTlsConnection> Connection;
        TEndReason Reason;
        std::chrono::milliseconds Deadline;
    };

    std::chrono::milliseconds Now() const;
    // The waiting connections try again; the lingering ones that no longer wait end.
    void KeysArrived();
    // Lingering connections whose records no longer wait end, and so do those whose time is
    // up, or every one when all is set.
    void EndLingering(bool all);

    TKeyLog FKeys;
    std::unique_ptr<TKeyLogFile> FKeyLogFile;
    bool FEnabled = false;
    uint64_t FSecretsSeen = 0;
    // Oldest first: the connections whose records wait for keys now.
    std::list<TTlsConnection*> FWaiting;
    std::deque<TLingering> FLingering;
    uint64_t FWaitingBytes = 0;
    uint64_t FPeakWaitingBytes = 0;
};
