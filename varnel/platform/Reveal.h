#pragma once

#include <QString>

#include <functional>

// Shows a file or folder selected in the desktop's file manager.
namespace Reveal {

void reveal(const QString &path);

// Replaces what reveal() does (tests observe it); an empty function restores the default.
void setHandler(std::function<void(const QString &)> handler);

// The default: org.freedesktop.FileManager1.ShowItems on the session bus, asynchronously;
// when no file manager answers, the parent folder is opened instead.
void showInFileManager(const QString &path);

} // namespace Reveal
