#pragma once
// The client connection preface every HTTP/2 connection with prior knowledge opens with.
#include <cstdint>
#include <string_view>

constexpr std::string_view H2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The client's first bytes begin with the whole preface: the flow is HTTP/2, for a factory
// that picks the session by what the client sends first.
bool BeginsWithH2Preface(const uint8_t* data, uint32_t length);
