#include "h2/FrameDecoder.h"

#include <algorithm>
#include <cstring>

#include "h2/Preface.h"
#include "platform/NetOrder.h"

using H2::TFrameType;

namespace {

std::string FrameName(uint8_t type)
{
    static const char* const names[] = {"DATA",        "HEADERS", "PRIORITY", "RST_STREAM",   "SETTINGS",
                                        "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    return type < 10 ? names[type] : "frame of type " + std::to_string(type);
}

} // namespace

TH2FrameDecoder::TH2FrameDecoder(TSide Side, TEvents& Events) : FSide(Side), FEvents(Events) {}

void TH2FrameDecoder::Stop(const std::string& Why)
{
    if (FStopped)
        return;
    FStopped = true;
    FFault = Why;
}

bool TH2FrameDecoder::Fail(const std::string& Why)
{
    Stop(Why);
    return false;
}

bool TH2FrameDecoder::TakePreface(const uint8_t*& Data, uint32_t& Length)
{
    const uint32_t n = std::min<uint32_t>(Length, static_cast<uint32_t>(H2ClientPreface.size()) - FPrefaceHeld);
    if (std::memcmp(Data, H2ClientPreface.data() + FPrefaceHeld, n) != 0)
        return Fail("no HTTP/2 client preface");
    FPrefaceHeld += n;
    Data += n;
    Length -= n;
    return true;
}

void TH2FrameDecoder::Take(const uint8_t* Data, uint32_t Length)
{
    if (FStopped)
        return;
    if (FSide == TSide::Client && FPrefaceHeld < H2ClientPreface.size() && !TakePreface(Data, Length))
        return;
    if (Length == 0)
        return;
    FReader.Take(Data, Length, *this);
    if (!FReader.Error().empty())
        Stop(FReader.Error());
}

bool TH2FrameDecoder::SetHeaderTableSize(uint32_t Size)
{
    if (FBlockOpen) {
        FTableSizeDue = true;
        FDueTableSize = Size;
        return true;
    }
    if (!FInflater.SetTableSize(Size))
        return Fail(FInflater.Error());
    return true;
}

uint32_t TH2FrameDecoder::PrefixLength(const TH2FrameHeader& Header) const
{
    const uint32_t padLength = Header.Has(H2::FlagPadded) ? 1 : 0;
    switch (static_cast<TFrameType>(Header.Type)) {
    case TFrameType::Data:
        return padLength;
    case TFrameType::Headers:
        return padLength + (Header.Has(H2::FlagPriority) ? 5 : 0);
    case TFrameType::PushPromise:
        return padLength + 4;
    case TFrameType::Priority:
    case TFrameType::RstStream:
    case TFrameType::WindowUpdate:
    case TFrameType::Ping:
    case TFrameType::GoAway:
        // Only the first eight bytes of a GOAWAY count; its debug data is passed over.
        return std::min<uint32_t>(Header.Length, 8);
    default:
        return 0;
    }
}

bool TH2FrameDecoder::FrameBegins(const TH2FrameHeader& Header)
{
    FFrame = Header;
    const auto type = static_cast<TFrameType>(Header.Type);
    const std::string name = FrameName(Header.Type);
    if (FBlockOpen && (!Header.Is(TFrameType::Continuation) || Header.Stream != FBlockStream))
        return Fail(name + " inside a header block of stream " + std::to_string(FBlockStream));
    if (!FBlockOpen && Header.Is(TFrameType::Continuation))
        return Fail("CONTINUATION without a header block");
    if (FFirstFrame && !Header.Is(TFrameType::Settings))
        return Fail("the first frame is " + name + ", not SETTINGS");
    FFirstFrame = false;

    const bool onStream = type == TFrameType::Data || type == TFrameType::Headers || type == TFrameType::PushPromise ||
                          type == TFrameType::RstStream || type == TFrameType::Priority ||
                          type == TFrameType::Continuation;
    const bool onConnection = type == TFrameType::Settings || type == TFrameType::Ping || type == TFrameType::GoAway;
    if (onStream && Header.Stream == 0)
        return Fail(name + " on stream 0");
    if (onConnection && Header.Stream != 0)
        return Fail(name + " on stream " + std::to_string(Header.Stream));

    FPrefixWant = PrefixLength(Header);
    FPrefixHeld = 0;
    FSettingHeld = 0;
    const bool exact = (type == TFrameType::Priority && Header.Length != 5) ||
                       ((type == TFrameType::RstStream || type == TFrameType::WindowUpdate) && Header.Length != 4) ||
                       (type == TFrameType::Ping && Header.Length != 8) ||
                       (type == TFrameType::GoAway && Header.Length < 8) ||
                       (type == TFrameType::Settings &&
                        (Header.Length % 6 != 0 || (Header.Has(H2::FlagAck) && Header.Length != 0)));
    FPassOver = false;
    if (type == TFrameType::Data && Header.Length < FPrefixWant)
        return PassOverData();
    if (exact || Header.Length < FPrefixWant)
        return Fail(name + " of " + std::to_string(Header.Length) + " bytes");
    if (FPrefixWant == 0)
        return PrefixDone();
    return true;
}

bool TH2FrameDecoder::PrefixDone()
{
    const auto type = static_cast<TFrameType>(FFrame.Type);
    uint32_t padding = 0;
    if ((type == TFrameType::Data || type == TFrameType::Headers || type == TFrameType::PushPromise) &&
        FFrame.Has(H2::FlagPadded)) {
        padding = FPrefix[0];
        if (padding > FFrame.Length - FPrefixWant) {
            if (type == TFrameType::Data)
                return PassOverData();
            return Fail(FrameName(FFrame.Type) + " padded beyond its length");
        }
    }
    FContentLeft = FFrame.Length - FPrefixWant - padding;
    switch (type) {
    case TFrameType::Headers:
    case TFrameType::PushPromise:
        FBlockOpen = true;
        FBlockIsPush = type == TFrameType::PushPromise;
        FBlockEndsStream = type == TFrameType::Headers && FFrame.Has(H2::FlagEndStream);
        FBlockStream = FFrame.Stream;
        FBlockPromised = FBlockIsPush ? ReadLongBE(FPrefix + FPrefixWant - 4) & 0x7fffffffu : 0;
        FBlockBytes = 0;
        if (FBlockIsPush && FSide == TSide::Client)
            return Fail("PUSH_PROMISE from the client");
        if (FBlockIsPush && FBlockPromised == 0)
            return Fail("PUSH_PROMISE of stream 0");
        break;
    case TFrameType::RstStream:
        FEvents.Reset(FSide, FFrame.Stream, ReadLongBE(FPrefix));
        break;
    case TFrameType::GoAway:
        FEvents.GoAway(FSide, ReadLongBE(FPrefix) & 0x7fffffffu, ReadLongBE(FPrefix + 4));
        break;
    case TFrameType::Settings:
        if (FFrame.Has(H2::FlagAck))
            FEvents.SettingsAcknowledged(FSide);
        break;
    default:
        break;
    }
    return !FStopped;
}

bool TH2FrameDecoder::PassOverData()
{
    // A DATA frame whose padding leaves no room: nothing of it can be body. Passed over
    // whole, its END_STREAM with it; whether that gives the connection up depends on whether
    // its stream is open, which the events know.
    FPassOver = true;
    FPrefixWant = FPrefixHeld;
    FContentLeft = 0;
    FEvents.BadPadding(FSide, FFrame.Stream);
    return !FStopped;
}

bool TH2FrameDecoder::FramePayload(const uint8_t* Data, uint32_t Length)
{
    while (Length > 0) {
        if (FPrefixHeld < FPrefixWant) {
            const uint32_t n = std::min(Length, FPrefixWant - FPrefixHeld);
            std::memcpy(FPrefix + FPrefixHeld, Data, n);
            FPrefixHeld += n;
            Data += n;
            Length -= n;
            if (FPrefixHeld == FPrefixWant && !PrefixDone())
                return false;
            continue;
        }
        if (FContentLeft == 0)
            return true; // padding, or what a frame passed over carries
        const uint32_t n = std::min(Length, FContentLeft);
        FContentLeft -= n;
        if (!Content(Data, n))
            return false;
        Data += n;
        Length -= n;
    }
    return true;
}

bool TH2FrameDecoder::Content(const uint8_t* Data, uint32_t Length)
{
    switch (static_cast<TFrameType>(FFrame.Type)) {
    case TFrameType::Data:
        FEvents.Data(FSide, FFrame.Stream, Data, Length);
        return !FStopped;
    case TFrameType::Headers:
    case TFrameType::PushPromise:
    case TFrameType::Continuation:
        return BlockPiece(Data, Length, false);
    case TFrameType::Settings:
        return SettingBytes(Data, Length);
    default:
        return true;
    }
}

bool TH2FrameDecoder::SettingBytes(const uint8_t* Data, uint32_t Length)
{
    while (Length > 0) {
        const uint32_t n = std::min<uint32_t>(Length, sizeof(FSetting) - FSettingHeld);
        std::memcpy(FSetting + FSettingHeld, Data, n);
        FSettingHeld += n;
        Data += n;
        Length -= n;
        if (FSettingHeld == sizeof(FSetting)) {
            FSettingHeld = 0;
            FEvents.Setting(FSide, ReadWordBE(FSetting), ReadLongBE(FSetting + 2));
            if (FStopped)
                return false;
        }
    }
    return true;
}

bool TH2FrameDecoder::BlockPiece(const uint8_t* Data, uint32_t Length, bool Last)
{
    FBlockBytes += Length;
    if (FBlockBytes > MaxHeaderBlockBytes)
        return Fail("header block of stream " + std::to_string(FBlockStream) + " longer than " +
                    std::to_string(MaxHeaderBlockBytes) + " bytes");
    if (!FInflater.Feed(Data, Length, Last))
        return Fail(FInflater.Error() + " in a header block of stream " + std::to_string(FBlockStream));
    return true;
}

bool TH2FrameDecoder::EndBlock()
{
    if (!BlockPiece(nullptr, 0, true))
        return false;
    FBlockOpen = false;
    const bool overflowed = FInflater.Overflowed();
    TH2Fields fields = FInflater.TakeFields();
    if (FTableSizeDue) {
        FTableSizeDue = false;
        if (!SetHeaderTableSize(FDueTableSize))
            return false;
    }
    if (FBlockIsPush)
        FEvents.PushPromise(FBlockStream, FBlockPromised, std::move(fields), overflowed);
    else
        FEvents.HeaderBlock(FSide, FBlockStream, FBlockEndsStream, std::move(fields), overflowed);
    return !FStopped;
}

bool TH2FrameDecoder::FrameEnds()
{
    const auto type = static_cast<TFrameType>(FFrame.Type);
    if (FPrefixHeld < FPrefixWant)
        return Fail(FrameName(FFrame.Type) + " ended early"); // cannot happen: lengths were checked
    switch (type) {
    case TFrameType::Data:
        if (FFrame.Has(H2::FlagEndStream) && !FPassOver)
            FEvents.DataEnded(FSide, FFrame.Stream);
        break;
    case TFrameType::Headers:
    case TFrameType::PushPromise:
    case TFrameType::Continuation:
        if (FFrame.Has(H2::FlagEndHeaders))
            return EndBlock();
        break;
    case TFrameType::Settings:
        if (!FFrame.Has(H2::FlagAck))
            FEvents.SettingsEnded(FSide);
        break;
    default:
        break;
    }
    return !FStopped;
}
