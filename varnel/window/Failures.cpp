/*
 * Sorts library errors into password failures and file-system failures, and finds the system cause
 * of the latter.
 */
#include "window/Failures.h"

#include "shell/Work.h"

using namespace kestrum;

namespace Failures {

bool isPasswordError(const ArchiveError &e)
{
    return e.kind() == ArchiveError::Kind::needsPassword || e.kind() == ArchiveError::Kind::wrongPassword;
}

int extractionCause(const ArchiveError &e, const QString &archive, const QString &destination)
{
    // A write failure is looked up at the destination, an open or read failure at the archive.
    if (e.kind() == ArchiveError::Kind::writeFailed)
        return Work::writeProblem(destination);
    if (e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed)
        return Work::readProblem(archive);
    return 0;
}

} // namespace Failures
