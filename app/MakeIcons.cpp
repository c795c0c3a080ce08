// Build tool: writes the program icon into an icon-theme tree (SIZExSIZE/apps/kestrup.png)
// from the same drawing the window uses, so the desktop shows the picture the tray shows.
#include <cstdio>

#include <QDir>
#include <QGuiApplication>

#include "app/Artwork.h"

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    // Drawing needs a GUI application, not a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        if (size <= 0 || !QDir().mkpath(dir) || !ProgramPixmap(size).save(dir + QStringLiteral("/kestrup.png"))) {
            std::fprintf(stderr, "cannot write the %s-pixel icon under %s\n", argv[i], argv[1]);
            return 1;
        }
    }
    return 0;
}
