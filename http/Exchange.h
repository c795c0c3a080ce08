#pragma once
// The request and response under way on one connection, as far as saving them goes.
#include <cstdint>
#include <string>

struct TExchange {
    // The front end wants this request's response saved.
    bool FRequestSeen = false;
    // A request whose response is not saved waits for it (its method is not followed, it is
    // a CONNECT, it could not be kept, or the response has a dropped status): the response
    // is framed only to find where the next one begins, and its bytes are thrown away.
    bool FRequestSkipped = false;
    // The client's bytes could no longer be framed before this response's request: which
    // request it answers is not known (it may be one read from inside a body), so it is
    // framed and named, never saved under a URL. FRequestSkipped is set with it.
    bool FRequestUnknown = false;
    // The request's method as sent ("GET", "POST", ...).
    std::string FMethod;
    // The request target as sent (path and query).
    std::string FPath;
    std::string FHost;
    // The HTTP/2 stream of the request and its response; 0 on HTTP/1.
    uint32_t FH2Stream = 0;
    // Start of the requested byte range; 0 when none, UnreadableRangeStart when the request
    // named a range whose start could not be read.
    int64_t FRangeStart = 0;
    static constexpr int64_t UnreadableRangeStart = -1;
    // This request's body was joined with an earlier part held by another connection.
    bool FJoined = false;
    // Another connection took this one's body for a resumed download: what this response
    // still brings is only a tail and must not be saved over the joined file.
    bool FBodyGivenAway = false;

    // A request waits for its response, followed or only framed.
    bool AwaitsResponse() const { return FRequestSeen || FRequestSkipped; }
    // Back to idle. The host stays: a request that names none (HTTP/1.0) goes to the same.
    void Next()
    {
        TExchange next;
        next.FHost = std::move(FHost);
        *this = std::move(next);
    }
};
