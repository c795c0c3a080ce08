#include "app/DownloadsModel.h"

#include <algorithm>

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QPixmap>
#include <QStyle>
#include <QUrl>

#include "app/ByteText.h"
#include "app/FileKinds.h"
#include "app/HostsModel.h"
#include "app/SavedFile.h"
#include "app/Thumbnailer.h"
#include "platform/FileStream.h"
#include "platform/NetOrder.h"

namespace {

const char* const ColumnTitles[] = {"Time", "Host", "Name", "Size", "Type", "State"};

// Below zero, zero or above as a comes before, with or after b.
template <typename T> int Compare(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareText(const QString& a, const QString& b)
{
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded : a.compare(b, Qt::CaseSensitive);
}

int CompareBy(int column, const TDownloadRow& a, const TDownloadRow& b)
{
    switch (column) {
    case TDownloadsModel::ColumnTime:
        return Compare(a.TimeMs, b.TimeMs);
    case TDownloadsModel::ColumnHost:
        return CompareText(a.Host, b.Host);
    case TDownloadsModel::ColumnName:
        return CompareText(a.Name, b.Name);
    case TDownloadsModel::ColumnSize:
        return Compare(a.Size, b.Size);
    case TDownloadsModel::ColumnType:
        return CompareText(a.Type, b.Type);
    case TDownloadsModel::ColumnState:
        return CompareText(a.StateText, b.StateText);
    }
    return 0;
}

bool MayHaveThumbnail(TDownloadState state)
{
    return state == TDownloadState::Saved || state == TDownloadState::RangePart || state == TDownloadState::Decoded;
}

// A download that did not reach the disk whole, or a connection that could not be read:
// such rows stand out.
bool NotWhole(TDownloadState state)
{
    return state == TDownloadState::Incomplete || state == TDownloadState::Failed ||
           state == TDownloadState::NotDecrypted;
}

// A Host header that names its port: "name:80", "[::1]:8080"; not "::1" or "[::1]".
bool HostNamesPort(const QString& host)
{
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || colon < host.lastIndexOf(QLatin1Char(']')))
        return false;
    return host.indexOf(QLatin1Char(':')) == colon || host.startsWith(QLatin1Char('['));
}

QString LeafOf(const std::string& path)
{
    return QFileInfo(FromBytes(path)).fileName();
}

// "TLS 1.3" of "TLS 1.3 0x1301": the version, without the suite that ends the text.
QString TlsVersionOf(const std::string& tls)
{
    const size_t suite = tls.rfind(' ');
    return FromBytes(suite == std::string::npos ? tls : tls.substr(0, suite));
}

// What the state adds in brackets: a method other than GET (responses to those come only
// when asked for), the TLS version, and h2 for HTTP/2; empty when none.
QString StateQualifiers(const TDownloadRow& row, const TSavedFile& file)
{
    QStringList qualifiers;
    if (!file.Method.empty() && file.Method != "GET")
        qualifiers << row.Method;
    if (!file.Endpoints.Tls.empty())
        qualifiers << TlsVersionOf(file.Endpoints.Tls);
    if (file.H2Stream != 0)
        qualifiers << QStringLiteral("h2");
    return qualifiers.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(qualifiers.join(QStringLiteral(", ")));
}

// The row's state from how its download ended; a decoded body's row names the decoded file.
void SetState(TDownloadRow& row, const TSavedFile& file)
{
    if (file.NotDecrypted) {
        // Nothing of it is a file: the list says what it was, the tool tip and details why.
        row.State = TDownloadState::NotDecrypted;
        row.StateText = QString::fromLatin1(NotDecryptedText);
        row.StateInFull = FromBytes(file.Incomplete);
        row.FinalPath.clear();
        row.Size = 0;
        return;
    }
    if (!file.Incomplete.empty()) {
        row.State = TDownloadState::Incomplete;
        row.StateText = FromBytes(file.Incomplete);
        if (!file.FinalPath.empty() && file.Error.empty())
            row.StateText += QStringLiteral(", kept");
        else
            row.FinalPath.clear();
    } else if (!file.Error.empty()) {
        row.State = TDownloadState::Failed;
        row.StateText = QStringLiteral("not saved: ") + FromBytes(file.Error);
        row.FinalPath.clear();
    } else if (file.KeptApart) {
        row.State = TDownloadState::RangeApart;
        row.StateText = QStringLiteral("range part kept apart, from byte %1").arg(file.Offset);
    } else if (file.Status == 206 && file.Offset > 0) {
        row.State = TDownloadState::RangePart;
        row.StateText = QStringLiteral("range part, written at byte %1").arg(file.Offset);
    } else if (!file.DecodedPath.empty()) {
        // The decoded file is what the user came for: its size, type and digest are the row's.
        row.State = TDownloadState::Decoded;
        row.StateText =
            QStringLiteral("decoded from %1; as it came: %2").arg(FromBytes(file.Encoding), LeafOf(file.FinalPath));
        row.AsItCame = file.FinalPath;
        row.Encoding = FromBytes(file.Encoding);
        row.FinalPath = file.DecodedPath;
        row.Size = file.DecodedLen;
        row.Sha256 = QString::fromLatin1(file.DecodedDigest);
    } else {
        row.State = TDownloadState::Saved;
        row.StateText = QStringLiteral("saved");
    }
    row.StateText += StateQualifiers(row, file);
    if (!file.DecodeError.empty())
        row.StateText +=
            QStringLiteral("; not decoded (%1): %2").arg(FromBytes(file.Encoding), FromBytes(file.DecodeError));
    row.StateInFull = row.StateText;
}

// The browser's URL was https: the row came over TLS, or is a TLS connection not read.
bool OverTls(const TDownloadRow& row)
{
    return !row.Endpoints.Tls.empty() || row.State == TDownloadState::NotDecrypted;
}

} // namespace

TDownloadsModel::TDownloadsModel(QObject* parent)
    : QAbstractTableModel(parent), FThumbnails(MaxThumbnails), FHosts(new THostsModel(this))
{
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        FPictureTypes.insert(QString::fromLatin1(type));
    // Answers come back through the UI thread's queue; they stop with the model.
    FThumbnailer = std::make_unique<TThumbnailer>([this](TThumbnailResult result) {
        QMetaObject::invokeMethod(
            this, [this, r = std::move(result)] { ThumbnailDone(r); }, Qt::QueuedConnection);
    });
}

TDownloadsModel::~TDownloadsModel()
{
    FThumbnailer.reset();
}

TDownloadRow TDownloadsModel::RowOf(const TDownloadEvent& event) const
{
    const TSavedFile& file = event.File;
    TDownloadRow row;
    row.TimeMs = event.TimeMs;
    row.Host = FromBytes(file.Host);
    row.Name = FromBytes(file.Path);
    row.Size = file.Len;
    row.Endpoints = file.Endpoints;
    row.Method = FromBytes(file.Method);
    row.Status = file.Status;
    row.H2Stream = file.H2Stream;
    row.Folder = event.Folder;
    row.FinalPath = file.FinalPath;
    row.Sha256 = QString::fromLatin1(file.Digest);
    SetState(row, file);
    if (row.State == TDownloadState::NotDecrypted)
        return row; // no name, so no type

    // The type by the saved name, or by the URL's when nothing was saved.
    const std::string typeName = !row.FinalPath.empty() ? row.FinalPath : file.Path.substr(0, file.Path.find('?'));
    row.Type = FMimes.mimeTypeForFile(FromBytes(typeName), QMimeDatabase::MatchExtension).name();
    // A name that says nothing may still hold a picture: the reader looks at its bytes.
    const bool picture = FPictureTypes.contains(row.Type) || row.Type == QLatin1String("application/octet-stream");
    if (picture && MayHaveThumbnail(row.State) && !row.FinalPath.empty())
        row.Thumbnail = TThumbnailState::Wanted;
    return row;
}

void TDownloadsModel::DropOldest(size_t keep, THostChanges& changes)
{
    while (FRows.size() > keep) {
        const TDownloadRow& oldest = FRows.back();
        auto& tally = changes[oldest.Host];
        --tally.first;
        tally.second -= static_cast<int64_t>(oldest.Size);
        FThumbnails.remove(oldest.Serial);
        FRows.pop_back();
    }
}

void TDownloadsModel::PushNewest(std::deque<TDownloadEvent>::const_iterator first,
                                 std::deque<TDownloadEvent>::const_iterator last, THostChanges& changes)
{
    for (auto event = first; event != last; ++event) {
        TDownloadRow row = RowOf(*event);
        row.Serial = FNextSerial++;
        auto& tally = changes[row.Host];
        ++tally.first;
        tally.second += static_cast<int64_t>(row.Size);
        FRows.push_front(std::move(row));
    }
}

void TDownloadsModel::AddDownloads(const std::deque<TDownloadEvent>& events)
{
    // Only the newest of a flood can stay: older events are not even made into rows, and
    // the rows that leave go before the new ones are made.
    const size_t added = std::min(events.size(), static_cast<size_t>(MaxDownloadRows));
    if (added == 0)
        return;
    const size_t keep = static_cast<size_t>(MaxDownloadRows) - added;
    const size_t leaving = FRows.size() > keep ? FRows.size() - keep : 0;
    const auto first = events.end() - static_cast<std::ptrdiff_t>(added);
    THostChanges changes;
    if (added + leaving > MaxRowsChangedOneByOne) {
        ChangeLayout(keep, first, events.end(), changes);
    } else {
        if (leaving > 0) {
            beginRemoveRows(QModelIndex(), static_cast<int>(keep), static_cast<int>(FRows.size()) - 1);
            DropOldest(keep, changes);
            endRemoveRows();
        }
        beginInsertRows(QModelIndex(), 0, static_cast<int>(added) - 1);
        PushNewest(first, events.end(), changes);
        endInsertRows();
    }
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        FHosts->Change(it.key(), it->first, it->second);
}

void TDownloadsModel::ChangeLayout(size_t keep, std::deque<TDownloadEvent>::const_iterator first,
                                   std::deque<TDownloadEvent>::const_iterator last, THostChanges& changes)
{
    // Rows that come or leave lie anywhere in a sorted view, and a view takes each stretch
    // of them at the cost of all its rows: many at once are one change of layout, after
    // which the views sort and lay out once. Indexes held elsewhere follow their rows.
    emit layoutAboutToBeChanged();
    const QModelIndexList held = persistentIndexList();
    std::vector<uint64_t> serials;
    serials.reserve(static_cast<size_t>(held.size()));
    for (const QModelIndex& index : held)
        serials.push_back(Row(index.row()).Serial);
    DropOldest(keep, changes);
    PushNewest(first, last, changes);
    QModelIndexList moved;
    moved.reserve(held.size());
    for (qsizetype i = 0; i < held.size(); ++i) {
        const int row = RowOfSerial(serials[static_cast<size_t>(i)]);
        moved.append(row < 0 ? QModelIndex() : index(row, held[i].column()));
    }
    changePersistentIndexList(held, moved);
    emit layoutChanged();
}

int TDownloadsModel::RowOfSerial(uint64_t serial) const
{
    if (FRows.empty() || serial > FRows.front().Serial)
        return -1;
    const uint64_t row = FRows.front().Serial - serial;
    return row < FRows.size() ? static_cast<int>(row) : -1;
}

QString TDownloadsModel::UrlOf(int row) const
{
    const TDownloadRow& r = Row(row);
    const bool tls = OverTls(r);
    const QString scheme = tls ? QStringLiteral("https://") : QStringLiteral("http://");
    const uint16_t port = HostPort(r.Endpoints.ServerPort);
    if (port == 0 || port == (tls ? 443 : 80) || HostNamesPort(r.Host))
        return scheme + r.Host + r.Name;
    return QStringLiteral("%1%2:%3%4").arg(scheme, r.Host).arg(port).arg(r.Name);
}

QString TDownloadsModel::CheckedFile(int row, std::string& reason) const
{
    const TDownloadRow& r = Row(row);
    if (r.FinalPath.empty()) {
        reason = "nothing of it was saved";
        return {};
    }
    const TSavedFileLook look = LookSavedFile(r.Folder, r.FinalPath);
    if (!look.Found) {
        reason = look.Reason;
        return {};
    }
    return QFileInfo(FromBytes(r.FinalPath)).absoluteFilePath();
}

QIcon TDownloadsModel::TypeIcon(const QString& type) const
{
    auto known = FTypeIcons.constFind(type);
    if (known != FTypeIcons.constEnd())
        return *known;
    const QMimeType mime = FMimes.mimeTypeForName(type);
    QIcon icon = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
    if (icon.isNull())
        icon = KindIcon(KindOfType(mime));
    FTypeIcons.insert(type, icon);
    return icon;
}

QIcon TDownloadsModel::Decoration(const TDownloadRow& row) const
{
    if (row.Thumbnail == TThumbnailState::Made || row.Thumbnail == TThumbnailState::Wanted) {
        if (QIcon* thumbnail = FThumbnails.object(row.Serial))
            return *thumbnail;
        // Never made, or pushed out of the cache: made again now that it is shown.
        row.Thumbnail = TThumbnailState::Asked;
        FAsked.insert(row.Serial);
        FThumbnailer->Request({row.Serial, row.Folder, row.FinalPath});
    }
    if (NotWhole(row.State))
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    return TypeIcon(row.Type);
}

void TDownloadsModel::ThumbnailDone(const TThumbnailResult& result)
{
    FAsked.remove(result.Serial);
    const int index = RowOfSerial(result.Serial);
    if (index < 0)
        return;
    TDownloadRow& row = FRows[static_cast<size_t>(index)];
    if (row.Thumbnail != TThumbnailState::Asked)
        return;
    QList<int> roles{Qt::DecorationRole, ThumbnailRole};
    if (result.Dropped) {
        row.Thumbnail = TThumbnailState::Wanted;
        return;
    }
    if (result.Image.isNull()) {
        row.Thumbnail = TThumbnailState::NotAPicture;
    } else {
        row.Thumbnail = TThumbnailState::Made;
        FThumbnails.insert(row.Serial, new QIcon(QPixmap::fromImage(result.Image)));
        // A picture whose name gave no type has one now.
        if (row.Type == QLatin1String("application/octet-stream")) {
            const QList<QMimeType> types = FMimes.mimeTypesForFileName(QStringLiteral("x.") + result.Format);
            if (!types.isEmpty()) {
                row.Type = types.first().name();
                roles.append(Qt::DisplayRole);
            }
        }
    }
    emit dataChanged(this->index(index, 0), this->index(index, ColumnCount - 1), roles);
}

int TDownloadsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDownloadsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TDownloadsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TDownloadRow& row = Row(index.row());
    const bool lost = NotWhole(row.State);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColumnTime:
            return QDateTime::fromMSecsSinceEpoch(row.TimeMs).toString(QStringLiteral("HH:mm:ss"));
        case ColumnHost:
            return row.Host;
        case ColumnName:
            return row.Name;
        case ColumnSize:
            // A connection not decrypted has no size to show: 0 would say an empty file.
            return row.State == TDownloadState::NotDecrypted ? QString() : QString::number(row.Size);
        case ColumnType:
            return row.Type;
        case ColumnState:
            return row.StateText;
        }
        return {};
    case Qt::DecorationRole:
        if (index.column() == ColumnName)
            return Decoration(row);
        return {};
    case Qt::ToolTipRole:
        if (index.column() == ColumnTime)
            return QDateTime::fromMSecsSinceEpoch(row.TimeMs).toString(Qt::ISODateWithMs);
        // A connection not decrypted has no file or path to name: it says why wherever it is
        // pointed at.
        if (index.column() == ColumnState || row.State == TDownloadState::NotDecrypted)
            return row.StateInFull;
        return row.FinalPath.empty() ? UrlOf(index.row()) : FromBytes(row.FinalPath);
    case Qt::TextAlignmentRole:
        if (index.column() == ColumnSize)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case Qt::BackgroundRole:
        // What did not reach the disk whole stands out.
        if (lost)
            return QBrush(QColor(255, 221, 221));
        return {};
    case Qt::ForegroundRole:
        if (lost)
            return QBrush(QColor(150, 0, 0));
        return {};
    case StateRole:
        return static_cast<int>(row.State);
    case ThumbnailRole:
        return static_cast<int>(row.Thumbnail);
    case UrlRole:
        return UrlOf(index.row());
    case Sha256Role:
        return row.Sha256;
    }
    return {};
}

QVariant TDownloadsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(ColumnTitles[section]);
    // A first click on a header: the newest first by time, everything else from the top.
    if (role == Qt::InitialSortOrderRole)
        return static_cast<int>(section == ColumnTime ? Qt::DescendingOrder : Qt::AscendingOrder);
    return {};
}

Qt::ItemFlags TDownloadsModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.row() < rowCount() && !Row(index.row()).FinalPath.empty())
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QStringList TDownloadsModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

QMimeData* TDownloadsModel::mimeData(const QModelIndexList& indexes) const
{
    QList<QUrl> urls;
    QSet<int> rows;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid() || rows.contains(index.row()))
            continue;
        rows.insert(index.row());
        std::string reason;
        const QString file = CheckedFile(index.row(), reason);
        if (!file.isEmpty())
            urls.append(QUrl::fromLocalFile(file));
    }
    if (urls.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

Qt::DropActions TDownloadsModel::supportedDragActions() const
{
    return Qt::CopyAction;
}

TDownloadsFilter::TDownloadsFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    // Rows that come, and types a thumbnail finds, take their place in the order at once.
    setDynamicSortFilter(true);
}

void TDownloadsFilter::SetText(const QString& text)
{
    if (text == FText)
        return;
    FText = text;
    invalidateFilter();
}

void TDownloadsFilter::SetHost(const QString& host)
{
    if (host == FHost)
        return;
    FHost = host;
    invalidateFilter();
}

bool TDownloadsFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    (void)sourceParent;
    const auto* model = static_cast<const TDownloadsModel*>(sourceModel());
    const TDownloadRow& row = model->Row(sourceRow);
    if (!FHost.isEmpty() && row.Host != FHost)
        return false;
    if (FText.isEmpty())
        return true;
    for (const QString* field : {&row.Host, &row.Name, &row.Type})
        if (field->contains(FText, Qt::CaseInsensitive))
            return true;
    return false;
}

bool TDownloadsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const auto* model = static_cast<const TDownloadsModel*>(sourceModel());
    const TDownloadRow& a = model->Row(left.row());
    const TDownloadRow& b = model->Row(right.row());
    const int order = CompareBy(left.column(), a, b);
    // Ties by arrival: a whole order, so that a sort is the same however the rows came.
    return order != 0 ? order < 0 : a.Serial < b.Serial;
}

TPicturesFilter::TPicturesFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    // A row leaves when its reader finds no picture in it, and a picture whose name said
    // nothing stays once read.
    setDynamicSortFilter(true);
    setFilterRole(TDownloadsModel::ThumbnailRole);
}

bool TPicturesFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto state = static_cast<TThumbnailState>(
        sourceModel()->index(sourceRow, 0, sourceParent).data(TDownloadsModel::ThumbnailRole).toInt());
    return state == TThumbnailState::Wanted || state == TThumbnailState::Asked || state == TThumbnailState::Made;
}
