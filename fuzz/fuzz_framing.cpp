// Framing, engine against an independent parser. One connection's pipelined requests (with
// bodies framed by length or chunks, some after "Expect: 100-continue") and their responses
// (length, chunks with extensions and trailers, close-delimited as the last one, interim 1xx,
// 204, 304 and HEAD without a body) are generated from the fuzzer's bytes, cut into TCP
// segments and dispatched through a connection table as a capture would bring them. The same
// two byte streams go through libhttp-parser. Response by response, in order, what the engine
// did (saved a body, dropped the status, saved nothing, named a download incomplete) must be
// what the body and status that http_parser found call for.
//
// The generator stays inside HTTP that any parser must frame alike: CR LF line ends, a SYN
// first, every segment in order. Where the engine is lenient on purpose (bare LF, a stream
// picked up in its middle) the two may rightly differ, so none of that is generated; field
// names in any case are, since both must take them.
//
// Input: the generator's choices, read front to back (a byte past the end reads as 0):
//   byte 0        exchanges - 1 (low 6 bits)
//   byte 1        connection flags (TConnection)
//   bytes 2-9     client and server initial sequence numbers, big-endian
//   byte 10       how the server's segments come out of order (Deliveries)
//   9 bytes each  one exchange (GenerateExchange)
//   the rest      segment cuts, one byte each (CutSegments)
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
// KESTRUP_FRAMING_SHOW: print every generated exchange, not only those that disagree.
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

struct TConnection {
    std::vector<TExchange> Exchanges;
    uint32_t ClientISN = 0, ServerISN = 0;
    bool Pipelined = false;    // flags bit 0: every request goes before the first response
    bool HalfClose = false;    // bit 1: the client's FIN follows its last request
    bool ServerCloses = false; // bit 2 (and a close-delimited last body): the server's FIN ends it
    bool FinAlone = false;     // bit 3: the server's FIN in a segment of its own
    bool SynAck = false;       // bit 4: the server's SYN-ACK is captured
    size_t DefaultCut = 1460;  // bits 5-7: segment length once the cut bytes run out
    uint8_t Disorder = 0;      // see Deliveries
    std::string Client, Server;
};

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
TExchange GenerateExchange(TChoices& choices, size_t index, bool last, size_t& used)
{
    TExchange x;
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

TConnection GenerateConnection(TChoices& choices)
{
    TConnection c;
    const size_t count = 1 + (choices.Byte() & 63);
    const uint8_t flags = choices.Byte();
    c.ClientISN = NearTheEnds(choices.Word32());
    c.ServerISN = NearTheEnds(choices.Word32());
    c.Disorder = choices.Byte();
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
        c.Exchanges.push_back(GenerateExchange(choices, i, i + 1 == count, used));
        c.Client += c.Exchanges.back().Request;
        c.Server += c.Exchanges.back().Response;
    }
    if (c.Exchanges.back().Framing.rfind("close", 0) == 0)
        c.ServerCloses = true;
    return c;
}

// ---------------------------------------------------------------------------------------
// The segments

struct TCut {
    bool FromServer;
    size_t At, Length;
};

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

// The order in which the engine gets the segments. The server's may come swapped with the
// next one, again (a retransmission), or again together with the start of the next (a
// retransmission that brings new bytes too), each at a rate of Disorder's: bits 0-1 swaps,
// 2-3 repeats, 4-5 overlaps, each never, 1/8, 1/4 or 1/2; bits 6-7 vary the draw. The
// client's come in order: a request seen ahead of a gap is where the engine picks a client
// stream up on purpose, so there it may rightly differ from a parser of the whole stream.
std::vector<TCut> Deliveries(const TConnection& c, const std::vector<TCut>& cuts)
{
    std::vector<TCut> out;
    uint32_t random = c.Disorder * 2654435761u + 1;
    auto chance = [&random](unsigned rate) {
        random = random * 1103515245u + 12345u;
        return rate != 0 && (random >> 16) % 8 < (1u << (rate - 1));
    };
    const unsigned swaps = c.Disorder & 3, repeats = (c.Disorder >> 2) & 3, overlaps = (c.Disorder >> 4) & 3;
    for (size_t i = 0; i < cuts.size(); ++i) {
        const TCut& cut = cuts[i];
        // Only the server's segments that follow each other directly: moving one across a
        // client segment could put a response before its request.
        const bool pair = cut.FromServer && i + 1 < cuts.size() && cuts[i + 1].FromServer;
        if (pair && chance(swaps) && (cut.At > 0 || Allowed("swap-first"))) {
            out.push_back(cuts[i + 1]);
            out.push_back(cut);
            ++i;
            continue;
        }
        out.push_back(cut);
        if (!cut.FromServer)
            continue;
        if (pair && chance(overlaps)) {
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
        if (chance(repeats) && (i + 1 < cuts.size() || Allowed("repeat-after-end")))
            out.push_back(cut);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The independent parser

struct TParsed {
    int Status = 0;
    std::string Url;
    std::string Body;
    bool Interim = false;
    bool Complete = false;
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

int OnMessageComplete(http_parser* p)
{
    OracleOf(p).Messages.back().Complete = true;
    return 0;
}

// A disagreement other than the one KESTRUP_FRAMING_ONLY asks for.
struct TOtherFinding {};

[[noreturn]] void Fail(const TConnection& c, const std::vector<TCut>& cuts, const std::string& what);

// One direction through http_parser, in the segments the engine gets.
std::vector<TParsed> Parse(const TConnection& c, const std::vector<TCut>& cuts, bool server)
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = OnMessageBegin;
        s.on_url = OnUrl;
        s.on_body = OnBody;
        s.on_headers_complete = OnHeadersComplete;
        s.on_message_complete = OnMessageComplete;
        return s;
    }();
    TOracle o;
    http_parser_init(&o.Parser, server ? HTTP_RESPONSE : HTTP_REQUEST);
    o.Parser.data = &o;
    o.Exchanges = &c.Exchanges;
    const std::string& stream = server ? c.Server : c.Client;
    for (const TCut& cut : cuts) {
        if (cut.FromServer != server)
            continue;
        size_t n = http_parser_execute(&o.Parser, &settings, stream.data() + cut.At, cut.Length);
        if (o.Parser.http_errno != HPE_OK || n != cut.Length)
            Fail(c, cuts,
                 std::string("the generator made a ") + (server ? "server" : "client") +
                     " stream that http_parser rejects near byte " + std::to_string(cut.At + n) + ": " +
                     http_errno_name(HTTP_PARSER_ERRNO(&o.Parser)));
    }
    if (server && c.ServerCloses)
        http_parser_execute(&o.Parser, &settings, nullptr, 0);
    return o.Messages;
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

TEngineRun RunEngine(const TConnection& c, const std::vector<TCut>& cuts)
{
    TEngineRun run;
    int saved = 0;
    {
        TEngine engine;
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

        TTcpTalk talk;
        talk.ClientSeq = c.ClientISN + 1;
        auto dispatch = [&](const TFrameSpec& spec) {
            TBuiltSegment segment = BuildSegment(spec);
            if (segment.Segment.PayloadLen != spec.Payload.size())
                Fail(c, cuts,
                     "the generator built a segment that does not carry its " + std::to_string(spec.Payload.size()) +
                         " bytes");
            DispatchSegment(list, segment.Segment);
        };
        dispatch(talk.Syn());
        const uint32_t serverData = c.ServerISN + 1;
        if (c.SynAck) {
            TFrameSpec s = talk.FromServer("", c.ServerISN, 0x12);
            s.Ack = c.ClientISN + 1;
            dispatch(s);
        }
        // The client acknowledges the server's bytes it has in order; the server all of the
        // client's, which always come in order.
        size_t clientSent = 0, serverInOrder = 0;
        std::map<size_t, size_t> serverAhead; // start -> end of bytes delivered past a hole
        const uint8_t PshAck = 0x18, Fin = 0x01;
        for (const TCut& cut : Deliveries(c, cuts)) {
            if (cut.FromServer) {
                const bool fin = cut.At + cut.Length == c.Server.size() && c.ServerCloses && !c.FinAlone;
                TFrameSpec s = talk.FromServer(c.Server.substr(cut.At, cut.Length),
                                               serverData + static_cast<uint32_t>(cut.At), fin ? PshAck | Fin : PshAck);
                s.Ack = c.ClientISN + 1 + static_cast<uint32_t>(clientSent);
                dispatch(s);
                serverAhead[cut.At] = std::max(serverAhead[cut.At], cut.At + cut.Length);
                for (auto next = serverAhead.begin(); next != serverAhead.end() && next->first <= serverInOrder;
                     next = serverAhead.erase(next))
                    serverInOrder = std::max(serverInOrder, next->second);
            } else {
                talk.ClientSeq = c.ClientISN + 1 + static_cast<uint32_t>(cut.At);
                const bool fin = cut.At + cut.Length == c.Client.size() && c.HalfClose;
                TFrameSpec s = talk.FromClient(c.Client.substr(cut.At, cut.Length), fin ? PshAck | Fin : PshAck);
                s.Ack = serverData + static_cast<uint32_t>(serverInOrder);
                dispatch(s);
                clientSent = cut.At + cut.Length;
            }
        }
        if (c.ServerCloses && (c.FinAlone || c.Server.empty())) {
            TFrameSpec s = talk.FromServer("", serverData + static_cast<uint32_t>(c.Server.size()), 0x11);
            s.Ack = c.ClientISN + 1 + static_cast<uint32_t>(c.Client.size()) + (c.HalfClose ? 1 : 0);
            dispatch(s);
        }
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

void Describe(const TConnection& c, const std::vector<TCut>& cuts)
{
    std::fprintf(stderr, "connection: %zu exchanges, client ISN %u, server ISN %u%s%s%s%s%s\n", c.Exchanges.size(),
                 c.ClientISN, c.ServerISN, c.Pipelined ? ", pipelined" : "", c.HalfClose ? ", client half-closes" : "",
                 c.ServerCloses ? ", server closes" : "", c.ServerCloses && c.FinAlone ? " (FIN alone)" : "",
                 c.SynAck ? ", SYN-ACK" : "");
    if (c.Disorder)
        std::fprintf(stderr, "server segments out of order: 0x%02x\n", c.Disorder);
    for (size_t i = 0; i < c.Exchanges.size(); ++i) {
        const TExchange& x = c.Exchanges[i];
        std::fprintf(stderr, "  #%zu %s %s, request body %zu%s; response %d, %s, body %zu, interim bytes %zu\n", i,
                     x.Method.c_str(), x.Path.c_str(), x.RequestBody.size(), x.Expect ? " (Expect)" : "", x.Status,
                     x.Framing.c_str(), x.ResponseBody.size(), x.FinalAt);
    }
    std::fprintf(stderr, "client (%zu bytes):\n    %s\nserver (%zu bytes):\n    %s\n", c.Client.size(),
                 CString(c.Client).c_str(), c.Server.size(), CString(c.Server).c_str());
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
    const std::vector<TCut> deliveries = Deliveries(c, cuts);
    if (deliveries.size() == cuts.size() &&
        std::equal(cuts.begin(), cuts.end(), deliveries.begin(),
                   [](const TCut& a, const TCut& b) { return a.FromServer == b.FromServer && a.At == b.At; }))
        return;
    std::fprintf(stderr, "as the engine got them (@ where one does not go on from the bytes before):");
    size_t next[2] = {0, 0};
    for (const TCut& cut : deliveries) {
        std::fprintf(stderr, " %c%zu", cut.FromServer ? 'S' : 'C', cut.Length);
        if (cut.At != next[cut.FromServer])
            std::fprintf(stderr, "@%zu", cut.At);
        next[cut.FromServer] = std::max(next[cut.FromServer], cut.At + cut.Length);
    }
    std::fprintf(stderr, "\n");
}

void Fail(const TConnection& c, const std::vector<TCut>& cuts, const std::string& what)
{
    if (!Only.empty() && what.find(Only) == std::string::npos)
        throw TOtherFinding();
    std::fprintf(stderr, "\n==== framing disagreement: %s\n", what.c_str());
    Describe(c, cuts);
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
void CheckGenerator(const TConnection& c, const std::vector<TCut>& cuts, const std::vector<TParsed>& requests,
                    const std::vector<TParsed>& finals)
{
    if (requests.size() != c.Exchanges.size() || finals.size() != c.Exchanges.size())
        Fail(c, cuts,
             "the generator made " + std::to_string(c.Exchanges.size()) + " exchanges, http_parser read " +
                 std::to_string(requests.size()) + " requests and " + std::to_string(finals.size()) +
                 " final responses");
    for (size_t i = 0; i < c.Exchanges.size(); ++i) {
        const TExchange& x = c.Exchanges[i];
        if (!requests[i].Complete || requests[i].Url != x.Path || requests[i].Body != x.RequestBody ||
            !finals[i].Complete || finals[i].Status != x.Status || finals[i].Body != x.ResponseBody)
            Fail(c, cuts, "the generator and http_parser disagree on exchange #" + std::to_string(i));
    }
}

void Compare(const TConnection& c, const std::vector<TCut>& cuts, const std::vector<TParsed>& finals,
             const TEngineRun& run)
{
    auto fail = [&](const std::string& what) {
        for (const std::string& line : run.Log)
            std::fprintf(stderr, "engine log: %s\n", line.c_str());
        Fail(c, cuts, what);
    };
    // Each event of the engine belongs to the exchange whose request path it names.
    std::vector<std::vector<const TEngineEvent*>> of(finals.size());
    size_t previous = 0;
    for (const TEngineEvent& e : run.Events) {
        size_t k = 0;
        if (e.Path.rfind("/f", 0) != 0 || (k = std::strtoul(e.Path.c_str() + 2, nullptr, 10)) >= finals.size() ||
            e.Path != "/f" + std::to_string(k))
            fail("the engine reported a response for a request never sent: \"" + e.Path + "\"");
        if (k < previous)
            fail("response #" + std::to_string(k) + " reported after #" + std::to_string(previous));
        previous = k;
        of[k].push_back(&e);
    }
    for (size_t k = 0; k < finals.size(); ++k) {
        const TParsed& want = finals[k];
        const std::string at = "response #" + std::to_string(k) + " (" + c.Exchanges[k].Method + ", status " +
                               std::to_string(want.Status) + ", " + c.Exchanges[k].Framing + ", " +
                               std::to_string(want.Body.size()) + " body bytes): ";
        if (of[k].size() > 1)
            fail(at + "the engine reported it " + std::to_string(of[k].size()) + " times");
        const TEngineEvent* e = of[k].empty() ? nullptr : of[k].front();
        if (e && !e->Incomplete.empty())
            fail(at + "the engine named it " + e->Incomplete);
        if (e && !e->Error.empty())
            fail(at + "the engine could not save it: " + e->Error);
        if (DroppedStatus(want.Status)) {
            if (!e || !e->Dropped || e->Status != want.Status)
                fail(at + (e ? "the engine reported status " + std::to_string(e->Status) + " instead of dropping it"
                             : "the engine never reported it dropped"));
        } else if (want.Body.empty() && !EmptyBodyIsAFile(c.Exchanges[k].Method, want.Status)) {
            if (e)
                fail(at + "the engine " +
                     (e->Dropped ? "dropped" : "saved " + std::to_string(e->Body.size()) + " bytes for") +
                     " a response without a body, status " + std::to_string(e->Status));
        } else if (!e || e->Dropped) {
            fail(at +
                 (e ? "the engine dropped it with status " + std::to_string(e->Status) : "the engine never saved it"));
        } else if (e->Status != want.Status) {
            fail(at + "the engine saved it with status " + std::to_string(e->Status));
        } else if (e->Body != want.Body) {
            fail(at + FirstDifference(e->Body, want.Body));
        }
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
    if (const char* only = std::getenv("KESTRUP_FRAMING_ONLY"))
        Only = only;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TChoices choices(data, size);
    const TConnection c = GenerateConnection(choices);
    const std::vector<TCut> cuts = CutSegments(c, choices);
    if (Show)
        Describe(c, cuts);

    try {
        const std::vector<TParsed> requests = Parse(c, cuts, false);
        std::vector<TParsed> finals;
        for (const TParsed& m : Parse(c, cuts, true))
            if (!m.Interim)
                finals.push_back(m);
        CheckGenerator(c, cuts, requests, finals);
        Compare(c, cuts, finals, RunEngine(c, cuts));
    } catch (const TOtherFinding&) {
    }
    return 0;
}
