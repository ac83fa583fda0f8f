#pragma once

// RAR 2.9-4.x encryption for the test-side writer, written apart from the library's reader so
// that fixtures made with it, once unrar accepts them, check the reader against an
// independent writer: SHA-1 and AES-128 from nettle.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Rar29Salt = std::array<std::uint8_t, 8>;

struct Rar29Key {
    std::array<std::uint8_t, 16> aes{};
    std::array<std::uint8_t, 16> iv{};
};

// The key and IV RAR 2.9 derives from a UTF-8 password (taken as UTF-16LE) and a salt.
Rar29Key rar29Key(const std::string &password, const Rar29Salt &salt);

// `data` zero-padded to whole 16-byte blocks and encrypted with AES-128-CBC.
std::vector<std::uint8_t> rar29Encrypt(std::vector<std::uint8_t> data, const Rar29Key &key);

// The file-name field of a RAR 4 header with the Unicode flag: the UTF-8 bytes, a NUL, then
// the UTF-16 name packed the way RAR packs it (a shared high byte, two bits of mode a character).
std::vector<std::uint8_t> rar4UnicodeName(const std::string &utf8);

} // namespace testsupport
