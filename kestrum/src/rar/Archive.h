#pragma once

// What the RAR headers say, as plain values: the members in archive order, where each one's
// packed data lies across the volumes, and how it is encrypted, packed and checked. Both header
// generations (1.5–4.x and 5.0) parse into this one model.

#include "Unpacker.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::detail {
class JoinedFile;
}

namespace kestrum::detail::rar {

using Salt = std::array<std::uint8_t, 16>;
using Iv = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// RAR5: PBKDF2-HMAC-SHA256 of the UTF-8 password over `salt` with 2^kdfLog2 rounds.
struct Rar5KeyParams {
    std::uint8_t kdfLog2 = 0;
    Salt salt{};
    std::optional<std::array<std::uint8_t, 8>> check; // the password check value
    friend bool operator==(const Rar5KeyParams &, const Rar5KeyParams &) = default;
};

struct Encryption {
    enum class Kind { rar5, rar30, rar20, rar15 } kind = Kind::rar5;
    Rar5KeyParams rar5;       // rar5
    Iv iv{};                  // rar5: the AES IV of this piece
    bool macChecksums = false; // rar5: checksums are HMACs keyed from the password
    std::optional<std::array<std::uint8_t, 8>> salt30; // rar30: per-file salt (none: no salt)
};

// A run of a member's packed bytes in one volume.
struct Piece {
    std::size_t volume = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<Encryption> encryption; // each volume's header restarts the cipher
    // RAR 2.x–4.x: the CRC-32 of this piece's packed bytes, for all but a member's last piece.
    std::optional<std::uint32_t> packedCrc;
};

struct Member {
    enum class Link { none, symlink, hardlink, fileCopy };

    std::string name;         // UTF-8, or the stored bytes when !nameUnicode
    bool nameUnicode = true;
    bool isDirectory = false;
    Link link = Link::none;
    std::string target;       // of a link or file copy, in the same form as `name`
    std::uint32_t mode = 0644; // permission bits
    struct Time {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
    };
    std::optional<Time> mtime, atime, ctime;
    std::uint64_t size = 0;
    bool sizeKnown = true;
    std::optional<Method> method; // none: stored
    std::uint64_t dictionary = 0;
    bool solid = false;        // continues the window of the member packed before it
    std::vector<Piece> pieces;
    std::optional<std::uint32_t> crc;
    bool crcLow16 = false;     // only the CRC's low 16 bits are stored (RAR 2.x comments)
    std::optional<Digest> blake2sp;
    bool encrypted = false;
    bool complete = true;      // false: its last piece is in a volume that is missing

    std::uint64_t packedSize() const
    {
        std::uint64_t total = 0;
        for (const Piece &p : pieces)
            total += p.length;
        return total;
    }
    bool hasData() const { return !isDirectory && link != Link::symlink && link != Link::hardlink && link != Link::fileCopy; }
};

struct Archive {
    int generation = 5;          // 4: RAR 1.5–4.x headers, 5: RAR5
    std::vector<Member> members;
    bool headerEncrypted = false;
    std::optional<Rar5KeyParams> headerKey; // rar5 -hp: the archive's key
    // The archive comment, read as a member's data: UTF-8 for RAR5, in the legacy code page
    // for RAR 4 unless its name flag says Unicode.
    std::optional<Member> commentMember;
    std::vector<std::filesystem::path> volumes;
    std::vector<std::unique_ptr<JoinedFile>> files; // one per volume, opened

    Archive();
    ~Archive();
    Archive(Archive &&) noexcept;
    Archive &operator=(Archive &&) noexcept;
};

} // namespace kestrum::detail::rar
