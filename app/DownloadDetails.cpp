#include "app/DownloadDetails.h"

#include <QDateTime>
#include <QFormLayout>
#include <QLineEdit>

#include "app/ByteText.h"
#include "app/DownloadsModel.h"
#include "platform/NetOrder.h"

namespace {

const char* const FieldTitles[] = {"URL",    "Client", "Server", "TLS",     "HTTP/2 stream", "Time",      "Method",
                                   "Status", "Size",   "Type",   "SHA-256", "File",          "As it came", "State"};
static_assert(std::size(FieldTitles) == TDownloadDetails::FieldCount);

// port as the headers carry it, in network order.
QString EndText(const TIPAddress& address, uint16_t rawPort)
{
    const QString ip = FromBytes(IPToStr(address));
    const uint16_t port = HostPort(rawPort);
    // An IPv6 address takes brackets before its port, as in a URL.
    return (ip.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(ip).arg(port);
}

} // namespace

TDownloadDetails::TDownloadDetails(QWidget* parent) : QWidget(parent)
{
    FLayout = new QFormLayout(this);
    FLayout->setContentsMargins(4, 0, 0, 0);
    FLayout->setVerticalSpacing(2);
    FLayout->setRowWrapPolicy(QFormLayout::DontWrapRows);
    FLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (int field = 0; field < FieldCount; ++field) {
        // Read-only edits: every value can be selected and copied, however long it is.
        auto* edit = new QLineEdit(this);
        edit->setReadOnly(true);
        edit->setFrame(false);
        edit->setObjectName(QStringLiteral("Details") +
                            QString::fromLatin1(FieldTitles[field]).remove(QLatin1Char(' ')).remove(QLatin1Char('/')));
        FEdits[field] = edit;
        FLayout->addRow(QString::fromLatin1(FieldTitles[field]), edit);
    }
    Clear();
}

void TDownloadDetails::SetValue(TField field, const QString& value)
{
    // The same row shown again keeps what the user has selected in it.
    if (FEdits[field]->text() == value)
        return;
    FEdits[field]->setText(value);
    // The start of a long value is what tells it apart; the tip holds it whole.
    FEdits[field]->setCursorPosition(0);
    FEdits[field]->setToolTip(value);
}

void TDownloadDetails::SetOptionalValue(TField field, const QString& value)
{
    SetValue(field, value);
    FLayout->setRowVisible(field, !value.isEmpty());
}

QString TDownloadDetails::Value(TField field) const
{
    return FEdits[field]->text();
}

void TDownloadDetails::Clear()
{
    for (int field = 0; field < FieldCount; ++field)
        SetValue(static_cast<TField>(field), QString());
    for (TField optional : {Tls, H2Stream, AsItCame})
        FLayout->setRowVisible(optional, false);
}

void TDownloadDetails::ShowRow(const TDownloadsModel& model, int row)
{
    if (row < 0 || row >= model.rowCount()) {
        Clear();
        return;
    }
    const TDownloadRow& r = model.Row(row);
    SetValue(Url, model.UrlOf(row));
    SetValue(Client, EndText(r.Endpoints.ClientIP, r.Endpoints.ClientPort));
    SetValue(Server, EndText(r.Endpoints.ServerIP, r.Endpoints.ServerPort));
    SetOptionalValue(Tls, FromBytes(r.Endpoints.Tls));
    SetOptionalValue(H2Stream, r.H2Stream ? QString::number(r.H2Stream) : QString());
    SetValue(Time, QDateTime::fromMSecsSinceEpoch(r.TimeMs).toString(Qt::ISODateWithMs));
    SetValue(Method, r.Method);
    SetValue(Status, r.Status ? QString::number(r.Status) : QString());
    SetValue(Size, r.State == TDownloadState::NotDecrypted ? QString() : QStringLiteral("%1 bytes").arg(r.Size));
    SetValue(Type, r.Type);
    SetValue(Sha256, r.Sha256);
    SetValue(File, r.FinalPath.empty() ? QStringLiteral("(none on disk)") : FromBytes(r.FinalPath));
    SetOptionalValue(AsItCame,
                     r.AsItCame.empty() ? QString() : FromBytes(r.AsItCame) + QStringLiteral(" (") + r.Encoding + ")");
    SetValue(State, r.StateInFull);
}
