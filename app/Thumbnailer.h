#pragma once
// Thumbnails of saved pictures, made on a thread of their own so that a large or slow
// picture never holds up the window. Requests wait in a short queue, newest first: when
// the user scrolls past hundreds of pictures only the ones asked for last are made, and
// every request is answered exactly once (made, not a picture, or dropped unmade).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <QImage>
#include <QString>

struct TThumbnailJob {
    uint64_t Serial = 0; // the row asking
    std::string Folder;  // the output folder the file was saved into
    std::string FinalPath;
};

struct TThumbnailResult {
    uint64_t Serial = 0;
    QImage Image;   // null when the file is no picture Qt can read
    QString Format; // the picture format Qt read ("png", "jpeg", ...), empty when none
    bool Dropped = false; // pushed out of the queue unmade; asked again when needed
};

// The longest side of a thumbnail, in pixels.
constexpr int ThumbnailSize = 96;

// The thumbnail of a saved file, read through LookSavedFile's checks; a null image with
// format empty when it is not a picture, is broken, or is too large to decode.
QImage MakeThumbnail(const std::string& folder, const std::string& finalPath, QString& format);

class TThumbnailer {
public:
    // Requests waiting at most; past it the oldest request is dropped.
    static constexpr size_t MaxQueued = 64;

    // done is called once for each request, on any thread: the thumbnail thread for what
    // it made, the caller's for a request pushed out of the queue.
    explicit TThumbnailer(std::function<void(TThumbnailResult)> done);
    TThumbnailer(const TThumbnailer&) = delete;
    TThumbnailer& operator=(const TThumbnailer&) = delete;
    // Answers what still waits as dropped and waits for the picture being made.
    ~TThumbnailer();

    void Request(TThumbnailJob job);

private:
    void Execute();

    std::function<void(TThumbnailResult)> FDone;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TThumbnailJob> FQueue; // newest first
    bool FStopping = false;
    std::thread FThread;
};
