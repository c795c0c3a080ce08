#include "app/Artwork.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

QPixmap SpherePixmap(const QColor& base, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal r = size / 2.0 - 0.5;
    const QPointF centre(size / 2.0, size / 2.0);
    QRadialGradient shade(centre, r, QPointF(size * 0.36, size * 0.32));
    shade.setColorAt(0.0, base.lighter(190));
    shade.setColorAt(0.45, base);
    shade.setColorAt(1.0, base.darker(260));
    p.setPen(QPen(base.darker(300), size >= 24 ? 1.0 : 0.6));
    p.setBrush(shade);
    p.drawEllipse(centre, r - 0.5, r - 0.5);
    // A small specular spot keeps the two colours readable even at 16 pixels.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(QPointF(size * 0.36, size * 0.32), size * 0.1, size * 0.08);
    return pixmap;
}

namespace {

const QColor Red(205, 30, 30);
const QColor Blue(30, 80, 210);

QIcon SphereIcon(const QColor& base)
{
    QIcon icon;
    icon.addPixmap(SpherePixmap(base, 16));
    icon.addPixmap(SpherePixmap(base, 32));
    return icon;
}

} // namespace

QIcon RedSphereIcon()
{
    return SphereIcon(Red);
}

QIcon BlueSphereIcon()
{
    return SphereIcon(Blue);
}

QIcon ProgramIcon()
{
    return SphereIcon(Blue);
}

QPixmap ProgramPixmap(int size)
{
    return SpherePixmap(Blue, size);
}

QPixmap DecorativePicture()
{
    // A globe whose traffic drops into a folder.
    QPixmap pixmap(124, 90);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // Globe.
    const QPointF globe(40, 38);
    const qreal gr = 30;
    QRadialGradient sea(globe, gr, QPointF(30, 28));
    sea.setColorAt(0.0, QColor(150, 200, 255));
    sea.setColorAt(1.0, QColor(20, 70, 170));
    p.setPen(QPen(QColor(15, 45, 120), 1.2));
    p.setBrush(sea);
    p.drawEllipse(globe, gr, gr);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(220, 235, 255, 200), 1.0));
    for (qreal w : {10.0, 20.0})
        p.drawEllipse(globe, w, gr);
    p.drawLine(QPointF(globe.x(), globe.y() - gr), QPointF(globe.x(), globe.y() + gr));
    for (qreal dy : {-15.0, 0.0, 15.0}) {
        qreal half = std::sqrt(gr * gr - dy * dy);
        p.drawLine(QPointF(globe.x() - half, globe.y() + dy), QPointF(globe.x() + half, globe.y() + dy));
    }

    // Folder.
    QPainterPath folder;
    folder.moveTo(78, 52);
    folder.lineTo(92, 52);
    folder.lineTo(96, 57);
    folder.lineTo(118, 57);
    folder.lineTo(118, 86);
    folder.lineTo(78, 86);
    folder.closeSubpath();
    QLinearGradient manila(QPointF(78, 52), QPointF(78, 86));
    manila.setColorAt(0.0, QColor(255, 221, 120));
    manila.setColorAt(1.0, QColor(214, 160, 40));
    p.setPen(QPen(QColor(140, 95, 10), 1.2));
    p.setBrush(manila);
    p.drawPath(folder);
    p.setBrush(QColor(255, 232, 150));
    p.drawRect(QRectF(78, 62, 40, 24));

    // Arrow from the globe into the folder.
    QPainterPath arc;
    arc.moveTo(62, 18);
    arc.cubicTo(92, 8, 104, 26, 98, 48);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(200, 30, 30), 3.0, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arc);
    QPolygonF head;
    head << QPointF(91, 44) << QPointF(104, 45) << QPointF(96, 56);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 30, 30));
    p.drawPolygon(head);
    return pixmap;
}
