#pragma once
// The frame decoder: from a captured frame of one of the supported link types, through the
// IPv4 or IPv6 header (and IPv6 extension headers), to the TCP segment. Nothing outside
// the captured bytes is ever read.
#include <cstdint>

#include "tcp/Headers.h"

// Bytes in front of the IP header when the link type is not known.
constexpr uint32_t LinkHeaderSize = 14;

// What a frame's link header says: where the IP header starts, and which IP version the
// link names (0 where only the datagram's own version nibble tells).
struct TLinkHeader {
    int32_t Length = -1; // -1: the frame carries no IP datagram, or the link type is not supported
    uint8_t IPVersion = 0;
};

// The link header of a frame of the given link type (pcap_datalink; -1 when unknown: a
// 14-byte header that is not read).
TLinkHeader ReadLinkHeader(int32_t linkType, const uint8_t* frame, uint32_t caplen);
bool LinkTypeSupported(int32_t linkType);

// Checks the IP and TCP headers of a frame whose IP header starts linkHeaderSize bytes in;
// ipVersion 4 or 6 is what the link header named, 0 takes the datagram's version nibble.
// False drops the frame. Never reads beyond caplen bytes. wireLen is the frame's length on
// the wire (0: caplen): a frame the capture's snapshot length cut still gives its segment
// when its IP and TCP headers were kept, with the payload captured and CutLen telling how
// many bytes of it are missing.
bool DecodeFrame(const uint8_t* frame, uint32_t caplen, uint32_t linkHeaderSize, TSegment& segment,
                 uint8_t ipVersion = 0, uint32_t wireLen = 0);
