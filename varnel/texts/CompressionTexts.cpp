/*
 * Words the compress sheet from the chosen sources, format, level and volume size. Each function
 * computes its text afresh from its arguments, so it can be called again whenever a field changes.
 * Facts about formats and the parsing of volume sizes come from the kestrum types, so the notes
 * follow what the library accepts.
 */
#include "texts/CompressionTexts.h"

#include "texts/Format.h"

#include <QFileInfo>

#include <utility>

namespace Texts {

using kestrum::ArchiveFormat;
using kestrum::ArchiveWriter;

QString compressSheetTitle(const QStringList &sources)
{
    if (sources.size() == 1)
        return QStringLiteral("压缩「") + fileName(sources.front()) + QStringLiteral("」");
    return QStringLiteral("压缩 ") + QString::number(sources.size()) + QStringLiteral(" 个项目");
}

QString levelDescription(int level)
{
    if (level <= 0)
        return QStringLiteral("0 · 只打包不压缩，最快");
    const QString v = QString::number(level);
    if (level <= 3)
        return v + QStringLiteral(" · 偏快");
    if (level <= 6)
        return v + QStringLiteral(" · 平衡（推荐）");
    return v + QStringLiteral(" · 压得最小，慢");
}

QString passwordNote(ArchiveFormat format)
{
    if (!format.supportsPassword())
        return QString::fromUtf8(format.rawValue()) + QStringLiteral(" 格式不支持密码");
    // Any format that supports passwords and is not zip gets the 7Z wording.
    return format == ArchiveFormat::zip ? QStringLiteral("ZIP 用 AES-256 加密") : QStringLiteral("7Z 会同时加密文件名");
}

QString volumeNote(ArchiveFormat format, const QString &volumeSize)
{
    // Tested before the size, so a format without volumes says so even while the field is blank.
    if (format != ArchiveFormat::zip && format != ArchiveFormat::sevenZip)
        return QString::fromUtf8(format.rawValue()) + QStringLiteral(" 格式不分卷");
    if (volumeSize.trimmed().isEmpty())
        return QString();
    const std::optional<std::int64_t> bytes = ArchiveWriter::parseVolumeSize(volumeSize.toStdString());
    if (!bytes)
        return QStringLiteral("分卷大小写成 100M、4G 这样，至少 1K");
    // In the units it was typed in, which are powers of 1024.
    QString size = QString::number(*bytes) + QStringLiteral(" 字节");
    // Goes from the largest unit down and accepts only exact division, so the size is never
    // rounded: 1610612736 bytes is not a whole number of GiB and shows as "1536 MiB". A size that
    // fits no unit stays in bytes.
    for (const auto &[shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
        if (*bytes % (std::int64_t(1) << shift) == 0) {
            size = QString::number(*bytes >> shift) + QLatin1Char(' ') + QLatin1String(unit);
            break;
        }
    }
    return QStringLiteral("每卷 ") + size + QStringLiteral("，存为 .001、.002…");
}

QString proposedArchiveName(const QStringList &sources, ArchiveFormat format)
{
    if (sources.isEmpty())
        return {};
    // One source lends its own name without the extension; several take the name of the folder
    // holding the first, so /docs/trip/a.txt and /docs/trip/b.txt give "trip".
    const QString base = sources.size() == 1 ? Format::baseName(sources.front())
                                             : fileName(QFileInfo(sources.front()).absolutePath());
    return base + QLatin1Char('.') + QString::fromUtf8(format.fileExtension());
}

} // namespace Texts
