#pragma once

#include <kestrum/ArchiveEntry.h>

#include <QString>

#include <cstdint>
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

namespace Texts {

// The last piece of a path, trailing slashes ignored.
QString fileName(const QString &path);

} // namespace Texts
