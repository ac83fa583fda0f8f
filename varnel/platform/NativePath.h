#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// File names are bytes on Linux, and Qt decodes them as UTF-8, losing any that are not (an old
// GBK "旧文档.zip" becomes "����.zip" and can no longer be opened). Paths here keep every byte:
// a byte that is not part of valid UTF-8 is carried in the QString as the lone surrogate
// U+DC80 + byte, which valid UTF-8 can never produce, so the mapping goes back exactly.
namespace NativePath {

QString decode(const QByteArray &bytes);
QByteArray encode(const QString &path);

// The path as text to show: carried bytes appear as U+FFFD.
QString display(const QString &path);

// A local file URL and back, percent-encoded bytes kept.
QUrl toUrl(const QString &path);
// Empty for anything but a local file URL.
QString fromUrl(const QUrl &url);

// A path that came through Qt's own decoding (a file dialog's model): when it does not exist,
// each missing piece is matched against its folder's real entries by their Qt-decoded name; a
// piece matches only when exactly one entry decodes to it. Paths that exist come back unchanged.
QString resolveLossy(const QString &path);

} // namespace NativePath
