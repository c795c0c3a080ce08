#include "app/FileKinds.h"

#include <algorithm>

#include <QFont>
#include <QMimeType>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStringList>

#include "app/Thumbnailer.h"

namespace {

// Checked in this order: a script is text too, and a document may be a zip underneath.
bool InheritsAny(const QMimeType& type, const QStringList& names)
{
    for (const QString& name : names)
        if (type.inherits(name))
            return true;
    return false;
}

const QStringList ScriptTypes = {
    QStringLiteral("application/javascript"),    QStringLiteral("text/javascript"),
    QStringLiteral("application/x-shellscript"), QStringLiteral("text/x-python"),
    QStringLiteral("application/x-perl"),        QStringLiteral("application/x-ruby"),
    QStringLiteral("application/x-php"),         QStringLiteral("application/x-powershell"),
    QStringLiteral("application/x-bat"),         QStringLiteral("application/wasm"),
};
const QStringList DocumentTypes = {
    QStringLiteral("application/pdf"),
    QStringLiteral("application/postscript"),
    QStringLiteral("application/rtf"),
    QStringLiteral("application/msword"),
    QStringLiteral("application/vnd.ms-excel"),
    QStringLiteral("application/vnd.ms-powerpoint"),
    QStringLiteral("application/vnd.oasis.opendocument.text"),
    QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"),
    QStringLiteral("application/vnd.oasis.opendocument.presentation"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
    QStringLiteral("application/epub+zip"),
};
const QStringList ArchiveTypes = {
    QStringLiteral("application/zip"),        QStringLiteral("application/gzip"),
    QStringLiteral("application/x-tar"),      QStringLiteral("application/x-bzip"),
    QStringLiteral("application/x-bzip2"),    QStringLiteral("application/x-xz"),
    QStringLiteral("application/zstd"),       QStringLiteral("application/x-7z-compressed"),
    QStringLiteral("application/vnd.rar"),    QStringLiteral("application/x-rar"),
    QStringLiteral("application/x-lzma"),     QStringLiteral("application/x-brotli"),
    QStringLiteral("application/x-compress"), QStringLiteral("application/vnd.ms-cab-compressed"),
    QStringLiteral("application/x-cpio"),
};

struct TKindLook {
    const char* Word;
    QColor Band;
};

TKindLook LookOf(TFileKind kind)
{
    switch (kind) {
    case TFileKind::Text:
        return {"TXT", QColor(90, 110, 130)};
    case TFileKind::Document:
        return {"DOC", QColor(40, 90, 190)};
    case TFileKind::Archive:
        return {"ZIP", QColor(180, 130, 20)};
    case TFileKind::Media:
        return {"A/V", QColor(150, 50, 160)};
    case TFileKind::Script:
        return {"JS", QColor(200, 90, 20)};
    case TFileKind::Picture:
        return {"IMG", QColor(30, 140, 80)};
    case TFileKind::Binary:
        break;
    }
    return {"BIN", QColor(60, 60, 60)};
}

QPixmap KindPixmap(TFileKind kind, int size)
{
    const TKindLook look = LookOf(kind);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size * 0.72, h = size * 0.92, fold = size * 0.22;
    const qreal left = (size - w) / 2, top = (size - h) / 2;
    QPainterPath page;
    page.moveTo(left, top);
    page.lineTo(left + w - fold, top);
    page.lineTo(left + w, top + fold);
    page.lineTo(left + w, top + h);
    page.lineTo(left, top + h);
    page.closeSubpath();
    p.setPen(QPen(QColor(110, 110, 110), size >= 32 ? 1.5 : 1.0));
    p.setBrush(Qt::white);
    p.drawPath(page);
    const QRectF band(left - size * 0.06, top + h * 0.48, w + size * 0.12, h * 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(look.Band);
    p.drawRect(band);
    QFont font;
    font.setBold(true);
    font.setPixelSize(std::max(5, static_cast<int>(band.height() * 0.8)));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(band, Qt::AlignCenter, QString::fromLatin1(look.Word));
    return pixmap;
}

} // namespace

TFileKind KindOfType(const QMimeType& type)
{
    const QString name = type.name();
    if (name.startsWith(QLatin1String("image/")))
        return TFileKind::Picture;
    if (name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/")))
        return TFileKind::Media;
    // Data, though the type database makes JSON a kind of JavaScript.
    if (name == QLatin1String("application/json") || name == QLatin1String("application/xml"))
        return TFileKind::Text;
    if (InheritsAny(type, ScriptTypes))
        return TFileKind::Script;
    if (InheritsAny(type, DocumentTypes))
        return TFileKind::Document;
    if (InheritsAny(type, ArchiveTypes))
        return TFileKind::Archive;
    if (type.inherits(QStringLiteral("text/plain")) || name.startsWith(QLatin1String("text/")))
        return TFileKind::Text;
    return TFileKind::Binary;
}

QIcon KindIcon(TFileKind kind)
{
    QIcon icon;
    icon.addPixmap(KindPixmap(kind, 16));
    icon.addPixmap(KindPixmap(kind, ThumbnailSize));
    return icon;
}
