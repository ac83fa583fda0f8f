#pragma once

#include <nettle/aes.h>
#include <nettle/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::detail {

// WinZip AES-256 (AE-2) for one member: a fresh random salt, keys from PBKDF2-HMAC-SHA1 with
// 1000 rounds, AES-CTR with a little-endian counter from 1, and HMAC-SHA1 over the ciphertext
// truncated to 10 bytes. Every member has its own salt, so no two share a key stream.
class WinZipAesEncryptor {
public:
    static constexpr std::size_t kHeaderSize = 18; // salt and password verifier
    static constexpr std::size_t kTrailerSize = 10; // authentication code

    explicit WinZipAesEncryptor(std::string_view password);
    ~WinZipAesEncryptor();
    WinZipAesEncryptor(const WinZipAesEncryptor &) = delete;
    WinZipAesEncryptor &operator=(const WinZipAesEncryptor &) = delete;

    // What precedes the encrypted data: the salt, then the 2-byte password verifier.
    const std::array<std::uint8_t, kHeaderSize> &header() const { return header_; }
    // Encrypts in place; chunks of any size, in stream order.
    void encrypt(std::uint8_t *data, std::size_t size);
    std::array<std::uint8_t, kTrailerSize> finish();

private:
    void refill();

    aes256_ctx aes_{};
    hmac_sha1_ctx mac_{};
    std::array<std::uint8_t, kHeaderSize> header_{};
    std::uint64_t counter_ = 0;
    // Key stream made ahead, many AES blocks at a time.
    std::array<std::uint8_t, 4096> stream_{};
    std::size_t used_ = 4096;
};

} // namespace kestrum::detail
