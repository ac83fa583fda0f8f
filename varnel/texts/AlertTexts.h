#pragma once

#include <kestrum/ArchiveError.h>

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// What alerts say once an operation has ended: what failed and why, a test's outcome.
namespace Texts {

// What an alert says failed: opening (listing) an archive, extracting, compressing.
enum class Failed { opening, extracting, compressing, changing };
// "打不开 a.zip", "解压失败：a.zip", "压缩失败：a.zip".
QString failureTitle(const QString &archivePath, Failed what = Failed::opening);

// File-system failures: a short Chinese cause for the errno values people meet, empty for others.
QString fileSystemReason(int error);
// An extraction folder that could not be made: "无法创建文件夹「name」：没有权限".
QString cannotCreateFolder(const QString &path, int error);
// The alert's detail for a library error. With a file-system cause found (`cause` non-zero and
// known) the cause replaces libarchive's English detail; otherwise the library's own text stays.
// A full disk says how much is missing when `shortfall` (bytes) is known and positive; a folder
// that refuses writes says so.
QString failureDescription(const kestrum::ArchiveError &error, int cause, std::int64_t shortfall = 0);

// After "保留其余文件": which damaged members were left out.
QString skippedDamaged(const std::vector<std::string> &members);
// "没有能打开「a.txt」的程序"
QString noProgramFor(const QString &memberName);
// "压缩包完好：N 个文件"
QString testPassed(std::int64_t fileCount);
QString testFailureTitle(const QString &archivePath);

} // namespace Texts
