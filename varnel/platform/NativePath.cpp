/*
 * Converts paths between the file system's raw bytes and QString, for names that are not valid
 * UTF-8. decode() stores each byte it cannot decode as one UTF-16 unit, encode() turns such units
 * back into bytes, and display() shows them as replacement characters. The URL functions build on
 * the same pair. resolveLossy() instead searches the disk for the name behind a path that Qt has
 * already decoded with losses.
 */
#include "platform/NativePath.h"

#include <QFile>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace NativePath {

namespace {

// Byte 0xE9 is carried as 0xDCE9, and 0xDCE9 - 0xDC00 gives 0xE9 again.
constexpr char16_t kEscapeBase = 0xDC00;

bool isCarriedByte(QChar c)
{
    return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF;
}

// ICU decodes; this callback only stands in for the bytes it cannot.
void carryBytes(const void *, UConverterToUnicodeArgs *args, const char *codeUnits, int32_t length,
                UConverterCallbackReason reason, UErrorCode *error)
{
    // Higher reasons are notices such as reset or close, which bring no bytes to convert.
    if (reason > UCNV_IRREGULAR)
        return;
    *error = U_ZERO_ERROR;
    // The error is cleared first, or ICU would stop here. Each byte gets its own unit: a cut-off
    // E4 BD becomes DCE4 DCBD.
    for (int32_t i = 0; i < length; ++i) {
        const UChar c = UChar(kEscapeBase + static_cast<unsigned char>(codeUnits[i]));
        ucnv_cbToUWriteUChars(args, &c, 1, 0, error);
    }
}

struct ConverterClose {
    void operator()(UConverter *c) const noexcept { ucnv_close(c); }
};

bool exists(const QByteArray &bytes)
{
    // lstat, so a link whose target is missing still exists.
    struct stat st {};
    return ::lstat(bytes.constData(), &st) == 0;
}

} // namespace

QString decode(const QByteArray &bytes)
{
    const QString plain = QString::fromUtf8(bytes);
    // Valid UTF-8 survives the round trip and needs no ICU.
    if (plain.toUtf8() == bytes && !plain.contains(QChar(QChar::ReplacementCharacter)))
        return plain;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status))
        return plain;
    ucnv_setToUCallBack(converter.get(), carryBytes, nullptr, nullptr, nullptr, &status);
    // UTF-8 gives at most one unit per byte; the extra one is for the terminating null.
    std::vector<UChar> out(static_cast<std::size_t>(bytes.size()) + 1);
    const int32_t length = ucnv_toUChars(converter.get(), out.data(), int32_t(out.size()), bytes.constData(),
                                         int32_t(bytes.size()), &status);
    if (U_FAILURE(status))
        return plain;
    return QString(reinterpret_cast<const QChar *>(out.data()), length);
}

QByteArray encode(const QString &path)
{
    QByteArray out;
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!isCarriedByte(path[i]))
            continue;
        out += path.mid(start, i - start).toUtf8();
        out += char(path[i].unicode() - kEscapeBase);
        start = i + 1;
    }
    out += path.mid(start).toUtf8();
    return out;
}

QString display(const QString &path)
{
    QString shown = path;
    for (QChar &c : shown)
        if (isCarriedByte(c))
            c = QChar(QChar::ReplacementCharacter);
    return shown;
}

QUrl toUrl(const QString &path)
{
    // Encodes the raw bytes, so 0xE9 becomes %E9, and leaves "/" as the separator.
    return QUrl::fromEncoded("file://" + encode(path).toPercentEncoding("/"), QUrl::StrictMode);
}

QString fromUrl(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    return decode(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QString resolveLossy(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')) || exists(encode(path)))
        return path;
    QByteArray resolved;
    for (const QString &piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray next = resolved + '/' + encode(piece);
        if (exists(next)) {
            resolved = next;
            continue;
        }
        // For the first piece `resolved` is still empty, which stands for the root folder.
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(resolved.isEmpty() ? "/" : resolved.constData()), ::closedir);
        if (!dir)
            return path;
        QByteArray match;
        int matches = 0;
        while (const dirent *e = ::readdir(dir.get())) {
            const QByteArray name(e->d_name);
            // Compares after Qt's own decoding, the one that damaged the name.
            if (QFile::decodeName(name) == piece) {
                match = name;
                ++matches;
            }
        }
        // Two names can decode alike; the path is then returned unchanged instead of picking one.
        if (matches != 1)
            return path;
        resolved += '/' + match;
    }
    return decode(resolved);
}

} // namespace NativePath
