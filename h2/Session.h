#pragma once
// Both directions of one HTTP/2 connection, read into what happens on each stream: its
// request, its final response (interim 1xx apart), data with the end of each side, trailers,
// pushed requests, resets. The settings each side sends bound the frames and the HPACK table
// of the other. Streams open at once are bounded; one past the bound is named and passed
// over. A fault gives the whole connection up with a reason.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "h2/FrameDecoder.h"
#include "h2/UpgradeSettings.h"

class TH2Session : private TH2FrameDecoder::TEvents {
public:
    class TEvents {
    public:
        virtual ~TEvents() = default;
        // A stream's request; Pushed: promised by the server with Parent's response.
        virtual void Request(uint32_t Stream, const TH2Fields& Fields, bool Pushed, uint32_t Parent) = 0;
        virtual void Interim(uint32_t Stream, const TH2Fields& Fields) = 0;
        virtual void Response(uint32_t Stream, const TH2Fields& Fields) = 0;
        virtual void Trailers(TSide Side, uint32_t Stream, const TH2Fields& Fields) = 0;
        virtual void Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length) = 0;
        // The side sent END_STREAM: nothing more of it comes on the stream.
        virtual void Ended(TSide Side, uint32_t Stream) = 0;
        // RST_STREAM from Side: the stream is over, whatever it had sent.
        virtual void Reset(TSide Side, uint32_t Stream, uint32_t Code) = 0;
        // The stream is not followed any further (too many open, fields past their bound).
        virtual void GivenUp(uint32_t Stream, const std::string& Why) = 0;
    };

    // Streams followed at once; another is named and passed over.
    static constexpr size_t MaxOpenStreams = 1024;
    // The largest HPACK table a side may ask the other to keep: past it the connection is
    // given up, as each decoder's table takes that much memory.
    static constexpr uint32_t MaxHeaderTableSize = 64 * 1024;
    // SETTINGS frames of one side not yet acknowledged by the other.
    static constexpr size_t MaxSettingsInFlight = 32;

    explicit TH2Session(TEvents& Events);

    // The connection went on as HTTP/2 from an HTTP/1.1 request that asked for h2c, before
    // any of its frames: stream 1 is that request's, which the client has sent whole, and
    // ClientSettings (its HTTP2-Settings) bind the server's frames and HPACK table at once,
    // as no acknowledgement of them comes. Settings out of bounds are a fault.
    void Upgraded(const std::vector<TH2Setting>& ClientSettings);
    // The side's bytes in order.
    void Take(TSide Side, const uint8_t* Data, uint32_t Length);
    // Nothing more of the side is read (its bytes went on elsewhere); the other side goes on.
    void StopSide(TSide Side, const std::string& Why);
    // The connection cannot be read on: the first fault of either side's frames, with its
    // side named; empty while both go on.
    const std::string& Fault() const { return FFault; }

private:
    struct TPhase {
        bool Responded = false; // its final response header came
        bool ClientEnded = false;
        bool ServerEnded = false;
    };
    // The settings one SETTINGS frame changed that bound the other side.
    struct TSettings {
        int64_t TableSize = -1;
        int64_t MaxFrameSize = -1;
    };

    void HeaderBlock(TSide Side, uint32_t Stream, bool EndStream, TH2Fields&& Fields, bool Overflowed) override;
    void PushPromise(uint32_t Stream, uint32_t Promised, TH2Fields&& Fields, bool Overflowed) override;
    void Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length) override;
    void DataEnded(TSide Side, uint32_t Stream) override;
    void Reset(TSide Side, uint32_t Stream, uint32_t Code) override;
    void BadPadding(TSide Side, uint32_t Stream) override;
    void Setting(TSide Side, uint16_t Id, uint32_t Value) override;
    void SettingsEnded(TSide Side) override;
    // What is wrong with settings Side asked for; empty when they can be followed.
    static std::string OutOfBounds(const TSettings& Frame);
    void SettingsAcknowledged(TSide Side) override;
    void GoAway(TSide Side, uint32_t LastStream, uint32_t Code) override;

    // A new stream's request: followed when there is room and its fields were kept.
    void Open(uint32_t Stream, const TH2Fields& Fields, bool Overflowed, bool Pushed, uint32_t Parent);
    void ServerHeaders(uint32_t Stream, TPhase& Phase, const TH2Fields& Fields);
    // The side ended the stream; it goes once both have.
    void SideEnded(TSide Side, uint32_t Stream);
    // Applies what Side asked of the other side's frames: the larger of what is in force
    // and Wanted at once, exactly Wanted once acknowledged.
    void Apply(TSide Side, const TSettings& Wanted, bool Acknowledged);
    TH2FrameDecoder& Decoder(TSide Side) { return Side == TSide::Client ? FClient : FServer; }
    static int Index(TSide Side) { return Side == TSide::Client ? 0 : 1; }

    TEvents& FEvents;
    TH2FrameDecoder FClient{TSide::Client, *this};
    TH2FrameDecoder FServer{TSide::Server, *this};
    std::map<uint32_t, TPhase> FStreams;
    uint32_t FLastClientStream = 0;
    uint32_t FLastPromised = 0;
    TSettings FSettingsFrame[2];            // of the SETTINGS frame each side is sending
    std::deque<TSettings> FInFlight[2];     // each side's SETTINGS not yet acknowledged
    std::string FFault;
    uint32_t FTableSize[2] = {H2::DefaultHeaderTableSize, H2::DefaultHeaderTableSize}; // in force, by receiver
};
