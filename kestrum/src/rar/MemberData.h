#pragma once

// A member's bytes as the archive holds them: its packed data read across volumes, decrypted,
// unpacked (stored members copied, the rest through the codecs, solid ones after the members
// before them) and checked against the stored CRC-32 or BLAKE2sp.

#include "Archive.h"
#include "Crypto.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrum::detail::rar {

class MemberData {
public:
    // `stop` is asked between blocks; when it answers true, reads throw cancelled.
    MemberData(const Archive &archive, Keys &keys, std::function<bool()> stop = {});
    ~MemberData();

    // Starts member `index`; members of a solid run before it that were not read are decoded
    // first and dropped. Indexes only grow, except that a fresh MemberData may start anywhere.
    // Throws needsPassword when the member is encrypted and the password is missing or (RAR5)
    // does not fit its check value.
    void start(std::size_t index);
    // Up to `size` bytes of the started member; 0 once it is complete and checked. The block
    // that completes a member is handed out only once its checksum holds: a failing member
    // throws readFailed (naming what failed, not the member) before its last bytes.
    std::size_t read(std::uint8_t *into, std::size_t size);
    // The rest of the started member, at most `limit` bytes; a longer one throws readFailed
    // with `tooLong`.
    std::string readRest(std::size_t limit, const char *tooLong = "RAR 成员过长");
    // The member's bytes in full, at most `limit` of them (for link targets and comments).
    std::string readAll(std::size_t index, std::size_t limit);
    // As readAll, for a member outside the list (the comment) or read apart from its run.
    std::string readDetached(const Member &member, std::size_t limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The text of the archive comment, if it has one, as stored.
std::optional<std::string> readComment(const Archive &archive, Keys &keys);

} // namespace kestrum::detail::rar
