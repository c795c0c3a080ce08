// Framing, engine against an independent parser. A connection's pipelined requests (with
// bodies framed by length or chunks, some after "Expect: 100-continue") and their responses
// (length, chunks with extensions and trailers, close-delimited as the last one, interim 1xx,
// 204, 304 and HEAD without a body) are generated from the fuzzer's bytes, cut into TCP
// segments and dispatched through a connection table as a capture would bring them; another
// connection on the same ports may follow its end. The same byte streams go through
// libhttp-parser. Response by response, in order, what the engine did (saved a body, dropped
// the status, saved nothing, named a download incomplete) must be what the body and status
// that http_parser found call for, and what a reset that ends a connection leaves of it.
//
// The generator stays inside HTTP that any parser must frame alike: CR LF line ends, a SYN
// first, every byte of both streams sent. Where the engine is lenient on purpose (bare LF, a
// stream picked up in its middle) the two may rightly differ, so none of that is generated;
// field names in any case are, since both must take them.
//
// Input: the generator's choices, read front to back (a byte past the end reads as 0):
//   byte 0        exchanges - 1 (low 6 bits); bit 6: bytes 11-13 hold extras (ReadExtras),
//                 otherwise there are none and the exchanges begin at byte 11
//   byte 1        connection flags (TConnection)
//   bytes 2-9     client and server initial sequence numbers, big-endian
//   byte 10       how the server's segments come out of order (Deliveries)
//   bytes 11-13   the extras, when byte 0 asks for them: the client's segments out of order,
//                 a reset, another connection on the same ports
//   9 bytes each  one exchange (GenerateExchange)
//   the rest      segment cuts, one byte each (CutSegments), until both streams are cut;
//                 when the extras ask for another connection, its bytes follow in this same
//                 layout (up to MaxConnections)
//
// KESTRUP_FRAMING_AVOID (environment): a comma-separated list of generator features left
// out, so that a long run can look past a fault that is known and not yet fixed:
//   half-close   the client shuts its side after its last request
//   te-variant   a Transfer-Encoding other than a plain "chunked" ("Chunked", "gzip, chunked", ...)
//   chunk-bws    a blank before a chunk extension's ';'
//   304-length   a 304 that announces the Content-Length of what it stands for
//   interim-extra  an interim response with a header field in it (103 Early Hints)
//   interim-dropped  interim responses before a 301, 302, 304 or 404
//   trailers     trailer fields after a last chunk
//   swap-first   the server's first segment coming after its second
//   repeat-after-end  the connection's last segment again after the connection has ended
//   escapes      header values holding %-escapes of line ends and of field names, which
//                are bytes of their value and never frame a message
//   client-disorder  a client segment captured ahead of the one before it (PullClientAhead):
//                the client's bytes are put back in order like the server's
//   rst          a reset from either side (TReset): one in the window ends the connection,
//                one outside it changes nothing
//   port-reuse   another connection on the same addresses and ports after this one's end
// KESTRUP_FRAMING_SHOW: print every generated exchange, not only those that disagree.
// KESTRUP_FRAMING_COUNT: at exit, print how many inputs carried each of the features above
// that a connection's extras choose.
// KESTRUP_FRAMING_ONLY: only a disagreement whose text holds this is a failure, so that a
// minimizer (fuzz/minimize_framing.py, or -minimize_crash) keeps to one finding instead of
// sliding to another.
#include <http_parser.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "capture/Engine.h"

namespace {

std::string Folder;
std::set<std::string> Avoided;
bool Show = false;
std::string Only;

bool Allowed(const char* feature)
{
    return Avoided.count(feature) == 0;
}

// The statuses whose responses the engine reports as dropped instead of saving them.
bool DroppedStatus(int status)
{
    return status == 301 || status == 302 || status == 304 || status == 404;
}

// Whether the engine keeps an empty body as an empty file: the response could have had a
// body (a HEAD, a 204, a 205, a 304 or a range part say that none comes).
bool EmptyBodyIsAFile(const std::string& method, int status)
{
    return method != "HEAD" && status != 204 && status != 205 && status != 206 && status != 304;
}

// The fuzzer's bytes as a sequence of choices.
class TChoices {
public:
    TChoices(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
    uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
    uint32_t Word32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | Byte();
        return v;
    }
    bool Exhausted() const { return FAt >= FSize; }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FAt = 0;
};

// ---------------------------------------------------------------------------------------
// The generator

struct TExchange {
    std::string Method;
    std::string Path;
    std::string Request;     // head and body as sent
    size_t RequestHead = 0;  // length of the head
    std::string RequestBody; // the body's content
    bool Expect = false;
    std::string Response; // interim responses, then the final head and body as sent
    size_t FinalAt = 0;   // where the final response begins
    int Status = 0;
    std::string ResponseBody; // the body's content
    std::string Framing;      // how the response body is framed, for reports
};

// One segment as the engine gets it: a piece of a stream, a side's FIN alone at its stream's
// end, or a reset (At and Length 0: its number follows from where its sender stands).
struct TCut {
    enum TKind : uint8_t { Data, Fin, Reset };
    bool FromServer;
    size_t At, Length;
    TKind Kind = Data;
};

// A reset in a connection (byte 12 of the extras: bit 0 a reset, bit 1 from the server, bit
// 2 with an ACK, bit 3 the segments after it still come, bits 4-6 its number, ResetOffset;
// byte 13 where it comes, PlaceReset).
struct TReset {
    bool Present = false;
    bool FromServer = false;
    bool Ack = false;
    bool RestFollows = false;
    uint8_t SeqKind = 0;
    uint8_t Where = 0;
    // In the window, the reset ends the connection; outside it, it changes nothing.
    bool InWindow() const { return Present && SeqKind < 4; }
};

struct TConnection {
    std::vector<TExchange> Exchanges;
    size_t FirstIndex = 0; // the number of its first exchange among all of the capture's
    uint32_t ClientISN = 0, ServerISN = 0;
    bool Pipelined = false;    // flags bit 0: every request goes before the first response
    bool HalfClose = false;    // bit 1: the client's FIN follows its last request
    bool ServerCloses = false; // bit 2 (and a close-delimited last body): the server's FIN ends it
    bool FinAlone = false;     // bit 3: the server's FIN in a segment of its own
    bool SynAck = false;       // bit 4: the server's SYN-ACK is captured
    size_t DefaultCut = 1460;  // bits 5-7: segment length once the cut bytes run out
    uint8_t Disorder = 0;      // see Deliveries
    uint8_t ClientDisorder = 0; // extras byte 11, see PullClientAhead
    bool ReusedAfter = false;   // extras byte 11 bit 2: another connection on these ports follows
    bool ClientCloses = false;  // the client's FIN alone after everything, so that it has ended
    TReset Reset;
    std::string Client, Server;
    std::vector<TCut> Cuts; // the streams cut into segments, in sequence order
    std::vector<TCut> Wire; // the segments in the order the engine gets them, FINs and reset too
};

using TCapture = std::vector<TConnection>;

// Connections one after the other on the same ports, at the most.
constexpr size_t MaxConnections = 4;

// The most a TCP segment carries in IPv4.
constexpr size_t MaxSegment = 65535 - 20 - 20;

// Streams are kept short enough for hundreds of runs a second.
constexpr size_t MaxStreamBytes = 256 << 10;

size_t BodyLength(uint8_t code, size_t used)
{
    size_t n = code < 128 ? code : code < 224 ? 128 + (code - 128) * 64u : 6272 + (code - 224) * 2048u;
    return used + n > MaxStreamBytes ? code & 127 : n;
}

// The generator's byte loops are not worth coverage: what they make shows in the engine's.
#define KESTRUP_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Body content of one kind: plain bytes that differ per exchange (a body saved under another
// exchange's name shows), text, or text that looks like framing, to lure a parser that loses
// its place into taking it for a message.
KESTRUP_NO_COVERAGE std::string BodyContent(TChoices& choices, size_t exchange, size_t length, uint8_t kind)
{
    std::string out(length, '\0');
    char* const p = out.data();
    const std::string k = std::to_string(exchange);
    std::string decoy;
    switch (kind & 7) {
    case 0:
    case 1:
        for (size_t i = 0; i < length; ++i)
            p[i] = static_cast<char>((exchange * 31 + i * 7 + (kind >> 3)) & 0xFF);
        return out;
    case 2:
        decoy = "line of body " + k + "\r\n";
        break;
    case 3:
        decoy = "GET /decoy" + k + " HTTP/1.1\r\nHost: fuzz.test\r\n\r\n";
        break;
    case 4:
        decoy = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake" + k;
        break;
    case 5:
        decoy = "\r\n0\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n" + k;
        break;
    default:
        // Bytes as the fuzzer gives them, then a pattern once they run out.
        for (size_t i = 0; i < length; ++i)
            p[i] = static_cast<char>(choices.Exhausted() || i >= 256 ? 'a' + (i + exchange) % 26 : choices.Byte());
        return out;
    }
    for (size_t i = 0, from = (kind >> 3) % decoy.size(); i < length; ++i, from = (from + 1) % decoy.size())
        p[i] = decoy[from];
    return out;
}

std::string Hex(size_t n, bool upper, bool zeros)
{
    char text[32];
    std::snprintf(text, sizeof text, upper ? "%s%zX" : "%s%zx", zeros ? "00" : "", n);
    return text;
}

// content in chunked coding. style: bits 0-2 chunks - 1, bit 3 upper-case digits, bit 4
// leading zeros, bit 5 extensions, bit 6 a blank before them, bit 7 trailer fields.
std::string Chunked(const std::string& content, uint8_t style, size_t exchange)
{
    const size_t pieces = 1 + (style & 7);
    const bool upper = style & 8, zeros = style & 16, extensions = style & 32;
    const bool bws = (style & 64) && extensions && Allowed("chunk-bws");
    const std::string ext = extensions ? std::string(bws ? " ;" : ";") + "ext=" + std::to_string(exchange) +
                                             (exchange % 2 ? ";q=\"a b\"" : "")
                                       : "";
    std::string out;
    size_t at = 0;
    uint32_t seed = style * 2654435761u + static_cast<uint32_t>(exchange);
    for (size_t p = 0; p < pieces && at < content.size(); ++p) {
        size_t left = content.size() - at;
        size_t n = p + 1 == pieces ? left : 1 + (seed = seed * 1103515245u + 12345u) % left;
        out += Hex(n, upper, zeros) + ext + "\r\n" + content.substr(at, n) + "\r\n";
        at += n;
    }
    out += (zeros ? "000" : "0") + ext + "\r\n";
    if ((style & 128) && Allowed("trailers"))
        out += "X-Checksum: " + std::to_string(content.size()) + "\r\nexpires: never\r\n";
    out += "\r\n";
    return out;
}

const char* const Methods[] = {"GET", "GET", "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
const int Statuses[] = {200, 200, 200, 200, 200, 201, 203, 204, 301, 302, 304, 404, 500, 503, 410, 200};

std::string Field(const std::string& name, const std::string& value, bool lower)
{
    std::string n = name;
    if (lower)
        for (char& c : n)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n + ": " + value + "\r\n";
}

// The transfer coding chunked as servers may spell it: mostly plainly.
std::string ChunkedValue(uint8_t variant)
{
    if (!Allowed("te-variant"))
        return "chunked";
    switch (variant & 7) {
    case 5:
        return "Chunked";
    case 6:
        return "chunked "; // optional blank after the value
    case 7:
        return "gzip, chunked";
    default:
        return "chunked";
    }
}

// A header value that, %-decoded, would hold a line end and the fields that frame a
// message: as sent it is one value like any other.
std::string EscapedValue(size_t index)
{
    static const char* const values[] = {
        "a%0d%0aContent-Length: 5",
        "%0aTransfer-Encoding: chunked",
        "x%0D%0AContent-Length:%2099%0D%0A%0D%0A",
        "Content%2DLength: 3",
        "100%25 sure+plus%0",
    };
    return values[index % std::size(values)];
}

// Nine choices per exchange:
//   request:  kind (bits 0-2 method, 3-4 body framing: none, length, chunked, length; bit 5
//             Expect: 100-continue; bit 6 lower-case field names; bit 7 more fields), body
//             length, body content, chunk style
//   response: kind (bits 0-3 status, 4-5 framing: length, chunked, close (last only),
//             length; bit 6 a 304 announces a length; bit 7 an empty reason phrase), style
//             (bits 0-1 interim responses 0, 0, 1, 2; bit 2 lower-case field names; bits 3-5
//             the spelling of chunked; bit 6 more fields), body length, body content, chunk
//             style
void GenerateRequest(TChoices& choices, TExchange& x, size_t index, size_t used)
{
    const uint8_t kind = choices.Byte(), lengthCode = choices.Byte(), content = choices.Byte(), chunks = choices.Byte();
    x.Method = Methods[kind & 7];
    x.Path = "/f" + std::to_string(index);
    int framing = (kind >> 3) & 3;
    if (framing == 0 && (x.Method == "POST" || x.Method == "PUT"))
        framing = 1;
    const bool lower = kind & 64;
    std::string head = x.Method + " " + x.Path + " HTTP/1.1\r\n" + Field("Host", "fuzz.test", lower);
    if (kind & 128)
        head += Field("User-Agent", "kestrup-fuzz/1.0", lower) + Field("Accept", "*/*", lower) +
                Field("Cookie", std::string(200, 'c'), lower);
    if ((kind & 128) && Allowed("escapes"))
        head += Field("X-Note", EscapedValue(index), lower);
    std::string body;
    if (framing != 0) {
        x.RequestBody = BodyContent(choices, index, BodyLength(lengthCode, used), content);
        x.Expect = kind & 32;
        if (x.Expect)
            head += Field("Expect", "100-continue", lower);
        if (framing == 2) {
            head += Field("Transfer-Encoding", "chunked", lower);
            body = Chunked(x.RequestBody, chunks, index);
        } else {
            head += Field("Content-Length", std::to_string(x.RequestBody.size()), lower);
            body = x.RequestBody;
        }
    }
    head += "\r\n";
    x.RequestHead = head.size();
    x.Request = head + body;
}

void GenerateResponse(TChoices& choices, TExchange& x, size_t index, bool last, size_t used)
{
    const uint8_t rkind = choices.Byte(), style = choices.Byte(), rlengthCode = choices.Byte(),
                  rcontent = choices.Byte(), rchunks = choices.Byte();
    const bool rlower = style & 4;
    x.Status = Statuses[rkind & 15];
    const int interims =
        (style & 3) < 2 || (DroppedStatus(x.Status) && !Allowed("interim-dropped")) ? 0 : (style & 3) - 1;
    for (int i = 0; i < interims; ++i) {
        if (i == 0 && x.Expect)
            x.Response += "HTTP/1.1 100 Continue\r\n\r\n";
        else if (Allowed("interim-extra") && (index + i) % 2)
            x.Response += "HTTP/1.1 103 Early Hints\r\n" + Field("Link", "</style.css>; rel=preload", rlower) + "\r\n";
        else
            x.Response += "HTTP/1.1 102 Processing\r\n\r\n";
    }
    x.FinalAt = x.Response.size();
    int rframing = (rkind >> 4) & 3;
    if (rframing == 2 && !last)
        rframing = 0;
    std::string rhead = "HTTP/1.1 " + std::to_string(x.Status) + ((rkind & 128) ? " " : " Reason") + "\r\n";
    if (style & 64)
        rhead += Field("Server", "fuzz", rlower) + Field("Date", "Thu, 01 Jan 2026 00:00:00 GMT", rlower) +
                 Field("Content-Type", "application/octet-stream", rlower) +
                 Field("ETag", "\"e" + x.Path + "\"", rlower);
    if ((style & 64) && Allowed("escapes"))
        rhead += Field("X-Note", EscapedValue(index + 1), rlower);
    const bool noBody = x.Status == 204 || x.Status == 304 || x.Method == "HEAD";
    std::string content0 = BodyContent(choices, index + 1000, BodyLength(rlengthCode, used), rcontent);
    std::string rbody;
    if (x.Status == 204) {
        x.Framing = "none (204)";
    } else if (x.Status == 304) {
        x.Framing = "none (304)";
        if ((rkind & 64) && Allowed("304-length")) {
            rhead += Field("Content-Length", std::to_string(content0.size()), rlower);
            x.Framing = "none (304 with a length)";
        }
    } else if (rframing == 1) {
        rhead += Field("Transfer-Encoding", ChunkedValue(style >> 3), rlower);
        x.Framing = "chunked";
        if (!noBody)
            rbody = Chunked(content0, rchunks, index);
    } else if (rframing == 2) {
        x.Framing = "close";
        rbody = noBody ? "" : content0;
    } else {
        rhead += Field("Content-Length", std::to_string(content0.size()), rlower);
        x.Framing = "length";
        rbody = noBody ? "" : content0;
    }
    if (noBody && x.Method == "HEAD")
        x.Framing += " (HEAD)";
    if (!noBody)
        x.ResponseBody = content0;
    x.Response += rhead + "\r\n" + rbody;
}

TExchange GenerateExchange(TChoices& choices, size_t index, bool last, size_t& used)
{
    TExchange x;
    GenerateRequest(choices, x, index, used);
    GenerateResponse(choices, x, index, last, used);
    used += x.Request.size() + x.Response.size();
    return x;
}

// A sequence number, drawn now and then close to 0 or to 2^32, where a stream's numbers
// wrap round: a top byte of 0x00 or 0xFF keeps only the low byte's distance from the end.
uint32_t NearTheEnds(uint32_t drawn)
{
    if ((drawn >> 24) == 0x00)
        return drawn & 0xFF;
    if ((drawn >> 24) == 0xFF)
        return 0xFFFFFFFFu - (drawn & 0xFF);
    return drawn;
}

// The extras (bytes 11-13): byte 11 bits 0-1 and 3-7 the client's disorder (PullClientAhead),
// bit 2 another connection on the same ports after this one; byte 12 a reset, byte 13 where
// it comes (TReset).
void ReadExtras(TChoices& choices, TConnection& c)
{
    const uint8_t connection = choices.Byte(), reset = choices.Byte(), where = choices.Byte();
    if (Allowed("client-disorder"))
        c.ClientDisorder = connection & ~4u;
    c.ReusedAfter = (connection & 4) && Allowed("port-reuse");
    if ((reset & 1) && Allowed("rst")) {
        c.Reset.Present = true;
        c.Reset.FromServer = reset & 2;
        c.Reset.Ack = reset & 4;
        c.Reset.RestFollows = reset & 8;
        c.Reset.SeqKind = (reset >> 4) & 7;
        c.Reset.Where = where;
    }
}

std::vector<TCut> CutSegments(const TConnection& c, TChoices& choices);
std::vector<TCut> MakeWire(const TConnection& c);

TConnection GenerateConnection(TChoices& choices, size_t firstIndex)
{
    TConnection c;
    c.FirstIndex = firstIndex;
    const uint8_t first = choices.Byte();
    const size_t count = 1 + (first & 63);
    const uint8_t flags = choices.Byte();
    c.ClientISN = NearTheEnds(choices.Word32());
    c.ServerISN = NearTheEnds(choices.Word32());
    c.Disorder = choices.Byte();
    if (first & 64)
        ReadExtras(choices, c);
    c.Pipelined = flags & 1;
    c.HalfClose = (flags & 2) && Allowed("half-close");
    c.ServerCloses = flags & 4;
    c.FinAlone = flags & 8;
    c.SynAck = flags & 16;
    // Lengths a sender's stack makes; short ones come from the cut bytes, at a byte each.
    static const size_t cuts[] = {1460, 1460, 536, 1448, 4096, 16384, 32768, MaxSegment};
    c.DefaultCut = cuts[flags >> 5];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        c.Exchanges.push_back(GenerateExchange(choices, firstIndex + i, i + 1 == count, used));
        c.Client += c.Exchanges.back().Request;
        c.Server += c.Exchanges.back().Response;
    }
    if (c.Exchanges.back().Framing.rfind("close", 0) == 0)
        c.ServerCloses = true;
    // The next connection on these ports comes after this one has ended: by a reset, or
    // else by a FIN from each side once everything is answered.
    if (c.ReusedAfter && !c.Reset.InWindow()) {
        c.ServerCloses = true;
        c.ClientCloses = !c.HalfClose;
    }
    c.Cuts = CutSegments(c, choices);
    c.Wire = MakeWire(c);
    return c;
}

// The connections of one capture, each on the ports of the one before once that has ended.
// A new connection starts from other initial numbers than the one before, as a new SYN does.
TCapture GenerateCapture(TChoices& choices)
{
    TCapture capture;
    size_t exchanges = 0;
    do {
        TConnection c = GenerateConnection(choices, exchanges);
        if (!capture.empty()) {
            c.SynAck = true;
            c.ClientISN += c.ClientISN == capture.back().ClientISN ? 0x10000000u : 0;
            c.ServerISN += c.ServerISN == capture.back().ServerISN ? 0x10000000u : 0;
        }
        exchanges += c.Exchanges.size();
        capture.push_back(std::move(c));
    } while (capture.back().ReusedAfter && capture.size() < MaxConnections);
    capture.back().ReusedAfter = false;
    return capture;
}

// ---------------------------------------------------------------------------------------
// The segments

// How far the server may have sent when the client has sent clientAt bytes: a response goes
// only after its request, its interim responses after the request's head when the client
// waits for a 100 Continue.
size_t ServerMay(const TConnection& c, size_t clientAt)
{
    size_t client = 0, server = 0;
    for (const TExchange& x : c.Exchanges) {
        if (clientAt >= client + x.Request.size()) {
            client += x.Request.size();
            server += x.Response.size();
            continue;
        }
        if (x.Expect && clientAt >= client + x.RequestHead)
            server += x.FinalAt;
        break;
    }
    return server;
}

// The ends of messages (and of heads) in one direction, where cuts are most telling.
std::vector<size_t> Boundaries(const TConnection& c, bool server)
{
    std::vector<size_t> b;
    size_t at = 0;
    for (const TExchange& x : c.Exchanges) {
        if (server) {
            for (size_t i = x.Response.find("\r\n\r\n"); i != std::string::npos && i < x.FinalAt;
                 i = x.Response.find("\r\n\r\n", i + 4))
                b.push_back(at + i + 4);
            b.push_back(at + x.Response.find("\r\n\r\n", x.FinalAt) + 4);
            at += x.Response.size();
        } else {
            b.push_back(at + x.RequestHead);
            at += x.Request.size();
        }
        b.push_back(at);
    }
    return b;
}

// One byte per segment: bit 0 the direction wanted (the other when that one may not send),
// bits 1-7 its length: 1 to 64, 256 to 12288 in steps of 256, to the next message boundary
// -3 to +4, 8192 to 65495. Once the bytes run out: the connection's default length, the
// server whenever it may send.
std::vector<TCut> CutSegments(const TConnection& c, TChoices& choices)
{
    std::vector<TCut> cuts;
    const std::vector<size_t> bounds[2] = {Boundaries(c, false), Boundaries(c, true)};
    size_t at[2] = {0, 0};
    const size_t size[2] = {c.Client.size(), c.Server.size()};
    while (at[0] < size[0] || at[1] < size[1]) {
        const bool exhausted = choices.Exhausted();
        const uint8_t b = choices.Byte();
        const size_t serverMay = c.Pipelined && at[0] < size[0] ? 0 : ServerMay(c, at[0]);
        bool server = exhausted ? serverMay > at[1] : (b & 1);
        if (server && serverMay <= at[1])
            server = false;
        if (!server && at[0] >= size[0])
            server = true;
        const int d = server;
        const unsigned code = b >> 1;
        size_t n = c.DefaultCut;
        if (!exhausted) {
            if (code < 64)
                n = code + 1;
            else if (code < 112)
                n = (code - 63) * 256;
            else if (code < 120) {
                size_t next = size[d];
                for (size_t e : bounds[d])
                    if (e > at[d]) {
                        next = e;
                        break;
                    }
                const long long want = static_cast<long long>(next) + static_cast<long long>(code) - 115;
                n = want > static_cast<long long>(at[d]) ? static_cast<size_t>(want) - at[d] : 1;
            } else
                n = (code - 119) * 8192;
        }
        const size_t limit = server ? serverMay : size[0];
        n = std::min({n, MaxSegment, limit - at[d]});
        cuts.push_back({server, at[d], n});
        at[d] += n;
    }
    return cuts;
}

// A reproducible draw of events at a rate: never, 1/8, 1/4 or 1/2 for rates 0 to 3.
class TDraw {
public:
    explicit TDraw(uint32_t seed) : FState(seed * 2654435761u + 1) {}
    bool Chance(unsigned rate)
    {
        FState = FState * 1103515245u + 12345u;
        return rate != 0 && (FState >> 16) % 8 < (1u << (rate - 1));
    }

private:
    uint32_t FState;
};

// The order in which the engine gets the stream segments. The server's may come swapped with
// the next one, again (a retransmission), or again together with the start of the next (a
// retransmission that brings new bytes too), each at a rate of Disorder's: bits 0-1 swaps,
// 2-3 repeats, 4-5 overlaps, each never, 1/8, 1/4 or 1/2; bits 6-7 vary the draw. The
// client's come out of order only by PullClientAhead.
std::vector<TCut> Deliveries(const TConnection& c)
{
    const std::vector<TCut>& cuts = c.Cuts;
    std::vector<TCut> out;
    TDraw draw(c.Disorder);
    const unsigned swaps = c.Disorder & 3, repeats = (c.Disorder >> 2) & 3, overlaps = (c.Disorder >> 4) & 3;
    for (size_t i = 0; i < cuts.size(); ++i) {
        const TCut& cut = cuts[i];
        // Only the server's segments that follow each other directly: moving one across a
        // client segment could put a response before its request.
        const bool pair = cut.FromServer && i + 1 < cuts.size() && cuts[i + 1].FromServer;
        if (pair && draw.Chance(swaps) && (cut.At > 0 || Allowed("swap-first"))) {
            out.push_back(cuts[i + 1]);
            out.push_back(cut);
            ++i;
            continue;
        }
        out.push_back(cut);
        if (!cut.FromServer)
            continue;
        if (pair && draw.Chance(overlaps)) {
            const TCut& next = cuts[i + 1];
            const size_t from = cut.At + cut.Length / 2;
            if (next.At + next.Length - from <= MaxSegment) {
                out.push_back({true, from, next.At + next.Length - from});
                ++i;
                continue;
            }
        }
        // The last segment again comes after the connection has ended: a known fault picks
        // such a segment up as a new connection when it begins like a request.
        if (draw.Chance(repeats) && (i + 1 < cuts.size() || Allowed("repeat-after-end")))
            out.push_back(cut);
    }
    return out;
}

// Now and then the client's next segment is captured ahead of the one before it, across the
// server's segments between them (the second request's segment before the first's, or two
// of one request's swapped). It only ever comes earlier than sent, so a response still
// follows all of its request. The rate is ClientDisorder's bits 0-1 (never, 1/8, 1/4, 1/2);
// bits 3-7 vary the draw.
void PullClientAhead(const TConnection& c, std::vector<TCut>& deliveries)
{
    TDraw draw(0x100u | c.ClientDisorder);
    for (size_t i = 0; i < deliveries.size(); ++i) {
        if (deliveries[i].FromServer || !draw.Chance(c.ClientDisorder & 3))
            continue;
        size_t next = i + 1;
        while (next < deliveries.size() && deliveries[next].FromServer)
            ++next;
        if (next == deliveries.size())
            continue;
        const TCut pulled = deliveries[next];
        deliveries.erase(deliveries.begin() + static_cast<std::ptrdiff_t>(next));
        deliveries.insert(deliveries.begin() + static_cast<std::ptrdiff_t>(i), pulled);
        ++i; // the one it overtook is not pulled in its turn
    }
}

// Whether the segment carries its side's FIN: the FIN alone, or the stream's last bytes of a
// side that closes with them.
bool CarriesFin(const TConnection& c, const TCut& cut)
{
    if (cut.Kind != TCut::Data)
        return cut.Kind == TCut::Fin;
    if (cut.FromServer)
        return cut.At + cut.Length == c.Server.size() && c.ServerCloses && !c.FinAlone;
    return cut.At + cut.Length == c.Client.size() && c.HalfClose;
}

// How much of one side's stream has come without a hole, from the segments delivered so far.
class TInOrder {
public:
    void Add(const TCut& cut, bool fin)
    {
        if (fin)
            FFinAt = cut.At + cut.Length;
        if (cut.Length == 0)
            return;
        FAhead[cut.At] = std::max(FAhead[cut.At], cut.At + cut.Length);
        for (auto next = FAhead.begin(); next != FAhead.end() && next->first <= FNext; next = FAhead.erase(next))
            FNext = std::max(FNext, next->second);
    }
    size_t Bytes() const { return FNext; }
    // No segment is parked behind a hole.
    bool Whole() const { return FAhead.empty(); }
    // Its FIN came, and every byte before it.
    bool Closed() const { return FFinAt != std::string::npos && FNext >= FFinAt; }
    // The number of the side's next byte, where the window for its reset begins (a FIN before
    // it is not a byte).
    uint32_t NextByte(uint32_t isn) const { return isn + 1 + static_cast<uint32_t>(FNext); }
    // What the other side acknowledges: a FIN takes a number too.
    uint32_t Next(uint32_t isn) const { return NextByte(isn) + (Closed() ? 1 : 0); }

private:
    size_t FNext = 0;
    size_t FFinAt = std::string::npos;
    std::map<size_t, size_t> FAhead; // start -> end of bytes delivered past a hole
};

// How far a reset's number lies from the number of its sender's next byte: the first four
// inside the window a receiver takes a reset in, [next, next + 2^20), and at its edges (a
// reset after a FIN comes at next + 1); the last four outside it, at its edges and far off.
uint32_t ResetOffset(uint8_t kind)
{
    static const uint32_t offsets[] = {0, 1, 65535, (1u << 20) - 1, 0xFFFFFFFFu, 1u << 20, 1u << 31, 0u - 70000u};
    return offsets[kind & 7];
}

// The reset goes after Where's share (of 255) of the segments, moved on to the first place
// where neither side has bytes parked behind a hole (what those become when the connection
// ends there is for no parser to say) and where a reset from the server has a stream to lie
// in (its SYN-ACK or its first bytes came). After a reset in the window the segments still
// come only when the reset asks, and then only the server's and the FINs: the client's bytes
// on the ports of an ended connection may be a connection picked up in its middle, which the
// engine follows on purpose.
void PlaceReset(const TConnection& c, std::vector<TCut>& wire)
{
    const size_t wanted = (c.Reset.Where * wire.size() + 127) / 255;
    TInOrder sides[2];
    size_t at = 0;
    for (; at < wire.size(); ++at) {
        const bool serverKnown = !c.Reset.FromServer || c.SynAck || sides[1].Bytes() > 0;
        if (at >= wanted && sides[0].Whole() && sides[1].Whole() && serverKnown)
            break;
        sides[wire[at].FromServer].Add(wire[at], CarriesFin(c, wire[at]));
    }
    wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(at), TCut{c.Reset.FromServer, 0, 0, TCut::Reset});
    if (!c.Reset.InWindow())
        return;
    if (!c.Reset.RestFollows) {
        wire.resize(at + 1);
        return;
    }
    const auto clientBytes = [](const TCut& cut) { return !cut.FromServer && cut.Kind == TCut::Data; };
    wire.erase(std::remove_if(wire.begin() + static_cast<std::ptrdiff_t>(at + 1), wire.end(), clientBytes),
               wire.end());
}

// Every segment of the connection as the engine gets it: the streams' segments, the FINs that
// go alone, and the reset in its place.
std::vector<TCut> MakeWire(const TConnection& c)
{
    std::vector<TCut> wire = Deliveries(c);
    PullClientAhead(c, wire);
    if (c.ServerCloses && (c.FinAlone || c.Server.empty()))
        wire.push_back({true, c.Server.size(), 0, TCut::Fin});
    if (c.ClientCloses)
        wire.push_back({false, c.Client.size(), 0, TCut::Fin});
    if (c.Reset.Present)
        PlaceReset(c, wire);
    return wire;
}

// Where each side's stream stood when the connection's reset came: the whole streams when no
// reset in the window ended it.
struct TCutOff {
    size_t Client, Server;
    bool ServerFin; // the server's FIN came, which ends a close-delimited body
};

TCutOff CutOff(const TConnection& c)
{
    if (!c.Reset.InWindow())
        return {c.Client.size(), c.Server.size(), c.ServerCloses};
    TInOrder sides[2];
    for (size_t i = 0; c.Wire[i].Kind != TCut::Reset; ++i)
        sides[c.Wire[i].FromServer].Add(c.Wire[i], CarriesFin(c, c.Wire[i]));
    return {sides[0].Bytes(), sides[1].Bytes(), sides[1].Closed()};
}

// ---------------------------------------------------------------------------------------
// The independent parser

struct TParsed {
    int Status = 0;
    std::string Url;
    std::string Body;
    bool Interim = false;
    bool HeadDone = false;
    bool Complete = false;
    // The last chunk of a chunked body came: the body is whole, only trailers may follow.
    bool LastChunk = false;
};

struct TOracle {
    http_parser Parser;
    std::vector<TParsed> Messages;
    const std::vector<TExchange>* Exchanges = nullptr; // for the request method of a response
    size_t Finals = 0;
};

TOracle& OracleOf(http_parser* p)
{
    return *static_cast<TOracle*>(p->data);
}

int OnMessageBegin(http_parser* p)
{
    OracleOf(p).Messages.emplace_back();
    return 0;
}

int OnUrl(http_parser* p, const char* at, size_t n)
{
    OracleOf(p).Messages.back().Url.append(at, n);
    return 0;
}

int OnBody(http_parser* p, const char* at, size_t n)
{
    OracleOf(p).Messages.back().Body.append(at, n);
    return 0;
}

int OnHeadersComplete(http_parser* p)
{
    TOracle& o = OracleOf(p);
    TParsed& m = o.Messages.back();
    m.HeadDone = true;
    if (p->type != HTTP_RESPONSE)
        return 0;
    m.Status = static_cast<int>(p->status_code);
    // A 1xx response has no body; the final response follows.
    m.Interim = m.Status >= 100 && m.Status <= 199 && m.Status != 101;
    if (m.Interim)
        return 0;
    const size_t final = o.Finals++;
    // 1 tells the parser that no body follows: it cannot know that the request was HEAD, and
    // it would read a body after a 304 that carries a Content-Length (Node's client says so
    // for both).
    return m.Status == 304 || (final < o.Exchanges->size() && (*o.Exchanges)[final].Method == "HEAD") ? 1 : 0;
}

int OnChunkHeader(http_parser* p)
{
    if (p->content_length == 0)
        OracleOf(p).Messages.back().LastChunk = true;
    return 0;
}

int OnMessageComplete(http_parser* p)
{
    OracleOf(p).Messages.back().Complete = true;
    return 0;
}

// A disagreement other than the one KESTRUP_FRAMING_ONLY asks for.
struct TOtherFinding {};

// The generator made what it must not: a disagreement that says nothing about the engine.
struct TGeneratorFault {
    std::string What;
};

[[noreturn]] void Fail(const TCapture& capture, const std::string& what);

// One direction of a connection through http_parser, its first limit bytes in the segments
// they were cut into; eof: the server's FIN came after them.
std::vector<TParsed> Parse(const TConnection& c, bool server, size_t limit, bool eof)
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = OnMessageBegin;
        s.on_url = OnUrl;
        s.on_body = OnBody;
        s.on_headers_complete = OnHeadersComplete;
        s.on_message_complete = OnMessageComplete;
        s.on_chunk_header = OnChunkHeader;
        return s;
    }();
    TOracle o;
    http_parser_init(&o.Parser, server ? HTTP_RESPONSE : HTTP_REQUEST);
    o.Parser.data = &o;
    o.Exchanges = &c.Exchanges;
    const std::string& stream = server ? c.Server : c.Client;
    for (const TCut& cut : c.Cuts) {
        if (cut.FromServer != server || cut.At >= limit)
            continue;
        const size_t length = std::min(cut.Length, limit - cut.At);
        size_t n = http_parser_execute(&o.Parser, &settings, stream.data() + cut.At, length);
        if (o.Parser.http_errno != HPE_OK || n != length)
            throw TGeneratorFault{std::string("the generator made a ") + (server ? "server" : "client") +
                                  " stream that http_parser rejects near byte " + std::to_string(cut.At + n) + ": " +
                                  http_errno_name(HTTP_PARSER_ERRNO(&o.Parser))};
    }
    if (server && eof)
        http_parser_execute(&o.Parser, &settings, nullptr, 0);
    return o.Messages;
}

// What the engine must do with one exchange's response.
enum class TOutcome {
    Finished,   // it all came: saved, dropped or nothing, as its status and body say
    Cut,        // a reset came in its middle: named incomplete
    Unanswered, // its request came, no byte of its final response before a reset: named
    Unsent,     // a reset came before all of its request's head: nothing at all
};

struct TExpected {
    TOutcome Outcome = TOutcome::Unsent;
    TParsed Final; // what http_parser found of its final response
};

// Response by response, what the engine must do, from what http_parser finds in the bytes
// that came before a reset in the window (all of them when none came). A dropped status is
// reported at its head, which the reset cannot take back; a chunked body whose last chunk came
// is whole, whatever the reset does to its trailers.
std::vector<TExpected> Expectations(const TConnection& c)
{
    const TCutOff off = CutOff(c);
    std::vector<TParsed> finals; // the final responses whose head came
    for (const TParsed& m : Parse(c, true, off.Server, off.ServerFin))
        if (m.HeadDone && !m.Interim)
            finals.push_back(m);
    size_t requests = 0; // the requests whose head came
    for (const TParsed& m : Parse(c, false, off.Client, false))
        requests += m.HeadDone;
    std::vector<TExpected> out(c.Exchanges.size());
    size_t responseAt = 0;
    for (size_t k = 0; k < c.Exchanges.size(); ++k) {
        TExpected& e = out[k];
        if (k < finals.size())
            e.Final = finals[k];
        if (k < finals.size() && (finals[k].Complete || finals[k].LastChunk || DroppedStatus(finals[k].Status)))
            e.Outcome = TOutcome::Finished;
        else if (off.Server > responseAt + c.Exchanges[k].FinalAt)
            e.Outcome = TOutcome::Cut;
        else if (k < requests)
            e.Outcome = TOutcome::Unanswered;
        responseAt += c.Exchanges[k].Response.size();
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The engine

struct TEngineEvent {
    std::string Path;
    bool Dropped = false; // OnHttpStatus
    int Status = 0;
    std::string Body;
    std::string Incomplete;
    std::string Error;
};

struct TEngineRun {
    std::vector<TEngineEvent> Events;
    std::vector<std::string> Log;
};

// The engine's reports go into run; bodies are read back from their files.
void ListenTo(TEngine& engine, TEngineRun& run, int& saved)
{
    TConList& list = engine.Table();
    THttpReports& reports = engine.Http().Reports;
    list.Clock = [] { return std::chrono::seconds{1766000000}; };
    reports.OnOutputFolder = [] { return Folder; };
    reports.OnFileName = [&saved](std::string& path, const std::string&, int64_t) {
        path = Folder + "/" + std::to_string(saved++);
    };
    reports.OnFileSaved = [&run](const TSavedFile& file) {
        TEngineEvent e;
        e.Path = file.Path;
        e.Status = file.Status;
        e.Incomplete = file.Incomplete;
        e.Error = file.Error;
        if (!file.FinalPath.empty()) {
            std::ifstream in(file.FinalPath, std::ios::binary);
            e.Body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::remove(file.FinalPath.c_str());
        }
        run.Events.push_back(std::move(e));
    };
    reports.OnHttpStatus = [&run](const std::string& path, const std::string&, int32_t status) {
        TEngineEvent e;
        e.Path = path;
        e.Dropped = true;
        e.Status = status;
        run.Events.push_back(std::move(e));
    };
    reports.OnLog = [&run](const std::string& text, int32_t level) {
        run.Log.push_back(std::to_string(level) + " " + text);
    };
    std::string error;
    // Every response is compared, not only those to GET.
    if (!engine.Http().Bodies.Methods.Parse("all", error))
        std::abort();
}

void Dispatch(TConList& list, const TFrameSpec& spec)
{
    TBuiltSegment segment = BuildSegment(spec);
    if (segment.Segment.PayloadLen != spec.Payload.size())
        throw TGeneratorFault{"the generator built a segment that does not carry its " +
                              std::to_string(spec.Payload.size()) + " bytes"};
    DispatchSegment(list, segment.Segment);
}

// One segment of the wire as its side sends it. Each side acknowledges what it has of the
// other's in order; a reset takes its number from where its side stands.
TFrameSpec Segment(const TConnection& c, const TCut& cut, const TInOrder sides[2])
{
    const uint8_t Fin = 0x01, Rst = 0x04, Psh = 0x08, Ack = 0x10;
    const uint32_t isn = cut.FromServer ? c.ServerISN : c.ClientISN;
    const std::string& stream = cut.FromServer ? c.Server : c.Client;
    uint32_t seq = isn + 1 + static_cast<uint32_t>(cut.At);
    uint8_t flags = cut.Kind == TCut::Data ? Psh | Ack : Ack;
    if (CarriesFin(c, cut))
        flags |= Fin;
    if (cut.Kind == TCut::Reset) {
        seq = sides[cut.FromServer].NextByte(isn) + ResetOffset(c.Reset.SeqKind);
        flags = c.Reset.Ack ? Rst | Ack : Rst;
    }
    TTcpTalk talk;
    talk.ClientSeq = seq;
    const std::string payload = stream.substr(cut.At, cut.Length);
    TFrameSpec s = cut.FromServer ? talk.FromServer(payload, seq, flags) : talk.FromClient(payload, flags);
    s.Ack = (flags & Ack) ? sides[!cut.FromServer].Next(cut.FromServer ? c.ClientISN : c.ServerISN) : 0;
    return s;
}

// The connection from its SYN on, as a capture brings it.
void SendConnection(TConList& list, const TConnection& c)
{
    TTcpTalk talk;
    talk.ClientSeq = c.ClientISN + 1;
    Dispatch(list, talk.Syn());
    if (c.SynAck) {
        TFrameSpec s = talk.FromServer("", c.ServerISN, 0x12);
        s.Ack = c.ClientISN + 1;
        Dispatch(list, s);
    }
    TInOrder sides[2];
    for (const TCut& cut : c.Wire) {
        Dispatch(list, Segment(c, cut, sides));
        sides[cut.FromServer].Add(cut, CarriesFin(c, cut));
    }
}

TEngineRun RunEngine(const TCapture& capture)
{
    TEngineRun run;
    int saved = 0;
    {
        TEngine engine;
        ListenTo(engine, run, saved);
        for (const TConnection& c : capture)
            SendConnection(engine.Table(), c);
    }
    return run;
}

// ---------------------------------------------------------------------------------------
// Reports

KESTRUP_NO_COVERAGE std::string CString(const std::string& s, size_t max = 1 << 16)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n\"\n    \"";
        else if (ch == '"' || ch == '\\')
            out += std::string("\\") + static_cast<char>(ch);
        else if (ch < 32 || ch >= 127) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x\"\"", ch);
            out += esc;
        } else
            out += static_cast<char>(ch);
    }
    out += "\"";
    if (s.size() > max)
        out += " /* " + std::to_string(s.size() - max) + " more bytes */";
    return out;
}

const char* ResetText(const TReset& r)
{
    static const char* const offsets[] = {"next", "next + 1", "next + 65535", "next + 2^20 - 1",
                                          "next - 1", "next + 2^20", "next + 2^31", "next - 70000"};
    return offsets[r.SeqKind & 7];
}

void DescribeExtras(const TConnection& c)
{
    if (c.Disorder)
        std::fprintf(stderr, "server segments out of order: 0x%02x\n", c.Disorder);
    if (c.ClientDisorder & 3)
        std::fprintf(stderr, "client segments pulled ahead: 0x%02x\n", c.ClientDisorder);
    if (c.Reset.Present)
        std::fprintf(stderr, "a reset%s from the %s at %s, %s the window%s (R below)\n", c.Reset.Ack ? "-ACK" : "",
                     c.Reset.FromServer ? "server" : "client", ResetText(c.Reset),
                     c.Reset.InWindow() ? "inside" : "outside",
                     c.Reset.InWindow() && c.Reset.RestFollows ? ", the segments after it still come" : "");
    if (c.ReusedAfter)
        std::fprintf(stderr, "another connection on the same ports follows its end\n");
}

void DescribeSegments(const TConnection& c)
{
    const std::vector<TCut>& cuts = c.Cuts;
    std::fprintf(stderr, "segments in order (C client, S server, length, *repeats):");
    for (size_t i = 0; i < cuts.size();) {
        size_t same = 1;
        while (i + same < cuts.size() && cuts[i + same].FromServer == cuts[i].FromServer &&
               cuts[i + same].Length == cuts[i].Length)
            ++same;
        std::fprintf(stderr, " %c%zu", cuts[i].FromServer ? 'S' : 'C', cuts[i].Length);
        if (same > 1)
            std::fprintf(stderr, "*%zu", same);
        i += same;
    }
    std::fprintf(stderr, "\n");
    if (std::equal(cuts.begin(), cuts.end(), c.Wire.begin(), c.Wire.end(),
                   [](const TCut& a, const TCut& b) { return a.FromServer == b.FromServer && a.At == b.At; }))
        return;
    std::fprintf(stderr, "as the engine got them (@ where one does not go on from the bytes before, F a FIN alone,"
                         " R the reset):");
    size_t next[2] = {0, 0};
    for (const TCut& cut : c.Wire) {
        const char side = cut.FromServer ? 'S' : 'C';
        if (cut.Kind != TCut::Data) {
            std::fprintf(stderr, " %c%c", side, cut.Kind == TCut::Fin ? 'F' : 'R');
            continue;
        }
        std::fprintf(stderr, " %c%zu", side, cut.Length);
        if (cut.At != next[cut.FromServer])
            std::fprintf(stderr, "@%zu", cut.At);
        next[cut.FromServer] = std::max(next[cut.FromServer], cut.At + cut.Length);
    }
    std::fprintf(stderr, "\n");
}

void Describe(const TConnection& c)
{
    std::fprintf(stderr, "connection: %zu exchanges, client ISN %u, server ISN %u%s%s%s%s%s%s\n", c.Exchanges.size(),
                 c.ClientISN, c.ServerISN, c.Pipelined ? ", pipelined" : "", c.HalfClose ? ", client half-closes" : "",
                 c.ServerCloses ? ", server closes" : "", c.ServerCloses && c.FinAlone ? " (FIN alone)" : "",
                 c.ClientCloses ? ", client closes last" : "", c.SynAck ? ", SYN-ACK" : "");
    DescribeExtras(c);
    for (const TExchange& x : c.Exchanges)
        std::fprintf(stderr, "  #%s %s %s, request body %zu%s; response %d, %s, body %zu, interim bytes %zu\n",
                     x.Path.substr(2).c_str(), x.Method.c_str(), x.Path.c_str(), x.RequestBody.size(),
                     x.Expect ? " (Expect)" : "", x.Status, x.Framing.c_str(), x.ResponseBody.size(), x.FinalAt);
    std::fprintf(stderr, "client (%zu bytes):\n    %s\nserver (%zu bytes):\n    %s\n", c.Client.size(),
                 CString(c.Client).c_str(), c.Server.size(), CString(c.Server).c_str());
    DescribeSegments(c);
}

void Describe(const TCapture& capture)
{
    for (const TConnection& c : capture)
        Describe(c);
}

void Fail(const TCapture& capture, const std::string& what)
{
    if (!Only.empty() && what.find(Only) == std::string::npos)
        throw TOtherFinding();
    std::fprintf(stderr, "\n==== framing disagreement: %s\n", what.c_str());
    Describe(capture);
    __builtin_trap();
}

std::string FirstDifference(const std::string& got, const std::string& want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "engine saved " + std::to_string(got.size()) + " bytes, http_parser gave " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(i) + ", engine " + CString(got.substr(i, 40)) +
           " http_parser " + CString(want.substr(i, 40));
}

// The generated streams are what http_parser reads: otherwise the generator left HTTP and a
// disagreement would say nothing about the engine.
void CheckGenerator(const TConnection& c)
{
    const std::vector<TParsed> requests = Parse(c, false, c.Client.size(), false);
    std::vector<TParsed> finals;
    for (const TParsed& m : Parse(c, true, c.Server.size(), c.ServerCloses))
        if (!m.Interim)
            finals.push_back(m);
    if (requests.size() != c.Exchanges.size() || finals.size() != c.Exchanges.size())
        throw TGeneratorFault{"the generator made " + std::to_string(c.Exchanges.size()) +
                              " exchanges, http_parser read " + std::to_string(requests.size()) + " requests and " +
                              std::to_string(finals.size()) + " final responses"};
    for (size_t i = 0; i < c.Exchanges.size(); ++i) {
        const TExchange& x = c.Exchanges[i];
        if (!requests[i].Complete || requests[i].Url != x.Path || requests[i].Body != x.RequestBody ||
            !finals[i].Complete || finals[i].Status != x.Status || finals[i].Body != x.ResponseBody)
            throw TGeneratorFault{"the generator and http_parser disagree on exchange " + x.Path};
    }
}

// How many requests one line that names a download incomplete stands for: the engine names
// all of a connection's requests left without a response in one line, "no response to N
// requests", once more than one is left.
size_t RequestsNamed(const std::string& incomplete)
{
    static const std::string many = "no response to ";
    const size_t at = incomplete.find(many);
    return at == std::string::npos ? 1 : std::strtoul(incomplete.c_str() + at + many.size(), nullptr, 10);
}

// The engine's reports against what each exchange's response calls for, exchange by exchange
// across the capture's connections (numbered on from one connection to the next).
class TJudge {
public:
    TJudge(const TCapture& capture, const TEngineRun& run) : FCapture(capture), FRun(run)
    {
        for (const TConnection& c : capture)
            for (const TExchange& x : c.Exchanges)
                FExchanges.push_back(&x);
    }
    void Judge(const std::vector<TExpected>& expected);

private:
    [[noreturn]] void Failed(const std::string& what) const;
    void SortEvents();
    std::string Label(size_t k) const;
    void JudgeFinished(size_t k, const TParsed& want) const;
    void JudgeNamed(size_t k, const TExpected& want) const;

    const TCapture& FCapture;
    const TEngineRun& FRun;
    std::vector<const TExchange*> FExchanges;
    std::vector<std::vector<const TEngineEvent*>> FReports; // saved or dropped, by exchange
    std::vector<std::vector<const TEngineEvent*>> FNamings; // lines naming it incomplete
};

void TJudge::Failed(const std::string& what) const
{
    for (const std::string& line : FRun.Log)
        std::fprintf(stderr, "engine log: %s\n", line.c_str());
    for (const TEngineEvent& e : FRun.Events)
        std::fprintf(stderr, "engine report: %s, status %d, %s\n", e.Path.c_str(), e.Status,
                     e.Dropped              ? "dropped"
                     : e.Incomplete.empty() ? (std::to_string(e.Body.size()) + " bytes saved").c_str()
                                            : e.Incomplete.c_str());
    Fail(FCapture, what);
}

// Each event of the engine belongs to the exchange whose request path it names; a line that
// names several requests incomplete to those after it too.
void TJudge::SortEvents()
{
    const size_t n = FExchanges.size();
    FReports.assign(n, {});
    FNamings.assign(n, {});
    size_t previous = 0;
    for (const TEngineEvent& e : FRun.Events) {
        size_t k = 0;
        if (e.Path.rfind("/f", 0) != 0 || (k = std::strtoul(e.Path.c_str() + 2, nullptr, 10)) >= n ||
            e.Path != "/f" + std::to_string(k))
            Failed("the engine reported a response for a request never sent: \"" + e.Path + "\"");
        if (k < previous)
            Failed("response #" + std::to_string(k) + " reported after #" + std::to_string(previous));
        previous = k;
        if (e.Incomplete.empty()) {
            FReports[k].push_back(&e);
            continue;
        }
        const size_t named = RequestsNamed(e.Incomplete);
        if (named == 0 || k + named > n)
            Failed("the engine named " + std::to_string(named) + " requests from #" + std::to_string(k) +
                   " incomplete: \"" + e.Incomplete + "\"");
        for (size_t j = k; j < k + named; ++j)
            FNamings[j].push_back(&e);
    }
}

std::string TJudge::Label(size_t k) const
{
    const TExchange& x = *FExchanges[k];
    return "response #" + std::to_string(k) + " (" + x.Method + ", status " + std::to_string(x.Status) + ", " +
           x.Framing + ", " + std::to_string(x.ResponseBody.size()) + " body bytes): ";
}

void TJudge::JudgeFinished(size_t k, const TParsed& want) const
{
    const std::string at = Label(k);
    const std::string& method = FExchanges[k]->Method;
    if (!FNamings[k].empty())
        Failed(at + "the engine named it " + FNamings[k].front()->Incomplete);
    if (FReports[k].size() > 1)
        Failed(at + "the engine reported it " + std::to_string(FReports[k].size()) + " times");
    const TEngineEvent* e = FReports[k].empty() ? nullptr : FReports[k].front();
    if (e && !e->Error.empty())
        Failed(at + "the engine could not save it: " + e->Error);
    if (DroppedStatus(want.Status)) {
        if (!e || !e->Dropped || e->Status != want.Status)
            Failed(at + (e ? "the engine reported status " + std::to_string(e->Status) + " instead of dropping it"
                           : "the engine never reported it dropped"));
    } else if (want.Body.empty() && !EmptyBodyIsAFile(method, want.Status)) {
        if (e)
            Failed(at + "the engine " +
                   (e->Dropped ? "dropped" : "saved " + std::to_string(e->Body.size()) + " bytes for") +
                   " a response without a body, status " + std::to_string(e->Status));
    } else if (!e || e->Dropped) {
        Failed(at +
               (e ? "the engine dropped it with status " + std::to_string(e->Status) : "the engine never saved it"));
    } else if (e->Status != want.Status) {
        Failed(at + "the engine saved it with status " + std::to_string(e->Status));
    } else if (e->Body != want.Body) {
        Failed(at + FirstDifference(e->Body, want.Body));
    }
}

// After a reset in the window: the response it cut and the requests it left unanswered are
// named incomplete, once each; a request not wholly sent, not at all.
void TJudge::JudgeNamed(size_t k, const TExpected& want) const
{
    static const char* const why[] = {"", "a reset cut it", "no byte of it came before a reset",
                                      "its request's head was not all sent before a reset"};
    const std::string at = Label(k) + why[static_cast<int>(want.Outcome)] + ", but ";
    const size_t named = FNamings[k].size(), wanted = want.Outcome == TOutcome::Unsent ? 0 : 1;
    if (named != wanted)
        Failed(at + "the engine named it incomplete " + std::to_string(named) + " times" +
               (named ? " (\"" + FNamings[k].front()->Incomplete + "\")" : ""));
    if (!FReports[k].empty())
        Failed(at + "the engine " + (FReports[k].front()->Dropped ? "dropped" : "saved") + " it with status " +
               std::to_string(FReports[k].front()->Status));
}

void TJudge::Judge(const std::vector<TExpected>& expected)
{
    SortEvents();
    for (size_t k = 0; k < expected.size(); ++k) {
        if (expected[k].Outcome == TOutcome::Finished)
            JudgeFinished(k, expected[k].Final);
        else
            JudgeNamed(k, expected[k]);
    }
}

// How many inputs carried each feature that the extras choose (KESTRUP_FRAMING_COUNT).
struct TFeatureCounts {
    bool Wanted = false;
    size_t Inputs = 0, ClientDisorder = 0, ResetInWindow = 0, ResetOutside = 0, PortReuse = 0;
} Counts;

bool ClientOutOfOrder(const TConnection& c)
{
    size_t next = 0;
    for (const TCut& cut : c.Wire) {
        if (cut.FromServer || cut.Kind != TCut::Data)
            continue;
        if (cut.At != next)
            return true;
        next = cut.At + cut.Length;
    }
    return false;
}

void Count(const TCapture& capture)
{
    const auto any = [&capture](auto has) { return std::any_of(capture.begin(), capture.end(), has); };
    ++Counts.Inputs;
    Counts.ClientDisorder += any(ClientOutOfOrder);
    Counts.ResetInWindow += any([](const TConnection& c) { return c.Reset.InWindow(); });
    Counts.ResetOutside += any([](const TConnection& c) { return c.Reset.Present && !c.Reset.InWindow(); });
    Counts.PortReuse += capture.size() > 1;
}

void PrintCounts()
{
    std::fprintf(stderr,
                 "framing features in %zu inputs: client-disorder %zu, rst in the window %zu, rst outside it %zu, "
                 "port-reuse %zu\n",
                 Counts.Inputs, Counts.ClientDisorder, Counts.ResetInWindow, Counts.ResetOutside, Counts.PortReuse);
}

void Check(const TCapture& capture)
{
    try {
        std::vector<TExpected> expected;
        for (const TConnection& c : capture) {
            CheckGenerator(c);
            for (TExpected& e : Expectations(c))
                expected.push_back(std::move(e));
        }
        const TEngineRun run = RunEngine(capture);
        TJudge(capture, run).Judge(expected);
    } catch (const TGeneratorFault& fault) {
        Fail(capture, fault.What);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bodies go through real files: in memory where the system has a place for it.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/kestrup-fuzz-framing-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    Folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    });
    if (const char* avoid = std::getenv("KESTRUP_FRAMING_AVOID")) {
        std::string list = avoid;
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at)
                Avoided.insert(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    Show = std::getenv("KESTRUP_FRAMING_SHOW") != nullptr;
    if (std::getenv("KESTRUP_FRAMING_COUNT")) {
        Counts.Wanted = true;
        std::atexit(PrintCounts);
    }
    if (const char* only = std::getenv("KESTRUP_FRAMING_ONLY"))
        Only = only;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TChoices choices(data, size);
    const TCapture capture = GenerateCapture(choices);
    if (Counts.Wanted)
        Count(capture);
    if (Show)
        Describe(capture);
    try {
        Check(capture);
    } catch (const TOtherFinding&) {
    }
    return 0;
}
