/*
 * Formats one node of the archive tree for the name, size and date cells and for its tooltip, plus
 * the labels for matches and selection. A node may have no entry, so entry() is tested before each
 * use and the texts fall back to what the node itself knows. Sizes and dates go through Format,
 * which keeps cells and tooltips alike.
 */
#include "texts/MemberTexts.h"

#include "texts/Format.h"

#include <QLocale>
#include <QStringList>

namespace Texts {

QString nameCell(const kestrum::ArchiveNode &node)
{
    // A repaired name shows U+FFFD where its bytes did not read; it is written as the escape.
    QString text = QString::fromStdString(node.name());
    if (node.entry() && node.entry()->nameRepaired) {
        const std::string shown = node.entry()->shownPath();
        // Starts the search before a trailing slash: in "docs/a/" it begins at index 5, finds the
        // slash at 4 and leaves "a/", whose slash is cut below. The size test keeps size() - 2
        // from wrapping around on an empty or one-character path.
        const std::size_t slash = shown.find_last_of('/', shown.size() > 1 ? shown.size() - 2 : 0);
        text = QString::fromStdString(slash == std::string::npos ? shown : shown.substr(slash + 1));
        if (text.endsWith(QLatin1Char('/')))
            text.chop(1);
    }
    // A link with no recorded target shows its name alone, without a dangling arrow.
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
        // A folder holding 1500 bytes in 3 files reads "1.5 KB，3 项"; one with a total of 0 shows
        // just the count instead of a dash.
        return bytes > 0 ? Format::size(bytes) + QStringLiteral("，") + count : count;
    }
    return node.entry() ? Format::size(node.entry()->size) : QStringLiteral("—");
}

QString matchCount(int matches)
{
    return QString::number(matches) + QStringLiteral(" 个匹配");
}

QString dateCell(const kestrum::ArchiveNode &node)
{
    return Format::date(node.entry() ? node.entry()->modified : std::nullopt);
}

QString repairedNameTooltip()
{
    return QStringLiteral("名字里有解不出的字节");
}

QString memberToolTip(const kestrum::ArchiveNode &node)
{
    QStringList lines{QString::fromStdString(node.path())};
    if (node.isDirectory()) {
        lines << QString::number(node.fileCount()) + QStringLiteral(" 项");
    } else if (node.entry()) {
        // The locale is fixed, so digits are grouped the same way on every system: 1234567 becomes
        // "1,234,567".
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

QString selectionLabel(std::size_t memberCount)
{
    return QStringLiteral("解压 ") + QString::number(memberCount) + QStringLiteral(" 项");
}

} // namespace Texts
