#pragma once

#include <kestrum/ArchiveReader.h>

#include <optional>
#include <string>
#include <utility>

// A reader with a password prompt: the operation runs with the password it holds, and a
// password failure asks the prompt and goes on with the answer, in the same process.
namespace kestrum::detail {

bool isPasswordFailure(const ArchiveError &error);

// Whether extracting `selection` of `listing` reads an encrypted member.
bool selectsEncrypted(const ArchiveListing &listing, const std::optional<PathSet> &selection);

// Asks `reader`'s prompt until an answer opens the archive; none once the prompt gives up.
std::optional<std::string> askUntilAccepted(const ArchiveReader &reader, bool afterWrongPassword);

// Runs `operation` on a reader without a prompt holding `reader`'s password (first asked for
// when `askFirst`); a password failure asks for another and runs it again with that.
template <typename Operation>
auto askingForPassword(const ArchiveReader &reader, bool askFirst, Operation operation)
{
    ArchiveReader plain(reader.url(), reader.passphrase());
    if (askFirst) {
        std::optional<std::string> answer = askUntilAccepted(reader, false);
        if (!answer)
            throw ArchiveError::needsPassword();
        plain = ArchiveReader(reader.url(), std::move(answer));
    }
    for (;;) {
        try {
            return operation(std::as_const(plain));
        } catch (const ArchiveError &error) {
            if (!isPasswordFailure(error))
                throw;
            const bool hadOne = plain.passphrase() && !plain.passphrase()->empty();
            std::optional<std::string> answer = askUntilAccepted(reader, hadOne);
            if (!answer)
                throw;
            plain = ArchiveReader(reader.url(), std::move(answer));
        }
    }
}

} // namespace kestrum::detail
