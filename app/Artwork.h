#pragma once
// The program's pictures, drawn at run time so that no image files need shipping.
#include <QIcon>
#include <QPixmap>

// A shaded sphere of the given base colour on a transparent ground.
QPixmap SpherePixmap(const QColor& base, int size);
// Image 0 of the tray: capture running.
QIcon RedSphereIcon();
// Image 1 of the tray: stopped.
QIcon BlueSphereIcon();
// The application icon, 16 and 32 pixels: the blue sphere.
QIcon ProgramIcon();
// The application icon's picture at any size, for the desktop's icon theme.
QPixmap ProgramPixmap(int size);
// The window's decorative picture, 124 x 90 pixels, transparent ground.
QPixmap DecorativePicture();
