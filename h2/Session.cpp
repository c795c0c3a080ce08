#include "h2/Session.h"

#include <algorithm>

namespace {

TSide Other(TSide side)
{
    return side == TSide::Client ? TSide::Server : TSide::Client;
}

const char* SideName(TSide side)
{
    return side == TSide::Client ? "client" : "server";
}

// The interim responses (100 Continue, 103 Early Hints) that come before a final one.
bool InterimStatus(const TH2Fields& fields)
{
    for (const TH2Field& f : fields)
        if (f.Name == ":status")
            return f.Value.size() == 3 && f.Value[0] == '1' && f.Value != "101";
    return false;
}

} // namespace

TH2Session::TH2Session(TEvents& Events) : FEvents(Events) {}

void TH2Session::Upgraded(const std::vector<TH2Setting>& ClientSettings)
{
    for (const TH2Setting& s : ClientSettings)
        Setting(TSide::Client, s.Id, s.Value);
    const TSettings frame = FSettingsFrame[Index(TSide::Client)];
    FSettingsFrame[Index(TSide::Client)] = TSettings();
    const std::string wrong = OutOfBounds(frame);
    if (!wrong.empty()) {
        FFault = "client: HTTP2-Settings " + wrong;
        Decoder(TSide::Client).Stop(FFault);
        return;
    }
    Apply(TSide::Client, frame, true);
    // The request went as HTTP/1.1: the client sends nothing more on its stream.
    FLastClientStream = 1;
    FStreams[1].ClientEnded = true;
}

void TH2Session::Take(TSide Side, const uint8_t* Data, uint32_t Length)
{
    TH2FrameDecoder& decoder = Decoder(Side);
    if (!FFault.empty() || decoder.Stopped())
        return;
    decoder.Take(Data, Length);
    if (decoder.Stopped())
        FFault = std::string(SideName(Side)) + ": " + decoder.Fault();
}

void TH2Session::StopSide(TSide Side, const std::string& Why)
{
    Decoder(Side).Stop(Why);
}


void TH2Session::Open(uint32_t Stream, const TH2Fields& Fields, bool Overflowed, bool Pushed, uint32_t Parent)
{
    if (Overflowed) {
        FEvents.GivenUp(Stream, "request header fields of more than " +
                                    std::to_string(TH2HeaderInflater::MaxFieldBytes) + " bytes");
        return;
    }
    if (FStreams.size() >= MaxOpenStreams) {
        FEvents.GivenUp(Stream, "more than " + std::to_string(MaxOpenStreams) + " streams open at once");
        return;
    }
    TPhase& phase = FStreams[Stream];
    // A pushed stream's request is the server's promise: the client sends nothing on it.
    phase.ClientEnded = Pushed;
    FEvents.Request(Stream, Fields, Pushed, Parent);
}

void TH2Session::HeaderBlock(TSide Side, uint32_t Stream, bool EndStream, TH2Fields&& Fields, bool Overflowed)
{
    auto at = FStreams.find(Stream);
    if (at == FStreams.end()) {
        // Only the client opens streams, each with a higher odd number than the last; any
        // other block is of a stream that ended or was never followed.
        if (Side == TSide::Client && Stream % 2 == 1 && Stream > FLastClientStream) {
            FLastClientStream = Stream;
            Open(Stream, Fields, Overflowed, false, 0);
            if (EndStream && FStreams.count(Stream))
                SideEnded(TSide::Client, Stream);
        }
        return;
    }
    if (Overflowed) {
        FStreams.erase(at);
        FEvents.GivenUp(Stream, std::string(SideName(Side)) + " header fields of more than " +
                                    std::to_string(TH2HeaderInflater::MaxFieldBytes) + " bytes");
        return;
    }
    if (Side == TSide::Server)
        ServerHeaders(Stream, at->second, Fields);
    else
        FEvents.Trailers(TSide::Client, Stream, Fields);
    if (EndStream)
        SideEnded(Side, Stream);
}

void TH2Session::ServerHeaders(uint32_t Stream, TPhase& Phase, const TH2Fields& Fields)
{
    if (Phase.Responded) {
        FEvents.Trailers(TSide::Server, Stream, Fields);
    } else if (InterimStatus(Fields)) {
        FEvents.Interim(Stream, Fields);
    } else {
        Phase.Responded = true;
        FEvents.Response(Stream, Fields);
    }
}

void TH2Session::PushPromise(uint32_t Stream, uint32_t Promised, TH2Fields&& Fields, bool Overflowed)
{
    // The server promises streams of even numbers, each higher than the last.
    if (Promised % 2 != 0 || Promised <= FLastPromised)
        return;
    FLastPromised = Promised;
    Open(Promised, Fields, Overflowed, true, Stream);
}

void TH2Session::Data(TSide Side, uint32_t Stream, const uint8_t* Bytes, uint32_t Length)
{
    if (Length > 0 && FStreams.count(Stream))
        FEvents.Data(Side, Stream, Bytes, Length);
}

void TH2Session::DataEnded(TSide Side, uint32_t Stream)
{
    if (FStreams.count(Stream))
        SideEnded(Side, Stream);
}

void TH2Session::SideEnded(TSide Side, uint32_t Stream)
{
    auto at = FStreams.find(Stream);
    bool& ended = Side == TSide::Client ? at->second.ClientEnded : at->second.ServerEnded;
    if (ended)
        return;
    ended = true;
    const bool both = at->second.ClientEnded && at->second.ServerEnded;
    if (both)
        FStreams.erase(at);
    FEvents.Ended(Side, Stream);
}

void TH2Session::Reset(TSide Side, uint32_t Stream, uint32_t Code)
{
    auto at = FStreams.find(Stream);
    if (at == FStreams.end())
        return;
    FStreams.erase(at);
    FEvents.Reset(Side, Stream, Code);
}

void TH2Session::BadPadding(TSide Side, uint32_t Stream)
{
    // On an open stream the peer could not read on either (nghttp2 gives such a connection up);
    // on a stream that is over the frame is passed over, as nghttp2 does.
    if (FStreams.count(Stream))
        Decoder(Side).Stop("DATA padded beyond its length on stream " + std::to_string(Stream));
}

void TH2Session::GoAway(TSide, uint32_t, uint32_t)
{
    // Streams the GOAWAY leaves unanswered end with the connection, named there.
}

void TH2Session::Setting(TSide Side, uint16_t Id, uint32_t Value)
{
    // A setting named twice in one frame takes its last value, as nghttp2 reads it.
    TSettings& frame = FSettingsFrame[Index(Side)];
    if (Id == H2::SettingHeaderTableSize)
        frame.TableSize = Value;
    else if (Id == H2::SettingMaxFrameSize)
        frame.MaxFrameSize = Value;
}

void TH2Session::SettingsEnded(TSide Side)
{
    const TSettings frame = FSettingsFrame[Index(Side)];
    FSettingsFrame[Index(Side)] = TSettings();
    const std::string wrong = OutOfBounds(frame);
    if (!wrong.empty()) {
        Decoder(Side).Stop(wrong);
        return;
    }
    std::deque<TSettings>& inFlight = FInFlight[Index(Side)];
    if (inFlight.size() >= MaxSettingsInFlight) {
        Decoder(Side).Stop("more than " + std::to_string(MaxSettingsInFlight) + " SETTINGS not acknowledged");
        return;
    }
    inFlight.push_back(frame);
    Apply(Side, inFlight.back(), false);
}

std::string TH2Session::OutOfBounds(const TSettings& Frame)
{
    if (Frame.TableSize > MaxHeaderTableSize)
        return "asks for a header table of " + std::to_string(Frame.TableSize) + " bytes, more than the " +
               std::to_string(MaxHeaderTableSize) + " followed";
    if (Frame.MaxFrameSize >= 0 &&
        (Frame.MaxFrameSize < H2::DefaultMaxFrameSize || Frame.MaxFrameSize > H2::LargestMaxFrameSize))
        return "SETTINGS_MAX_FRAME_SIZE of " + std::to_string(Frame.MaxFrameSize);
    return std::string();
}

void TH2Session::SettingsAcknowledged(TSide Side)
{
    // Side acknowledges the other side's oldest SETTINGS: from here on Side's frames follow it.
    std::deque<TSettings>& inFlight = FInFlight[Index(Other(Side))];
    if (inFlight.empty())
        return;
    const TSettings acknowledged = inFlight.front();
    inFlight.pop_front();
    Apply(Other(Side), acknowledged, true);
}

void TH2Session::Apply(TSide Side, const TSettings& Wanted, bool Acknowledged)
{
    // Side's settings bound what the other side sends. Until the other side acknowledges
    // them it may still follow the older ones: only what allows more holds at once.
    TH2FrameDecoder& other = Decoder(Other(Side));
    const std::deque<TSettings>& still = FInFlight[Index(Side)];
    if (Wanted.MaxFrameSize >= 0) {
        int64_t size = Wanted.MaxFrameSize;
        for (const TSettings& s : still)
            size = std::max(size, s.MaxFrameSize);
        if (Acknowledged || size > other.MaxFrameSize())
            other.SetMaxFrameSize(static_cast<uint32_t>(size));
    }
    if (Wanted.TableSize >= 0) {
        int64_t size = Wanted.TableSize;
        for (const TSettings& s : still)
            size = std::max(size, s.TableSize);
        uint32_t& inForce = FTableSize[Index(Side)];
        if (Acknowledged || size > inForce) {
            inForce = static_cast<uint32_t>(size);
            other.SetHeaderTableSize(inForce);
        }
    }
}
