#pragma once

// RAR's ciphers from before AES, keyed from the password alone (no salt, no check value):
// RAR 2.0's 16-byte block cipher (32 rounds over a byte substitution that the password
// shuffles, the key words updated from each ciphertext block) and RAR 1.5's byte stream cipher.
// Both lean on the CRC-32 table, which comes from zlib.

#include "Crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::detail::rar {

// The password's bytes as given (UTF-8, as unrar takes them on Linux).
Rar20Key rar20Key(std::string_view password);

class Rar20Cipher final : public Decryptor {
public:
    explicit Rar20Cipher(const Rar20Key &key) : key_(key) {}
    ~Rar20Cipher() override;
    // `size` is a multiple of 16.
    void decrypt(std::uint8_t *data, std::size_t size) override;
    void encrypt(std::uint8_t *data, std::size_t size);

private:
    Rar20Key key_;
};

struct Rar15Key {
    std::array<std::uint16_t, 4> words{};
};
Rar15Key rar15Key(std::string_view password);

// XOR with a key stream: the same call encrypts and decrypts, any size.
class Rar15Cipher final : public Decryptor {
public:
    explicit Rar15Cipher(const Rar15Key &key) : key_(key) {}
    ~Rar15Cipher() override;
    void decrypt(std::uint8_t *data, std::size_t size) override;

private:
    Rar15Key key_;
};

} // namespace kestrum::detail::rar
