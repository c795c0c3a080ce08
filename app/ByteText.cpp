#include "app/ByteText.h"

#include <QByteArray>
#include <QFile>

std::string ToBytes(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

QString FromBytes(const std::string& text)
{
    return QFile::decodeName(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}
