#include "app/HostsModel.h"

#include <algorithm>

#include <QLocale>

namespace {

bool HostBefore(const QString& a, const QString& b)
{
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

QString TallyText(const QString& name, uint64_t files, uint64_t bytes)
{
    return QStringLiteral("%1 (%2 %3, %4)")
        .arg(name)
        .arg(files)
        .arg(files == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(QLocale::system().formattedDataSize(static_cast<qint64>(bytes)));
}

} // namespace

THostsModel::THostsModel(QObject* parent) : QAbstractListModel(parent)
{
}

size_t THostsModel::PlaceOf(const QString& host) const
{
    auto it = std::lower_bound(FHosts.begin(), FHosts.end(), host,
                               [](const THostTally& t, const QString& h) { return HostBefore(t.Host, h); });
    return static_cast<size_t>(it - FHosts.begin());
}

int THostsModel::EntryOf(const QString& host) const
{
    const size_t place = PlaceOf(host);
    return place < FHosts.size() && FHosts[place].Host == host ? static_cast<int>(place) + 1 : -1;
}

void THostsModel::AllChanged()
{
    const QModelIndex all = index(0);
    emit dataChanged(all, all);
}

void THostsModel::Change(const QString& host, int64_t files, int64_t bytes)
{
    FFiles += static_cast<uint64_t>(files);
    FBytes += static_cast<uint64_t>(bytes);
    const size_t place = PlaceOf(host);
    const int entry = static_cast<int>(place) + 1;
    if (place == FHosts.size() || FHosts[place].Host != host) {
        if (files <= 0)
            return;
        beginInsertRows(QModelIndex(), entry, entry);
        FHosts.insert(FHosts.begin() + static_cast<std::ptrdiff_t>(place),
                      THostTally{host, static_cast<uint64_t>(files), static_cast<uint64_t>(bytes)});
        endInsertRows();
    } else if ((FHosts[place].Files += static_cast<uint64_t>(files)) == 0) {
        beginRemoveRows(QModelIndex(), entry, entry);
        FHosts.erase(FHosts.begin() + static_cast<std::ptrdiff_t>(place));
        endRemoveRows();
    } else {
        FHosts[place].Bytes += static_cast<uint64_t>(bytes);
        emit dataChanged(index(entry), index(entry));
    }
    AllChanged();
}

int THostsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(FHosts.size()) + 1;
}

QVariant THostsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const bool all = index.row() == 0;
    const THostTally* tally = all ? nullptr : &FHosts[static_cast<size_t>(index.row()) - 1];
    switch (role) {
    case Qt::DisplayRole:
        return all ? TallyText(QStringLiteral("All hosts"), FFiles, FBytes)
                   : TallyText(tally->Host, tally->Files, tally->Bytes);
    case HostRole:
        return all ? QString() : tally->Host;
    case FilesRole:
        return static_cast<qulonglong>(all ? FFiles : tally->Files);
    case BytesRole:
        return static_cast<qulonglong>(all ? FBytes : tally->Bytes);
    }
    return {};
}
