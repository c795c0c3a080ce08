#include "app/Thumbnailer.h"

#include <QFile>
#include <QImageReader>

#include "app/ByteText.h"
#include "app/SavedFile.h"

namespace {

// A picture whose decoded size would pass this is not decoded: a small file can claim to
// be gigapixels wide.
constexpr int MaxDecodeMiB = 64;

} // namespace

QImage MakeThumbnail(const std::string& folder, const std::string& finalPath, QString& format)
{
    format.clear();
    // Only a regular file below the output folder: a pipe put in its place would hang the
    // thread, a link would show something that was never downloaded.
    if (!LookSavedFile(folder, finalPath).Found)
        return {};
    QFile file(FromBytes(finalPath));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid()) {
        if (static_cast<qint64>(full.width()) * full.height() * 4 > qint64(MaxDecodeMiB) << 20)
            return {};
        if (full.width() > ThumbnailSize || full.height() > ThumbnailSize)
            reader.setScaledSize(full.scaled(ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio));
    }
    // Known only while the reader has not read past the picture's start.
    const QByteArray readFormat = reader.format();
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // Readers that cannot scale while decoding (or did not know the size) still give a
    // small picture.
    if (image.width() > ThumbnailSize || image.height() > ThumbnailSize)
        image = image.scaled(ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    format = QString::fromLatin1(readFormat);
    return image;
}

TThumbnailer::TThumbnailer(std::function<void(TThumbnailResult)> done) : FDone(std::move(done))
{
    QImageReader::setAllocationLimit(MaxDecodeMiB);
    FThread = std::thread([this] { Execute(); });
}

TThumbnailer::~TThumbnailer()
{
    std::deque<TThumbnailJob> left;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        left.swap(FQueue);
    }
    FWake.notify_one();
    FThread.join();
    for (const TThumbnailJob& job : left) {
        TThumbnailResult dropped;
        dropped.Serial = job.Serial;
        dropped.Dropped = true;
        FDone(std::move(dropped));
    }
}

void TThumbnailer::Request(TThumbnailJob job)
{
    TThumbnailJob pushedOut;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueue.push_front(std::move(job));
        if (FQueue.size() > MaxQueued) {
            pushedOut = std::move(FQueue.back());
            FQueue.pop_back();
            overflow = true;
        }
    }
    FWake.notify_one();
    if (overflow) {
        TThumbnailResult dropped;
        dropped.Serial = pushedOut.Serial;
        dropped.Dropped = true;
        FDone(std::move(dropped));
    }
}

void TThumbnailer::Execute()
{
    for (;;) {
        TThumbnailJob job;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FStopping)
                return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
        }
        TThumbnailResult result;
        result.Serial = job.Serial;
        result.Image = MakeThumbnail(job.Folder, job.FinalPath, result.Format);
        FDone(std::move(result));
    }
}
