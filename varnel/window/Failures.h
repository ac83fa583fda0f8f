#pragma once

#include <kestrum/ArchiveError.h>

#include <QString>

// How the archive window reads a failed library call.
namespace Failures {

// The archive wants a password, or a different one: the window asks and runs the request again.
bool isPasswordError(const kestrum::ArchiveError &e);
// The file-system cause behind a failed extraction of `archive` into `destination` (an errno),
// or 0 when there is none.
int extractionCause(const kestrum::ArchiveError &e, const QString &archive, const QString &destination);

} // namespace Failures
