#pragma once
// The downloads list of the window: one row per file the capture saved (and per download it
// could not finish), newest first, the newest MaxDownloadRows kept. Pictures get thumbnails,
// made on the thumbnail thread when a view first shows them and kept for the few hundred
// shown last; every other row shows its type's icon.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QCache>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QSet>
#include <QSortFilterProxyModel>

#include "http/HttpEvents.h"

class TThumbnailer;
struct TThumbnailResult;

// Rows kept; older ones leave the list (their files stay on disk).
constexpr int MaxDownloadRows = 20000;
// Thumbnails held in memory at most.
constexpr int MaxThumbnails = 300;

// A saved-file event as the capture thread hands it to the window: copies of bytes only.
struct TDownloadEvent {
    TSavedFile File;
    std::string Folder; // the output folder as the window showed it then
    int64_t TimeMs = 0; // when it came, milliseconds since the epoch
};

enum class TDownloadState {
    Saved,      // the whole body in its file
    RangePart,  // a resumed part written into its file
    RangeApart, // a range part that found no place, kept beside its file
    Decoded,    // the decoded copy of a body sent with a Content-Encoding
    Incomplete, // the connection ended before the body did
    Failed,     // the file could not be written
};

enum class TThumbnailState : uint8_t { None, Wanted, Asked, Made, NotAPicture };

struct TDownloadRow {
    uint64_t Serial = 0;
    int64_t TimeMs = 0;
    QString Host;
    QString Name; // the path as sent
    QString Type; // its MIME type
    QString StateText;
    TDownloadState State = TDownloadState::Saved;
    uint64_t Size = 0;
    std::string Folder;
    std::string FinalPath; // empty when nothing is on disk
    QString Sha256;
    // Changed while a view draws: a thumbnail is asked for when it is first shown.
    mutable TThumbnailState Thumbnail = TThumbnailState::None;
};

class TDownloadsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn { ColumnTime, ColumnHost, ColumnName, ColumnSize, ColumnType, ColumnState, ColumnCount };
    enum TRole {
        StateRole = Qt::UserRole, // TDownloadState as int
        ThumbnailRole,            // TThumbnailState as int
        UrlRole,
        Sha256Role,
    };

    explicit TDownloadsModel(QObject* parent = nullptr);
    ~TDownloadsModel() override;

    // Events in the order they came; the newest ends on top.
    void AddDownloads(const std::deque<TDownloadEvent>& events);
    const TDownloadRow& Row(int row) const { return FRows[static_cast<size_t>(row)]; }
    // "http://" host and path: the URL as the request named it.
    QString UrlOf(int row) const;
    // The rows of one event: the file as it came, and its decoded copy when there is one.
    std::vector<TDownloadRow> RowsOf(const TDownloadEvent& event) const;

    int ThumbnailsHeld() const { return FThumbnails.count(); }
    // Requests out at the thumbnail thread and not yet answered.
    int ThumbnailsAsked() const { return static_cast<int>(FAsked.size()); }
    // The icon of a type, from the desktop's icon theme, a plain file's icon without one.
    QIcon TypeIcon(const QString& type) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    // The row of a serial number; -1 when it has left the list.
    int RowOfSerial(uint64_t serial) const;
    QIcon Decoration(const TDownloadRow& row) const;
    void ThumbnailDone(const TThumbnailResult& result);

    std::deque<TDownloadRow> FRows; // newest first; serial numbers fall by one a row
    uint64_t FNextSerial = 1;
    QMimeDatabase FMimes;
    QSet<QString> FPictureTypes; // what Qt's image plug-ins read
    // Made and asked for lazily while a view draws: mutable so that data() can ask.
    mutable QCache<uint64_t, QIcon> FThumbnails;
    mutable QSet<uint64_t> FAsked;
    mutable QHash<QString, QIcon> FTypeIcons;
    std::unique_ptr<TThumbnailer> FThumbnailer;
};

// Narrows the list to the rows whose host, name or type holds the filter text (any case),
// and orders it by the column the view sorts: sizes as numbers, times as times, text in any
// case; equal rows keep the order they came in, so newest first is the time column falling.
class TDownloadsFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TDownloadsFilter(QObject* parent = nullptr);
    void SetText(const QString& text);
    const QString& Text() const { return FText; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString FText;
};
