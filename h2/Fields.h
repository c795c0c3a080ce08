#pragma once
// What a stream's header fields say, read with http/'s own readers: the request's method,
// target, host and range, and the response's head. The fields that matter are put into the
// HTTP/1 form those readers take; a field whose name or value holds a line end or a NUL
// (which HTTP/2 forbids) is left out, so that no value can make a line of its own.
#include <string>
#include <string_view>

#include "h2/HeaderInflater.h"
#include "http/RequestHead.h"
#include "http/ResponseHead.h"

// The value of the first field called name (pseudo-fields with their colon, names in the
// lower case HTTP/2 sends them in); false when there is none.
bool H2Field(const TH2Fields& Fields, std::string_view Name, std::string& Value);

// The request as an HTTP/1 head ("GET /path HTTP/2", Host from :authority or host, Range),
// for the method filter and TRequestHead; empty when :method or :path is missing or holds a
// blank, a line end or a NUL.
std::string H2RequestText(const TH2Fields& Fields);
TRequestHead H2RequestHead(const TH2Fields& Fields);

// The response's head from :status, content-length, content-encoding, content-range and
// content-type. HTTP/2 has no transfer coding: DATA frames carry the body as it is.
TResponseHead H2ResponseHead(const TH2Fields& Fields);
