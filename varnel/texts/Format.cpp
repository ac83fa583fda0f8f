#include "texts/Format.h"

#include "platform/NativePath.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cerrno>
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

using kestrum::ArchiveFormat;
using kestrum::ArchiveWriter;
using kestrum::ArchiveTextEncoding;

QString fileName(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

static QString fromUtf8(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString summary(const kestrum::ArchiveListing &listing)
{
    QString text = QString::fromStdString(listing.formatName) + QStringLiteral("  ·  ")
        + QString::number(listing.fileCount()) + QStringLiteral(" 个文件  ·  ") + Format::size(listing.totalSize());
    if (listing.isEncrypted)
        text += QStringLiteral("  ·  🔒 有密码");
    return text;
}

QString commentText(const std::string &comment)
{
    // Old comments end lines in CR LF and often carry a DOS end-of-file byte or other controls.
    QString text = QString::fromStdString(comment);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar(u'\r'), QChar(u'\n'));
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control && c != u'\n' && c != u'\t'; });
    return text.trimmed();
}

QString commentLine(const std::string &comment)
{
    const QString text = commentText(comment).simplified();
    return text.isEmpty() ? QString() : QStringLiteral("注释：") + text;
}

QString status(const kestrum::ArchiveListing &listing, const std::optional<ArchiveTextEncoding> &forced)
{
    // Said before anything else: what is shown is not the whole archive.
    if (listing.truncated)
        return QStringLiteral("文件不完整（后面被截掉了），只列出前面完好的 %1 项").arg(listing.entries.size());
    // A forced encoding that loses names must not look like an archive with fewer members.
    if (forced && listing.unreadableNames > 0)
        return QStringLiteral("有 %1 个名字按 %2 解不出来")
            .arg(listing.unreadableNames)
            .arg(fromUtf8(forced->rawValue()));
    if (listing.unreadableNames > 0)
        return repairedNamesNote(listing.unreadableNames);
    if (!listing.usedEncoding || *listing.usedEncoding == ArchiveTextEncoding::utf8 || forced)
        return {};
    return QStringLiteral("文件名按 ") + fromUtf8(listing.usedEncoding->rawValue())
        + QStringLiteral(" 解出；名字不对就在右上角换一个");
}

QString repairedNameTooltip()
{
    return QStringLiteral("名字里有解不出的字节");
}

QString repairedNamesNote(std::size_t count)
{
    return count == 0 ? QString() : QStringLiteral("有 %1 个名字解不出来，已用替代字符").arg(count);
}

QString encodingItem(const std::optional<ArchiveTextEncoding> &encoding)
{
    return QStringLiteral("文件名编码：") + (encoding ? fromUtf8(encoding->rawValue()) : QStringLiteral("自动"));
}

QString nameCell(const kestrum::ArchiveNode &node)
{
    // A repaired name shows U+FFFD where its bytes did not read; it is written as the escape.
    QString text = QString::fromStdString(node.name());
    if (node.entry() && node.entry()->nameRepaired) {
        const std::string shown = node.entry()->shownPath();
        const std::size_t slash = shown.find_last_of('/', shown.size() > 1 ? shown.size() - 2 : 0);
        text = QString::fromStdString(slash == std::string::npos ? shown : shown.substr(slash + 1));
        if (text.endsWith(QLatin1Char('/')))
            text.chop(1);
    }
    if (node.entry() && node.entry()->isSymlink && !node.entry()->linkTarget.empty())
        text += QStringLiteral(" → ") + QString::fromStdString(node.entry()->linkTarget);
    if (node.entry() && node.entry()->isEncrypted)
        text += QStringLiteral("  🔒");
    return text;
}

QString sizeCell(const kestrum::ArchiveNode &node)
{
    if (node.isDirectory()) {
        const std::int64_t files = node.fileCount();
        const QString count = QString::number(files) + QStringLiteral(" 项");
        const std::int64_t bytes = node.totalSize();
        return bytes > 0 ? Format::size(bytes) + QStringLiteral("，") + count : count;
    }
    return node.entry() ? Format::size(node.entry()->size) : QStringLiteral("—");
}

QString progressNumbers(double fraction, std::int64_t bytes, double elapsedSeconds)
{
    const double clamped = fraction > 1.0 ? 1.0 : fraction > 0.0 ? fraction : 0.0;
    QString text = QString::number(static_cast<int>(clamped * 100.0)) + QLatin1Char('%');
    if (elapsedSeconds < 1.0)
        return text;
    const QString separator = QStringLiteral(" · ");
    if (bytes > 0)
        text += separator + Format::size(static_cast<std::int64_t>(double(bytes) / elapsedSeconds)) + QStringLiteral("/秒");
    if (clamped > 0.0 && clamped < 1.0) {
        const double left = elapsedSeconds * (1.0 - clamped) / clamped;
        const auto seconds = static_cast<std::int64_t>(left + 0.5);
        QString when;
        if (seconds < 60)
            when = QString::number(std::max<std::int64_t>(seconds, 1)) + QStringLiteral(" 秒");
        else if (seconds < 3600)
            when = QString::number((seconds + 30) / 60) + QStringLiteral(" 分钟");
        else
            when = QString::number(seconds / 3600) + QStringLiteral(" 小时 ") + QString::number((seconds % 3600 + 30) / 60)
                   + QStringLiteral(" 分钟");
        text += separator + QStringLiteral("还剩约 ") + when;
    }
    return text;
}

QString matchCount(int matches)
{
    return QString::number(matches) + QStringLiteral(" 个匹配");
}

QString dateCell(const kestrum::ArchiveNode &node)
{
    return Format::date(node.entry() ? node.entry()->modified : std::nullopt);
}

QString selectionLabel(std::size_t memberCount)
{
    return QStringLiteral("解压 ") + QString::number(memberCount) + QStringLiteral(" 项");
}

QString chooserMessage(const QString &label)
{
    return label + QStringLiteral("：选一个存放位置");
}

QString failureTitle(const QString &archivePath, Failed what)
{
    switch (what) {
    case Failed::extracting: return QStringLiteral("解压失败：") + fileName(archivePath);
    case Failed::compressing: return QStringLiteral("压缩失败：") + fileName(archivePath);
    case Failed::changing: return QStringLiteral("修改失败：") + fileName(archivePath);
    case Failed::opening: break;
    }
    return QStringLiteral("打不开 ") + fileName(archivePath);
}

QString extractingTitle(const QString &archivePath)
{
    return QStringLiteral("正在解压 ") + fileName(archivePath);
}

QString testingTitle(const QString &archivePath)
{
    return QStringLiteral("正在测试 ") + fileName(archivePath);
}

QList<PropertyRow> properties(const kestrum::ArchiveListing &listing, std::int64_t diskBytes, int volumes, bool namesEncrypted)
{
    QList<PropertyRow> rows;
    rows.append({QStringLiteral("格式"), QString::fromStdString(listing.formatName)});
    rows.append({QStringLiteral("压缩包大小"), Format::size(diskBytes)});
    const std::int64_t unpacked = listing.totalSize();
    rows.append({QStringLiteral("解压后大小"), Format::size(unpacked)});
    if (unpacked > 0 && diskBytes > 0)
        rows.append({QStringLiteral("压缩率"), QString::number(std::lround(100.0 * double(diskBytes) / double(unpacked))) + QLatin1Char('%')});
    std::size_t folders = 0;
    for (const kestrum::ArchiveEntry &e : listing.entries)
        folders += e.isDirectory ? 1 : 0;
    rows.append({QStringLiteral("成员"), QString::number(listing.fileCount()) + QStringLiteral(" 个文件，") + QString::number(folders)
                                              + QStringLiteral(" 个文件夹")});
    rows.append({QStringLiteral("加密"), namesEncrypted      ? QStringLiteral("数据和文件名")
                                         : listing.isEncrypted ? QStringLiteral("数据（文件名没有加密）")
                                                               : QStringLiteral("没有")});
    if (volumes > 1)
        rows.append({QStringLiteral("分卷"), QString::number(volumes) + QStringLiteral(" 卷")});
    const QString comment = commentText(listing.comment);
    if (!comment.isEmpty())
        rows.append({QStringLiteral("注释"), comment});
    return rows;
}

QStringList recentAfterOpening(const QStringList &recent, const QString &path)
{
    QStringList result{path};
    for (const QString &p : recent)
        if (p != path && result.size() < 10)
            result << p;
    return result;
}

QString skippedDamaged(const std::vector<std::string> &members)
{
    QStringList names;
    for (const std::string &m : members)
        names << QString::fromStdString(m);
    return QStringLiteral("跳过了 %1 个损坏的文件：").arg(members.size()) + names.join(QStringLiteral("、"));
}

QString deleteQuestion(std::size_t count)
{
    return QStringLiteral("从压缩包里删除 %1 项？删除后不能恢复。").arg(count);
}

QString updateQuestion(const QString &fileName)
{
    return QStringLiteral("「") + fileName + QStringLiteral("」改过了，要更新到压缩包里吗？");
}

QString noProgramFor(const QString &memberName)
{
    return QStringLiteral("没有能打开「") + memberName + QStringLiteral("」的程序");
}

QString testPassed(std::int64_t fileCount)
{
    return QStringLiteral("压缩包完好：") + QString::number(fileCount) + QStringLiteral(" 个文件");
}

QString testFailureTitle(const QString &archivePath)
{
    return fileName(archivePath) + QStringLiteral(" 没有通过测试");
}

QString compressingTitle(const QString &destinationPath)
{
    return QStringLiteral("正在压缩 ") + fileName(destinationPath);
}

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
        return fromUtf8(format.rawValue()) + QStringLiteral(" 格式不支持密码");
    return format == ArchiveFormat::zip ? QStringLiteral("ZIP 用 AES-256 加密") : QStringLiteral("7Z 会同时加密文件名");
}

QString volumeNote(ArchiveFormat format, const QString &volumeSize)
{
    if (format != ArchiveFormat::zip && format != ArchiveFormat::sevenZip)
        return fromUtf8(format.rawValue()) + QStringLiteral(" 格式不分卷");
    if (volumeSize.trimmed().isEmpty())
        return QString();
    const std::optional<std::int64_t> bytes = ArchiveWriter::parseVolumeSize(volumeSize.toStdString());
    if (!bytes)
        return QStringLiteral("分卷大小写成 100M、4G 这样，至少 1K");
    // In the units it was typed in, which are powers of 1024.
    QString size = QString::number(*bytes) + QStringLiteral(" 字节");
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
    const QString base = sources.size() == 1 ? Format::baseName(sources.front())
                                             : fileName(QFileInfo(sources.front()).absolutePath());
    return base + QLatin1Char('.') + fromUtf8(format.fileExtension());
}

QString aboutText(const QString &libarchiveVersion)
{
    return QStringLiteral("基于系统自带的 ") + libarchiveVersion
        + QStringLiteral("，不依赖任何外部程序。\n\n能解：7z、rar、rar5、zip、tar.*、iso、cab、lha、xar、cpio\n能压：zip、7z、tar.gz、tar.xz");
}

QString fileSystemReason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return QStringLiteral("没有权限");
    case ENOENT: return QStringLiteral("文件或文件夹不存在");
    case ENOSPC:
    case EDQUOT: return QStringLiteral("磁盘空间不足");
    case EROFS: return QStringLiteral("磁盘是只读的");
    case ENAMETOOLONG: return QStringLiteral("文件名太长");
    case ENOTDIR: return QStringLiteral("路径中有一段不是文件夹");
    case EEXIST: return QStringLiteral("已经有同名的文件");
    case EFBIG: return QStringLiteral("文件太大，这个磁盘放不下");
    default: return {};
    }
}

QString cannotCreateFolder(const QString &path, int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return QStringLiteral("目标文件夹不能写入：") + fileSystemReason(error) + QStringLiteral("，换一个位置再试");
    QString text = QStringLiteral("无法创建文件夹「") + fileName(path) + QStringLiteral("」");
    const QString reason = fileSystemReason(error);
    return reason.isEmpty() ? text : text + QStringLiteral("：") + reason;
}

QString failureDescription(const kestrum::ArchiveError &error, int cause, std::int64_t shortfall)
{
    using K = kestrum::ArchiveError::Kind;
    const QString reason = fileSystemReason(cause);
    if (!reason.isEmpty()) {
        switch (error.kind()) {
        case K::cannotOpen:
        case K::readFailed: return QStringLiteral("打不开这个文件：") + reason;
        case K::writeFailed:
            if (cause == ENOSPC || cause == EDQUOT)
                return shortfall > 0 ? QStringLiteral("磁盘空间不够：还差约 ") + Format::size(shortfall)
                                     : QStringLiteral("磁盘空间不够，腾出一些空间再试");
            if (cause == EACCES || cause == EPERM || cause == EROFS)
                return QStringLiteral("目标文件夹不能写入：") + reason + QStringLiteral("，换一个位置再试");
            return QStringLiteral("写入失败：") + reason;
        default: break;
        }
    }
    return QString::fromStdString(error.errorDescription());
}

QString passwordMessage(bool afterWrongPassword)
{
    return afterWrongPassword ? QStringLiteral("密码不对，再试一次") : QStringLiteral("这个压缩包有密码");
}

QString quitQuestion(int extractions, int compressions)
{
    if (extractions > 0 && compressions > 0)
        return QStringLiteral("正在解压和压缩，确定退出吗？");
    return compressions > 0 ? QStringLiteral("正在压缩，确定退出吗？") : QStringLiteral("正在解压，确定退出吗？");
}

QString memberToolTip(const kestrum::ArchiveNode &node)
{
    QStringList lines{QString::fromStdString(node.path())};
    if (node.isDirectory()) {
        lines << QString::number(node.fileCount()) + QStringLiteral(" 项");
    } else if (node.entry()) {
        lines << QLocale(QLocale::Chinese, QLocale::China).toString(qlonglong(node.entry()->size)) + QStringLiteral(" 字节");
    }
    if (node.entry() && node.entry()->modified)
        lines << Format::date(node.entry()->modified);
    if (node.entry() && node.entry()->isEncrypted)
        lines << QStringLiteral("有密码");
    if (node.entry() && node.entry()->nameRepaired)
        lines << repairedNameTooltip();
    return lines.join(QLatin1Char('\n'));
}

} // namespace Texts
