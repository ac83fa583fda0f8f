/*
 * Builds the titles and detail lines of alerts shown after an archive operation. The errno value
 * is turned into a short cause by fileSystemReason, and the folder and library-error texts are
 * composed around that cause, reading an empty string as "no known cause". Titles show just the
 * last component of the path. Nothing is kept between calls, so they may come in any order.
 */
#include "texts/AlertTexts.h"

#include "texts/Format.h"

#include <QStringList>

#include <cerrno>

namespace Texts {

QString failureTitle(const QString &archivePath, Failed what)
{
    switch (what) {
    case Failed::extracting: return QStringLiteral("解压失败：") + fileName(archivePath);
    case Failed::compressing: return QStringLiteral("压缩失败：") + fileName(archivePath);
    case Failed::changing: return QStringLiteral("修改失败：") + fileName(archivePath);
    // Leaves the switch to share the final return, which therefore also catches a value outside
    // the enum.
    case Failed::opening: break;
    }
    return QStringLiteral("打不开 ") + fileName(archivePath);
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
    // All three codes mean the place refuses writes, so the advice is to choose another one. Each
    // has a text in fileSystemReason, so the middle of the sentence is not empty.
    if (error == EACCES || error == EPERM || error == EROFS)
        return QStringLiteral("目标文件夹不能写入：") + fileSystemReason(error) + QStringLiteral("，换一个位置再试");
    QString text = QStringLiteral("无法创建文件夹「") + fileName(path) + QStringLiteral("」");
    const QString reason = fileSystemReason(error);
    return reason.isEmpty() ? text : text + QStringLiteral("：") + reason;
}

QString failureDescription(const kestrum::ArchiveError &error, int cause, std::int64_t shortfall)
{
    using K = kestrum::ArchiveError::Kind;
    // A cause of 0 or an errno without a text gives an empty reason, which skips the switch and
    // leaves the library's own description.
    const QString reason = fileSystemReason(cause);
    if (!reason.isEmpty()) {
        switch (error.kind()) {
        case K::cannotOpen:
        case K::readFailed: return QStringLiteral("打不开这个文件：") + reason;
        case K::writeFailed:
            // With a shortfall of 1500000 the text ends in "1.5 MB"; with 0, the default, it
            // advises freeing some space instead.
            if (cause == ENOSPC || cause == EDQUOT)
                return shortfall > 0 ? QStringLiteral("磁盘空间不够：还差约 ") + Format::size(shortfall)
                                     : QStringLiteral("磁盘空间不够，腾出一些空间再试");
            if (cause == EACCES || cause == EPERM || cause == EROFS)
                return QStringLiteral("目标文件夹不能写入：") + reason + QStringLiteral("，换一个位置再试");
            return QStringLiteral("写入失败：") + reason;
        // Other kinds fall through to the library's text even when the errno is known.
        default: break;
        }
    }
    return QString::fromStdString(error.errorDescription());
}

QString skippedDamaged(const std::vector<std::string> &members)
{
    QStringList names;
    for (const std::string &m : members)
        names << QString::fromStdString(m);
    // The count replaces %1 before the names are appended, so a "%1" inside a member name stays as
    // it is.
    return QStringLiteral("跳过了 %1 个损坏的文件：").arg(members.size()) + names.join(QStringLiteral("、"));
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

} // namespace Texts
