#pragma once
// One direction of an HTTP/2 connection read frame by frame: the client's preface, padding
// and the PRIORITY flag's fields taken off, each header block (HEADERS or PUSH_PROMISE and
// its CONTINUATION frames) decoded through the direction's HPACK table, DATA handed on in
// pieces, the settings the other side must follow passed up. PRIORITY, PING, WINDOW_UPDATE
// and frames of unknown types are passed over. A frame that cannot be read stops the
// direction for good with a reason (no field value is ever part of it).
#include <cstdint>
#include <string>

#include "h2/FrameReader.h"
#include "h2/HeaderInflater.h"
#include "tcp/StreamConsumer.h"

class TH2FrameDecoder : private TH2FrameReader::TSink {
public:
    // What the direction carries, frame by frame.
    class TEvents {
    public:
        virtual ~TEvents() = default;
        // A whole header block of a HEADERS frame. Overflowed: its fields went past the
        // inflater's bound and were dropped.
        virtual void HeaderBlock(TSide Side, uint32_t Stream, bool EndStream, TH2Fields&& Fields,
                                 bool Overflowed) = 0;
        // A whole header block of a PUSH_PROMISE: the request of the promised stream.
        virtual void PushPromise(uint32_t Stream, uint32_t Promised, TH2Fields&& Fields, bool Overflowed) = 0;
        virtual void Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length) = 0;
        // A DATA frame with END_STREAM ended (after its last piece).
        virtual void DataEnded(TSide Side, uint32_t Stream) = 0;
        virtual void Reset(TSide Side, uint32_t Stream, uint32_t Code) = 0;
        // A DATA frame too short for its padding, passed over.
        virtual void BadPadding(TSide Side, uint32_t Stream) = 0;
        // One entry of a SETTINGS frame the side sent, and the side's acknowledgement of
        // the other's oldest SETTINGS not yet acknowledged.
        virtual void Setting(TSide Side, uint16_t Id, uint32_t Value) = 0;
        virtual void SettingsEnded(TSide Side) = 0;
        virtual void SettingsAcknowledged(TSide Side) = 0;
        virtual void GoAway(TSide Side, uint32_t LastStream, uint32_t Code) = 0;
    };

    // A compressed header block longer than this (a flood of CONTINUATION frames) stops the
    // direction: its decoded fields are bounded by the inflater, this bounds the work.
    static constexpr uint64_t MaxHeaderBlockBytes = 1 << 20;

    // Side: which direction it reads. The client's begins with the preface.
    TH2FrameDecoder(TSide Side, TEvents& Events);

    void Take(const uint8_t* Data, uint32_t Length);
    // The bytes go on elsewhere (a gap), or the connection was given up: nothing more is read.
    void Stop(const std::string& Why);
    bool Stopped() const { return FStopped; }
    // Why the direction stopped; empty while it goes on.
    const std::string& Fault() const { return FFault; }

    // What the other side allows this one: the largest frame, and the HPACK table.
    void SetMaxFrameSize(uint32_t Size) { FReader.SetMaxFrameSize(Size); }
    uint32_t MaxFrameSize() const { return FReader.MaxFrameSize(); }
    // Takes effect between header blocks: at once unless one is under way, else when it ends.
    bool SetHeaderTableSize(uint32_t Size);

private:
    bool FrameBegins(const TH2FrameHeader& Header) override;
    bool FramePayload(const uint8_t* Data, uint32_t Length) override;
    bool FrameEnds() override;

    // The bytes before a frame's content (pad length, priority fields, promised stream, or
    // the whole of a small control frame): how many there are, and what they say.
    uint32_t PrefixLength(const TH2FrameHeader& Header) const;
    bool PrefixDone();
    // A DATA frame that cannot hold its padding is passed over whole.
    bool PassOverData();
    // A piece of the frame's content (past its prefix, before its padding).
    bool Content(const uint8_t* Data, uint32_t Length);
    bool SettingBytes(const uint8_t* Data, uint32_t Length);
    bool BlockPiece(const uint8_t* Data, uint32_t Length, bool Last);
    bool EndBlock();
    bool Fail(const std::string& Why);
    bool TakePreface(const uint8_t*& Data, uint32_t& Length);

    const TSide FSide;
    TEvents& FEvents;
    TH2FrameReader FReader;
    TH2HeaderInflater FInflater;
    bool FStopped = false;
    std::string FFault;
    uint32_t FPrefaceHeld = 0; // bytes of the client's preface seen
    bool FFirstFrame = true;   // the next frame is the direction's first: it must be SETTINGS

    TH2FrameHeader FFrame;
    uint8_t FPrefix[8] = {};
    uint32_t FPrefixWant = 0;
    uint32_t FPrefixHeld = 0;
    uint32_t FContentLeft = 0; // content bytes still to come; the padding follows them
    bool FPassOver = false;    // the frame is passed over whole
    uint8_t FSetting[6] = {};
    uint32_t FSettingHeld = 0;

    // The header block under way, over HEADERS or PUSH_PROMISE and its CONTINUATIONs.
    bool FBlockOpen = false;
    bool FBlockIsPush = false;
    bool FBlockEndsStream = false;
    uint32_t FBlockStream = 0;
    uint32_t FBlockPromised = 0;
    uint64_t FBlockBytes = 0;
    // A table size to set once the block under way ends.
    bool FTableSizeDue = false;
    uint32_t FDueTableSize = 0;
};
