#include "h2/HeaderInflater.h"

#include <nghttp2/nghttp2.h>

#include <new>

TH2HeaderInflater::TH2HeaderInflater()
{
    if (nghttp2_hd_inflate_new(&FInflater) != 0)
        throw std::bad_alloc();
}

TH2HeaderInflater::~TH2HeaderInflater()
{
    nghttp2_hd_inflate_del(FInflater);
}

bool TH2HeaderInflater::Feed(const uint8_t* Data, size_t Length, bool Last)
{
    if (FFailed)
        return false;
    // The inflater reads its input without writing it; the pointer is not const in its API.
    uint8_t* in = const_cast<uint8_t*>(Data);
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(FInflater, &field, &flags, in, Length, Last ? 1 : 0);
        if (used < 0) {
            FFailed = true;
            FError = std::string("header compression out of step (") + nghttp2_strerror(static_cast<int>(used)) + ")";
            return false;
        }
        in += used;
        Length -= static_cast<size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            FFieldBytes += field.namelen + field.valuelen + 32;
            if (FFieldBytes > MaxFieldBytes) {
                FOverflowed = true;
                FFields.clear();
                FFields.shrink_to_fit();
            } else if (!FOverflowed) {
                FFields.push_back({std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                                   std::string(reinterpret_cast<const char*>(field.value), field.valuelen)});
            }
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(FInflater);
            return true;
        }
        if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && Length == 0)
            return true;
    }
}

TH2Fields TH2HeaderInflater::TakeFields()
{
    TH2Fields fields = std::move(FFields);
    FFields.clear();
    FFieldBytes = 0;
    FOverflowed = false;
    return fields;
}

bool TH2HeaderInflater::SetTableSize(size_t Size)
{
    if (FFailed)
        return false;
    if (nghttp2_hd_inflate_change_table_size(FInflater, Size) != 0) {
        FFailed = true;
        FError = "header table size could not be changed";
        return false;
    }
    return true;
}
