#pragma once

#include <QStringList>

class QWidget;

// Application-modal open dialogs. Qt's own dialog, so that files and folders can be chosen
// together (the desktop's native one offers either, not both).
namespace FileChooser {
QStringList filesAndFolders(const QString &title);
QStringList files(const QString &title);
} // namespace FileChooser
