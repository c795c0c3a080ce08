#pragma once
// The details of the row chosen in the downloads list, one selectable value a line: the
// URL, both ends of the connection (and over TLS its version and suite, over HTTP/2 its
// stream), time, method, status, size, type, digest, where the file lies (and the file as
// it came, for a body that was decoded) and the state in full.
#include <QString>
#include <QWidget>

class QFormLayout;
class QLineEdit;
class TDownloadsModel;

class TDownloadDetails : public QWidget {
    Q_OBJECT
public:
    enum TField { Url, Client, Server, Tls, H2Stream, Time, Method, Status, Size, Type, Sha256, File, AsItCame, State, FieldCount };

    explicit TDownloadDetails(QWidget* parent = nullptr);

    // The row of model shown; -1 empties every value.
    void ShowRow(const TDownloadsModel& model, int row);
    void Clear();
    QString Value(TField field) const;
    QLineEdit* Edit(TField field) const { return FEdits[field]; }

private:
    void SetValue(TField field, const QString& value);
    // A field that only some rows have: its line is shown only with a value.
    void SetOptionalValue(TField field, const QString& value);

    QLineEdit* FEdits[FieldCount];
    QFormLayout* FLayout;
};
