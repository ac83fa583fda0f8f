/*
 * Turns a coder's property bytes and a password into an AES-256 key, and runs CBC over caller
 * buffers in place. Salt and cycle count from parseAesProps go into deriveKey, while the IV goes
 * to the cbc functions. aesProps is the writing side, producing bytes that parseAesProps reads
 * back.
 */
#include "Aes.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha2.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace kestrum::detail::sevenzip {

AesParams parseAesProps(const Bytes &props)
{
    if (props.empty())
        damaged();
    AesParams p;
    p.cyclesPower = props[0] & 0x3F;
    if (p.cyclesPower > kMaxCyclesPower)
        unsupported();
    // With neither flag set there is no salt or IV: both keep their defaults and later bytes are
    // ignored.
    if ((props[0] & 0xC0) == 0)
        return p;
    if (props.size() < 2)
        damaged();
    // Each size is a flag bit plus a nibble, so at most 16, which keeps the copy into p.iv in
    // bounds. Bytes 0xD3 0xFF give 19 cycles and 1 + 15 = 16 for both, 34 bytes in total.
    const std::size_t saltSize = ((props[0] >> 7) & 1) + (props[1] >> 4);
    const std::size_t ivSize = ((props[0] >> 6) & 1) + (props[1] & 0x0F);
    if (props.size() != 2 + saltSize + ivSize)
        damaged();
    p.salt.assign(props.begin() + 2, props.begin() + 2 + std::ptrdiff_t(saltSize));
    // A shorter IV stays zero-padded at its end.
    std::copy(props.begin() + 2 + std::ptrdiff_t(saltSize), props.end(), p.iv.begin());
    return p;
}

Bytes aesProps(const Bytes &salt, const std::array<std::uint8_t, 16> &iv)
{
    // Sized up front: growing a two-byte vector by insert trips GCC 12's -Warray-bounds.
    Bytes props;
    props.reserve(2 + salt.size() + iv.size());
    props.push_back(std::uint8_t(kWriteCyclesPower | 0xC0));
    // Sizes are stored less one, the flags adding it back, so the salt must hold 1 to 16 bytes.
    props.push_back(std::uint8_t(((salt.size() - 1) << 4) | (iv.size() - 1)));
    props.insert(props.end(), salt.begin(), salt.end());
    props.insert(props.end(), iv.begin(), iv.end());
    return props;
}

Bytes utf16le(const std::string &password)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, password.data(), int32_t(password.size()), 0xFFFD, nullptr, &status);
    std::u16string text(std::size_t(length), u'\0');
    // The measuring call reports a buffer overflow, and ICU does nothing when entered with a
    // failure status.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), length, nullptr, password.data(), int32_t(password.size()), 0xFFFD, nullptr, &status);
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(std::uint8_t(c & 0xFF));
        bytes.push_back(std::uint8_t(c >> 8));
    }
    explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

void deriveKey(const std::string &password, const AesParams &params, Key &key, Stopper &stopper)
{
    Bytes block = params.salt;
    Bytes pw = utf16le(password);
    block.insert(block.end(), pw.begin(), pw.end());
    explicit_bzero(pw.data(), pw.size());
    const std::size_t counterAt = block.size();
    block.resize(counterAt + 8, 0);
    sha256_ctx ctx;
    sha256_init(&ctx);
    // parseAesProps caps the power, keeping this shift in range.
    const std::uint64_t rounds = std::uint64_t(1) << params.cyclesPower;
    const auto wipe = [&] {
        explicit_bzero(&ctx, sizeof ctx);
        explicit_bzero(block.data(), block.size());
    };
    for (std::uint64_t i = 0; i < rounds; ++i) {
        if (i % kRoundsPerCheck == 0) {
            try {
                // Also asked before the first round; a stop leaves `key` unfilled.
                stopper.check();
            } catch (...) {
                wipe();
                throw;
            }
        }
        // The counter is little-endian whatever the host's byte order.
        for (int b = 0; b < 8; ++b)
            block[counterAt + std::size_t(b)] = std::uint8_t(i >> (8 * b));
        sha256_update(&ctx, block.size(), block.data());
    }
    sha256_digest(&ctx, key.bytes.size(), key.bytes.data());
    wipe();
}

// `length` must be a multiple of 16. nettle leaves the last ciphertext block in `iv`, so a
// following call continues the chain.
void cbcDecrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length)
{
    aes256_ctx ctx;
    aes256_set_decrypt_key(&ctx, key.bytes.data());
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func *>(aes256_decrypt), AES_BLOCK_SIZE, iv.data(), length, data, data);
    explicit_bzero(&ctx, sizeof ctx);
}

void cbcEncrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length)
{
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key.bytes.data());
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func *>(aes256_encrypt), AES_BLOCK_SIZE, iv.data(), length, data, data);
    explicit_bzero(&ctx, sizeof ctx);
}

} // namespace kestrum::detail::sevenzip
