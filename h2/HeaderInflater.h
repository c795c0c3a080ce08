#pragma once
// One direction's HPACK decoder (libnghttp2's inflater): every header block of the direction
// goes through it in order, those of streams not saved too, as its dynamic table depends on
// each of them. A block is fed in the pieces it comes in; its fields are kept up to a bound,
// past which the block's fields are dropped (the table is still kept in step).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct nghttp2_hd_inflater;

struct TH2Field {
    std::string Name;
    std::string Value;
};
using TH2Fields = std::vector<TH2Field>;

class TH2HeaderInflater {
public:
    // The decoded size a block may take (names and values, and 32 bytes a field as HPACK
    // counts them): past it the block's fields are dropped and Overflowed() tells.
    static constexpr size_t MaxFieldBytes = 256 * 1024;

    TH2HeaderInflater();
    TH2HeaderInflater(const TH2HeaderInflater&) = delete;
    TH2HeaderInflater& operator=(const TH2HeaderInflater&) = delete;
    ~TH2HeaderInflater();

    // A piece of the block under way; Last: it ends the block. False when the block cannot
    // be decoded: the table is out of step and nothing later of the direction can be read.
    bool Feed(const uint8_t* Data, size_t Length, bool Last);
    // The fields of the block that ended; the next block begins empty.
    TH2Fields TakeFields();
    // The block's fields went past MaxFieldBytes.
    bool Overflowed() const { return FOverflowed; }
    // The decoder's table may grow to Size bytes (the receiver's SETTINGS_HEADER_TABLE_SIZE
    // in force); only between blocks.
    bool SetTableSize(size_t Size);
    // Why the last Feed failed.
    const std::string& Error() const { return FError; }

private:
    nghttp2_hd_inflater* FInflater = nullptr;
    TH2Fields FFields;
    size_t FFieldBytes = 0;
    bool FOverflowed = false;
    bool FFailed = false;
    std::string FError;
};
