// The client's side of an HTTP/2 connection read by this program's session and by nghttp2's
// own server session (without its HTTP checks, so that both read the same frames and header
// blocks): for input nghttp2 takes without a connection error, every stream it opened must
// have the same request header fields, in order, and the same body bytes here, or abort.
//
// Input: the client's bytes after the preface (which the target puts in front), up to the
// end of the last whole frame: the two check a frame's fields at different bytes of it, so a
// frame cut by the input's end may be refused by one and not yet by the other. (How frames
// are cut is fuzz_h2_frames' part.)
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "h2/Preface.h"
#include "h2/Session.h"

namespace {

struct TStream {
    std::string Fields; // name, NUL, value, NUL, in order
    size_t FieldBytes = 0; // as HPACK counts them
    std::string Body;
    bool Reset = false;    // closed with an error code, or given up here
    bool Requested = false; // its request's header block ended (nghttp2 names a stream at its start)
    std::string GivenUp;
};
using TStreams = std::map<int32_t, TStream>;

void AddField(TStream& s, const uint8_t* name, size_t namelen, const uint8_t* value, size_t valuelen)
{
    s.Fields.append(reinterpret_cast<const char*>(name), namelen).push_back('\0');
    s.Fields.append(reinterpret_cast<const char*>(value), valuelen).push_back('\0');
    s.FieldBytes += namelen + valuelen + 32;
}

class TOurs : public TH2Session::TEvents {
public:
    TStreams Streams;
    void Request(uint32_t Stream, const TH2Fields& Fields, bool, uint32_t) override
    {
        TStream& s = Streams[static_cast<int32_t>(Stream)];
        for (const TH2Field& f : Fields)
            AddField(s, reinterpret_cast<const uint8_t*>(f.Name.data()), f.Name.size(),
                     reinterpret_cast<const uint8_t*>(f.Value.data()), f.Value.size());
    }
    void Interim(uint32_t, const TH2Fields&) override {}
    void Response(uint32_t, const TH2Fields&) override {}
    void Trailers(TSide, uint32_t, const TH2Fields&) override {}
    void Data(TSide, uint32_t Stream, const uint8_t* Bytes, uint32_t Length) override
    {
        Streams[static_cast<int32_t>(Stream)].Body.append(reinterpret_cast<const char*>(Bytes), Length);
    }
    void Ended(TSide, uint32_t) override {}
    void Reset(TSide, uint32_t Stream, uint32_t) override { Streams[static_cast<int32_t>(Stream)].Reset = true; }
    void GivenUp(uint32_t Stream, const std::string& Why) override
    {
        Streams[static_cast<int32_t>(Stream)].GivenUp = Why;
    }
};

struct TTheirs {
    TStreams Streams;
    bool ConnectionError = false;
};

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user)
{
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        AddField(static_cast<TTheirs*>(user)->Streams[frame->hd.stream_id], name, namelen, value, valuelen);
    return 0;
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user)
{
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        static_cast<TTheirs*>(user)->Streams[frame->hd.stream_id];
    return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user)
{
    static_cast<TTheirs*>(user)->Streams[stream].Body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user)
{
    TStreams& streams = static_cast<TTheirs*>(user)->Streams;
    if (frame->hd.type == NGHTTP2_RST_STREAM)
        streams[frame->hd.stream_id].Reset = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        streams[frame->hd.stream_id].Requested = true;
    return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user)
{
    auto& streams = static_cast<TTheirs*>(user)->Streams;
    auto at = streams.find(stream);
    if (at != streams.end() && code != NGHTTP2_NO_ERROR)
        at->second.Reset = true;
    return 0;
}

int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user)
{
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
        static_cast<TTheirs*>(user)->ConnectionError = true;
    return 0;
}

TTheirs Theirs(const std::string& bytes)
{
    TTheirs theirs;
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_session* session;
    nghttp2_session_server_new2(&session, callbacks, &theirs, option);
    const ssize_t used =
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (used < 0 || static_cast<size_t>(used) != bytes.size())
        theirs.ConnectionError = true;
    // What the server would answer (a GOAWAY for a connection error among it).
    for (;;) {
        const uint8_t* out;
        if (nghttp2_session_mem_send(session, &out) <= 0)
            break;
    }
    // A connection error ends its reading, whether or not its GOAWAY went out.
    if (!nghttp2_session_want_read(session))
        theirs.ConnectionError = true;
    nghttp2_session_del(session);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    return theirs;
}

// Faults of this session that are bounds of its own, past what nghttp2 allows.
bool OwnBound(const std::string& fault)
{
    for (const char* bound : {"asks for a header table", "longer than", "SETTINGS not acknowledged"})
        if (fault.find(bound) != std::string::npos)
            return true;
    return false;
}

// The input up to the end of its last whole frame.
size_t WholeFrames(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (size - at >= 9) {
        const size_t length = (size_t(data[at]) << 16) | (size_t(data[at + 1]) << 8) | data[at + 2];
        if (size - at - 9 < length)
            break;
        at += 9 + length;
    }
    return at;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size = WholeFrames(data, size);
    const std::string bytes = std::string(H2ClientPreface) + std::string(reinterpret_cast<const char*>(data), size);
    const TTheirs theirs = Theirs(bytes);
    if (theirs.ConnectionError)
        return 0;
    TOurs ours;
    TH2Session session(ours);
    session.Take(TSide::Client, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    if (!session.Fault().empty()) {
        if (OwnBound(session.Fault()))
            return 0;
        // nghttp2 read on where this session gave the connection up.
        std::fprintf(stderr, "given up here, not by nghttp2: %s\n", session.Fault().c_str());
        std::abort();
    }
    size_t opened = 0;
    for (const auto& [id, stream] : theirs.Streams) {
        ++opened;
        if (stream.Reset || !stream.Requested)
            continue;
        auto at = ours.Streams.find(id);
        if (at == ours.Streams.end())
            std::abort(); // a stream nghttp2 opened is missing here
        const TStream& mine = at->second;
        if (!mine.GivenUp.empty()) {
            // Only for the bounds: fields past the inflater's, or more streams than are followed.
            if (stream.FieldBytes <= TH2HeaderInflater::MaxFieldBytes && opened <= TH2Session::MaxOpenStreams)
                std::abort();
            continue;
        }
        if (mine.Reset)
            std::abort(); // reset here, not there
        if (mine.Fields != stream.Fields || mine.Body != stream.Body)
            std::abort();
    }
    return 0;
}
