/*
 * Describes an open archive as a whole: the summary line, the status line, the comment and the
 * rows of the properties window. All of it is derived from the listing passed in, and nothing is
 * stored. Both forms of the comment go through commentText, so they drop the same characters. The
 * status is chosen by priority, with the first matching condition hiding the later ones.
 */
#include "texts/ListingTexts.h"

#include "texts/Format.h"

#include <QStringList>

#include <cmath>

namespace Texts {

using kestrum::ArchiveTextEncoding;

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
    // The CR LF pairs must go first; replacing single CRs before them would turn every such line
    // end into two breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar(u'\r'), QChar(u'\n'));
    // Newline and tab are control characters themselves, so they are exempted by name to keep the
    // comment's layout.
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control && c != u'\n' && c != u'\t'; });
    return text.trimmed();
}

QString commentLine(const std::string &comment)
{
    // Runs of whitespace, line breaks included, become one space: "a\r\nb" is shown as "a b". A
    // comment of nothing but controls and blanks ends up empty and gets no label.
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
            .arg(QString::fromUtf8(forced->rawValue()));
    // Reached only when no encoding is forced, since the forced case has already returned with its
    // own wording.
    if (listing.unreadableNames > 0)
        return repairedNamesNote(listing.unreadableNames);
    // Silent when no encoding is recorded, when it is UTF-8 or when the user picked it. What
    // remains is an automatic choice that may be wrong, so the text points to the control for
    // changing it.
    if (!listing.usedEncoding || *listing.usedEncoding == ArchiveTextEncoding::utf8 || forced)
        return {};
    return QStringLiteral("文件名按 ") + QString::fromUtf8(listing.usedEncoding->rawValue())
        + QStringLiteral(" 解出；名字不对就在右上角换一个");
}

QString repairedNamesNote(std::size_t count)
{
    return count == 0 ? QString() : QStringLiteral("有 %1 个名字解不出来，已用替代字符").arg(count);
}

QString encodingItem(const std::optional<ArchiveTextEncoding> &encoding)
{
    return QStringLiteral("文件名编码：") + (encoding ? QString::fromUtf8(encoding->rawValue()) : QStringLiteral("自动"));
}

QList<PropertyRow> properties(const kestrum::ArchiveListing &listing, std::int64_t diskBytes, int volumes, bool namesEncrypted)
{
    QList<PropertyRow> rows;
    rows.append({QStringLiteral("格式"), QString::fromStdString(listing.formatName)});
    rows.append({QStringLiteral("压缩包大小"), Format::size(diskBytes)});
    const std::int64_t unpacked = listing.totalSize();
    rows.append({QStringLiteral("解压后大小"), Format::size(unpacked)});
    // Both sizes must be positive: an unpacked size of 0 would divide by zero. 250 bytes on disk
    // for 1000 unpacked gives 25%, and a result above 100% is possible when the archive is larger
    // than its contents.
    if (unpacked > 0 && diskBytes > 0)
        rows.append({QStringLiteral("压缩率"), QString::number(std::lround(100.0 * double(diskBytes) / double(unpacked))) + QLatin1Char('%')});
    std::size_t folders = 0;
    for (const kestrum::ArchiveEntry &e : listing.entries)
        folders += e.isDirectory ? 1 : 0;
    rows.append({QStringLiteral("成员"), QString::number(listing.fileCount()) + QStringLiteral(" 个文件，") + QString::number(folders)
                                              + QStringLiteral(" 个文件夹")});
    // Encrypted names are tested first because they are the stronger statement; isEncrypted alone
    // means that only the data is covered.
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

} // namespace Texts
