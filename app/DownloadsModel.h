#pragma once
// The downloads list of the window: one row per file the capture saved (and per download it
// could not finish), newest first, the newest MaxDownloadRows kept. A body sent encoded is
// one row, its decoded file, that names the file as it came. Pictures get thumbnails, made
// on the thumbnail thread when a view first shows them and kept for the few hundred shown
// last; every other row shows its type's icon. Rows are dragged out as the URLs of their
// files.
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
#include <QStringList>

#include "http/HttpEvents.h"

class THostsModel;
class TThumbnailer;
struct TThumbnailResult;

// Rows kept; older ones leave the list (their files stay on disk).
constexpr int MaxDownloadRows = 20000;
// Rows coming and leaving at once beyond which the list is laid out anew rather than told
// of each stretch of them.
constexpr size_t MaxRowsChangedOneByOne = 64;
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
    Decoded,    // a body sent with a Content-Encoding, decoded; AsItCame is the file as it came
    Incomplete, // the connection ended before the body did
    Failed,     // the file could not be written
    NotDecrypted, // no download: a TLS connection whose bytes could not be read
};

enum class TThumbnailState : uint8_t { None, Wanted, Asked, Made, NotAPicture };

struct TDownloadRow {
    uint64_t Serial = 0;
    int64_t TimeMs = 0;
    QString Host;
    QString Name; // the path as sent
    QString Type; // its MIME type
    QString StateText;
    // What the state's tool tip and the details say: StateText, and for a connection not
    // decrypted why.
    QString StateInFull;
    TDownloadState State = TDownloadState::Saved;
    uint64_t Size = 0;
    TEndpoints Endpoints;
    QString Method; // as sent; empty when the engine named none
    int32_t Status = 0;
    uint32_t H2Stream = 0; // 0 for HTTP/1
    std::string Folder;
    std::string FinalPath; // empty when nothing is on disk
    std::string AsItCame;  // a decoded row's file as it came, its Content-Encoding in Encoding
    QString Encoding;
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
    // "http://" ("https://" over TLS), the host as the request named it (with the server's
    // port when the Host header gave none and it is not the scheme's), and the path with its
    // query as sent.
    QString UrlOf(int row) const;
    // The row of one event.
    TDownloadRow RowOf(const TDownloadEvent& event) const;
    // The hosts of the rows held, with their counts.
    THostsModel* Hosts() const { return FHosts; }
    // A row's file may be handed out (opened, dragged): it is still the file saved below
    // the output folder, never a link; its absolute path, or empty with why in reason.
    QString CheckedFile(int row, std::string& reason) const;

    int ThumbnailsHeld() const { return FThumbnails.count(); }
    // Requests out at the thumbnail thread and not yet answered.
    int ThumbnailsAsked() const { return static_cast<int>(FAsked.size()); }
    // The icon of a type, from the desktop's icon theme, a plain file's icon without one.
    QIcon TypeIcon(const QString& type) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    // The file URLs (text/uri-list) of the rows whose files pass CheckedFile; nullptr when
    // none does, so that nothing is dragged.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

    // The row of a serial number; -1 when it has left the list.
    int RowOfSerial(uint64_t serial) const;

private:
    QIcon Decoration(const TDownloadRow& row) const;
    void ThumbnailDone(const TThumbnailResult& result);
    // Files and bytes of each host that came (above 0) or left (below 0).
    using THostChanges = QHash<QString, std::pair<int64_t, int64_t>>;
    // Rows leave the list, oldest first, until it holds keep; no signal.
    void DropOldest(size_t keep, THostChanges& changes);
    // The rows of the events on top, the last newest; no signal.
    void PushNewest(std::deque<TDownloadEvent>::const_iterator first, std::deque<TDownloadEvent>::const_iterator last,
                    THostChanges& changes);
    // Both, as one change of layout.
    void ChangeLayout(size_t keep, std::deque<TDownloadEvent>::const_iterator first,
                      std::deque<TDownloadEvent>::const_iterator last, THostChanges& changes);

    std::deque<TDownloadRow> FRows; // newest first; serial numbers fall by one a row
    uint64_t FNextSerial = 1;
    QMimeDatabase FMimes;
    QSet<QString> FPictureTypes; // what Qt's image plug-ins read
    // Made and asked for lazily while a view draws: mutable so that data() can ask.
    mutable QCache<uint64_t, QIcon> FThumbnails;
    mutable QSet<uint64_t> FAsked;
    mutable QHash<QString, QIcon> FTypeIcons;
    THostsModel* FHosts;
    std::unique_ptr<TThumbnailer> FThumbnailer;
};

// Narrows the list to the rows of one host (all when empty) whose host, name or type holds
// the filter text (any case), and orders it by the column the view sorts: sizes as numbers,
// times as times, text in any case; equal rows keep the order they came in, so newest first
// is the time column falling.
class TDownloadsFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TDownloadsFilter(QObject* parent = nullptr);
    void SetText(const QString& text);
    const QString& Text() const { return FText; }
    void SetHost(const QString& host);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString FText;
    QString FHost;
};

// The rows of the list (as filtered and sorted) that are pictures Qt's image plug-ins read:
// a picture's type with a file to read, until the reader finds it is none.
class TPicturesFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TPicturesFilter(QObject* parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
};
