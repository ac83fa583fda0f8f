#pragma once

#include <QIcon>

// Icons drawn by the program itself, so they look the same on every desktop and icon theme.
namespace Icons {
QIcon folder();  // a folder, tinted blue
QIcon file();    // one generic document icon for every file
QIcon archive(const QColor &tint); // the drop window's archive box
} // namespace Icons
