#pragma once
// One HTTP/2 stream's response on its way to a file: its request as the exchange, its head
// once it came, and its body in a writer of its own, so that streams interleaved on one
// connection each fill their own part file. Saved or named through the connection's saver.
#include <cstdint>
#include <string>

#include "http/BodyWriter.h"
#include "http/Exchange.h"
#include "http/ResponseHead.h"
#include "http/ResponseSaver.h"

class TH2Download {
public:
    TH2Download(TBodyStore& Store, const TExchange& Exchange);

    const TExchange& Exchange() const { return FExchange; }
    bool ResponseSeen() const { return FResponseSeen; }
    uint64_t Received() const { return FBody.Length(); }

    void Respond(const TResponseHead& Response);
    void Append(const uint8_t* Data, uint32_t Length);
    // Ended by the server now, the body would not be whole: no response came, or fewer
    // bytes than announced.
    bool EndsShort() const;
    // The server ended the stream: the body is saved, or named as incomplete when it is
    // shorter than its announced length (or no response came at all).
    void Finish(TResponseSaver& Saver);
    // The stream or its connection ended before the server ended the stream.
    void Abandon(TResponseSaver& Saver, const std::string& Why);

private:
    // Announced body bytes still to come; -1 when no length was announced.
    int64_t Remaining() const;
    // The response says by its status or the method that it carries no body.
    bool HasNoBody() const;

    TExchange FExchange;
    TResponseHead FResponse;
    bool FResponseSeen = false;
    TBodyWriter FBody;
};
