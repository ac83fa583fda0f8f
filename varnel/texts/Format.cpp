#include "texts/Format.h"

#include "platform/NativePath.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <sys/stat.h>

namespace Format {

QString size(std::int64_t bytes)
{
    if (bytes < 1)
        return QStringLiteral("—");
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" 字节");
    static const std::array<const char *, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // One decimal below 100, none from 100 up; a value that rounds to 1000 moves up a unit.
    auto rounded = [](double v) { return v < 100.0 ? std::round(v * 10.0) / 10.0 : std::round(v); };
    double shown = rounded(value);
    if (shown >= 1000.0 && unit + 1 < units.size()) {
        ++unit;
        shown = rounded(value / 1000.0);
    }
    QString number = shown < 100.0 ? QString::number(shown, 'f', 1) : QString::number(shown, 'f', 0);
    if (number.endsWith(QStringLiteral(".0")))
        number.chop(2);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString date(const std::optional<kestrum::Timestamp> &when)
{
    if (!when)
        return QStringLiteral("—");
    return QDateTime::fromSecsSinceEpoch(when->time_since_epoch().count()).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString baseName(const QString &archivePath)
{
    const QString name = Texts::fileName(archivePath);
    // A volume of a split set is named after the whole: "x.7z.001", "x.part2.rar" and "x.r00" give "x".
    static const QRegularExpression part(QStringLiteral(R"(\.part\d+(\.rar)$)"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression split(QStringLiteral(R"(\.(\d{3}|r\d\d)$)"), QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = part.match(name); m.hasMatch() && m.capturedStart() > 0)
        return baseName(name.left(m.capturedStart()) + m.captured(1));
    if (const QRegularExpressionMatch m = split.match(name); m.hasMatch() && m.capturedStart() > 0)
        return baseName(name.left(m.capturedStart()));
    const QString lower = name.toLower();
    for (const char *suffix : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst"}) {
        if (lower.endsWith(QLatin1String(suffix)))
            return name.left(name.size() - static_cast<int>(qstrlen(suffix)));
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot alone starts a hidden name, not an extension.
    return dot > 0 ? name.left(dot) : name;
}

QString uniqueDirectory(const QString &name, const QString &folder)
{
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    // A plain existence test: a file or a dangling link of that name blocks it too.
    const auto taken = [](const QString &path) {
        struct stat st {};
        return ::lstat(NativePath::encode(path).constData(), &st) == 0;
    };
    for (int n = 2; taken(candidate); ++n)
        candidate = dir.filePath(name + QStringLiteral(" (%1)").arg(n));
    return candidate;
}

} // namespace Format

namespace Texts {

QString fileName(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace Texts
