#pragma once
// Texts are bytes in the engine; on Linux file, host and device names are shown as UTF-8.
#include <string>

#include <QString>

std::string ToBytes(const QString& text);
QString FromBytes(const std::string& text);
