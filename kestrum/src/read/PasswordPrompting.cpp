/*
 * Sorts password failures from other errors, tells whether a selection touches encrypted members,
 * and repeats the prompt until an answer opens the archive. The retry loop in askingForPassword
 * rests on the first and last of these: one decides whether to ask again, the other supplies the
 * next password.
 */
#include "PasswordPrompting.h"

#include <algorithm>

namespace kestrum::detail {

bool isPasswordFailure(const ArchiveError &error)
{
    return error.kind() == ArchiveError::Kind::needsPassword || error.kind() == ArchiveError::Kind::wrongPassword;
}

bool selectsEncrypted(const ArchiveListing &listing, const std::optional<PathSet> &selection)
{
    // Without a selection everything is read, so the archive-wide flag alone is enough, even when
    // no entry is marked.
    if (!selection)
        return listing.isEncrypted
            || std::any_of(listing.entries.begin(), listing.entries.end(), [](const ArchiveEntry &e) { return e.isEncrypted; });
    const PathSet wanted = ArchiveReader::expandSelection(*selection, listing.entries);
    // With a selection only the entries' own flags count: one encrypted member outside `wanted`
    // gives false.
    return std::any_of(listing.entries.begin(), listing.entries.end(),
                       [&](const ArchiveEntry &e) { return e.isEncrypted && wanted.contains(e.path); });
}

std::optional<std::string> askUntilAccepted(const ArchiveReader &reader, bool afterWrongPassword)
{
    for (;;) {
        std::optional<std::string> answer = reader.passwordPrompt()(afterWrongPassword);
        // An empty answer ends the loop like no answer and is never tried as a password.
        if (!answer || answer->empty())
            return std::nullopt;
        // A cheap look at the first encrypted member, not the whole operation, for each guess.
        if (ArchiveReader(reader.url(), answer).acceptsPassword())
            return answer;
        // The caller's value reaches only the first prompt; each later one follows a rejected
        // answer.
        afterWrongPassword = true;
    }
}

} // namespace kestrum::detail
