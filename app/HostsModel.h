#pragma once
// The hosts of the downloads list, each with the count of its rows and their bytes, in host
// order (any case) behind a first entry that stands for every host. Kept by the downloads
// model as rows come and go, so that choosing a host narrows the list to what it counts.
#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QString>

class THostsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum TRole { HostRole = Qt::UserRole, FilesRole, BytesRole };

    explicit THostsModel(QObject* parent = nullptr);

    // Rows of a host came (counts above 0) or left (below 0); a host whose last row left is
    // taken out. The downloads model sums a batch per host first: one change a host.
    void Change(const QString& host, int64_t files, int64_t bytes);

    // The entry of a host; -1 when the list holds none of it. Entry 0 is every host.
    int EntryOf(const QString& host) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct THostTally {
        QString Host;
        uint64_t Files = 0;
        uint64_t Bytes = 0;
    };
    // Where host is or would go in FHosts.
    size_t PlaceOf(const QString& host) const;
    void AllChanged();

    std::vector<THostTally> FHosts; // sorted; entry i + 1 of the model
    uint64_t FFiles = 0;
    uint64_t FBytes = 0;
};
