#pragma once

#include <kestrum/ArchiveEntry.h>
#include <kestrum/ArchiveError.h>
#include <kestrum/ArchiveTree.h>
#include <kestrum/ArchiveWriter.h>

#include <QString>
#include <QStringList>

#include <optional>

// Byte counts and dates as text, archive base names and non-colliding folder names.
namespace Format {

// "—" below 1; otherwise a decimal-unit count, always in digits ("1 字节", "1.5 MB").
QString size(std::int64_t bytes);
// "—" when absent; otherwise local time as "yyyy-MM-dd HH:mm".
QString date(const std::optional<kestrum::Timestamp> &when);
// The archive's file name without its archive extension ("Photos.TAR.GZ" gives "Photos").
QString baseName(const QString &archivePath);
// The first of name, "name (2)", "name (3)"… inside `folder` at which nothing exists yet.
// Chooses only; creates nothing.
QString uniqueDirectory(const QString &name, const QString &folder);

} // namespace Format

// Every text the user sees that depends on data: pure functions, tested without widgets.
namespace Texts {

QString fileName(const QString &path);

// Archive window
QString summary(const kestrum::ArchiveListing &listing);
QString status(const kestrum::ArchiveListing &listing, const std::optional<kestrum::ArchiveTextEncoding> &forced);
// The archive comment on one line after "注释：", or empty when it holds no visible text.
QString commentLine(const std::string &comment);
// The whole comment as plain text with its own line breaks, controls dropped.
QString commentText(const std::string &comment);
// A member whose name did not read (ArchiveEntry::nameRepaired): its tooltip, and the note
// for the status line ("有 N 个名字解不出来，已用替代字符"; empty when there are none).
QString repairedNameTooltip();
QString repairedNamesNote(std::size_t count);
QString encodingItem(const std::optional<kestrum::ArchiveTextEncoding> &encoding);
QString nameCell(const kestrum::ArchiveNode &node);
QString sizeCell(const kestrum::ArchiveNode &node);
QString dateCell(const kestrum::ArchiveNode &node);
// A folder's size cell while filtering: "3 个匹配".
QString matchCount(int matches);
QString selectionLabel(std::size_t memberCount);
QString chooserMessage(const QString &label);
// What an alert says failed: opening (listing) an archive, extracting, compressing.
enum class Failed { opening, extracting, compressing, changing };
// "打不开 a.zip", "解压失败：a.zip", "压缩失败：a.zip".
QString failureTitle(const QString &archivePath, Failed what = Failed::opening);
QString extractingTitle(const QString &archivePath);
QString testingTitle(const QString &archivePath);
// The rows of the "属性" window: label and value, in order. `diskBytes` is the size of every
// volume together, `namesEncrypted` whether the listing itself needed the password.
struct PropertyRow {
    QString label;
    QString value;
    friend bool operator==(const PropertyRow &, const PropertyRow &) = default;
};
QList<PropertyRow> properties(const kestrum::ArchiveListing &listing, std::int64_t diskBytes, int volumes, bool namesEncrypted);
// The list of recent archives after opening `path`: newest first, each once, at most 10.
QStringList recentAfterOpening(const QStringList &recent, const QString &path);

// After "保留其余文件": which damaged members were left out.
QString skippedDamaged(const std::vector<std::string> &members);
// "从压缩包里删除 3 项？删除后不能恢复。"
QString deleteQuestion(std::size_t count);
// "「a.txt」改过了，要更新到压缩包里吗？"
QString updateQuestion(const QString &fileName);
// "没有能打开「a.txt」的程序"
QString noProgramFor(const QString &memberName);
// "压缩包完好：N 个文件"
QString testPassed(std::int64_t fileCount);
QString testFailureTitle(const QString &archivePath);

// The progress sheet's numbers: "42%", then after the first second "42% · 85.3 MB/秒 · 还剩约 12 秒"
// (speed only when `bytes` is known, i.e. not negative).
QString progressNumbers(double fraction, std::int64_t bytes, double elapsedSeconds);

// Compression
QString compressingTitle(const QString &destinationPath);
QString compressSheetTitle(const QStringList &sources);
QString levelDescription(int level);
QString passwordNote(kestrum::ArchiveFormat format);
// Under the "分卷大小" field: empty for no volumes, the size understood, or how to write one.
QString volumeNote(kestrum::ArchiveFormat format, const QString &volumeSize);
QString proposedArchiveName(const QStringList &sources, kestrum::ArchiveFormat format);

// About box
QString aboutText(const QString &libarchiveVersion);

// File-system failures: a short Chinese cause for the errno values people meet, empty for others.
QString fileSystemReason(int error);
// An extraction folder that could not be made: "无法创建文件夹「name」：没有权限".
QString cannotCreateFolder(const QString &path, int error);
// The alert's detail for a library error. With a file-system cause found (`cause` non-zero and
// known) the cause replaces libarchive's English detail; otherwise the library's own text stays.
// A full disk says how much is missing when `shortfall` (bytes) is known and positive; a folder
// that refuses writes says so.
QString failureDescription(const kestrum::ArchiveError &error, int cause, std::int64_t shortfall = 0);

// The password prompt's first line; after a rejected password it says so.
QString passwordMessage(bool afterWrongPassword);
// Asked once when quitting while work runs.
QString quitQuestion(int extractions, int compressions);
// A member's tooltip: full path, exact size in bytes, date, and whether it is encrypted.
QString memberToolTip(const kestrum::ArchiveNode &node);

} // namespace Texts
