#include "http/BodyWriter.h"

namespace {

// A piece this large goes from the segment straight to the file: copying it into the write
// buffer first would cost as much as the write it saves. Smaller ones gather: the plaintext
// of a segment of TLS records is some 16-20 KiB, and one write per such piece made HTTPS
// half again as slow as plain HTTP carrying the same files.
constexpr uint64_t DirectWriteBytes = 64 * 1024;

} // namespace

TBodyWriter::TBodyWriter(TBodyStore& Store) : FStore(Store)
{
}

TBodyWriter::~TBodyWriter()
{
    End();
}

TPartFile& TBodyWriter::Part()
{
    if (!FPart)
        FPart = FStore.NewPart();
    return *FPart;
}

void TBodyWriter::Append(const uint8_t* Data, uint64_t Length)
{
    if (Length == 0)
        return;
    if (Length >= DirectWriteBytes) {
        Flush();
        Part().Append(Data, Length);
        return;
    }
    if (FBuffer.Len + Length > FBuffer.Capacity) {
        Flush();
        if (!FBufferGranted && FBuffer.Capacity < TBodyStore::BufferBytes && FStore.GrantBuffer()) {
            FBufferGranted = true;
            FBuffer.SetCapacity(TBodyStore::BufferBytes);
        }
        if (Length > FBuffer.Capacity) {
            Part().Append(Data, Length);
            return;
        }
    }
    FBuffer.Append(Data, Length);
}

void TBodyWriter::Flush()
{
    if (FBuffer.Len == 0)
        return;
    Part().Append(FBuffer.Data, FBuffer.Len);
    FBuffer.Len = 0;
}

uint64_t TBodyWriter::Length() const
{
    return (FPart ? FPart->Length() : 0) + FBuffer.Len;
}

void TBodyWriter::Join(std::unique_ptr<TPartFile> Part)
{
    FPart = std::move(Part);
}

std::unique_ptr<TPartFile> TBodyWriter::Release()
{
    Part();
    return std::move(FPart);
}

void TBodyWriter::Discard()
{
    FBuffer.Len = 0;
    FPart.reset();
}

void TBodyWriter::DropPart()
{
    FPart.reset();
}

void TBodyWriter::End()
{
    FBuffer.Len = 0;
    FPart.reset();
    if (FBufferGranted) {
        FBufferGranted = false;
        FBuffer.SetCapacity(0);
        FStore.ReturnBuffer();
    }
}
