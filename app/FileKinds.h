#pragma once
// What kind of file a MIME type names, and a drawn icon for each kind: the list shows these
// where the desktop's icon theme has no icon of its own for a type.
#include <QIcon>

class QMimeType;

enum class TFileKind { Text, Document, Archive, Media, Script, Picture, Binary };

TFileKind KindOfType(const QMimeType& type);
// A page with a coloured band and a short word for the kind, 16 and 96 pixels (the table's
// and the grid's sizes). Drawn at each call: the caller keeps what it shows.
QIcon KindIcon(TFileKind kind);
