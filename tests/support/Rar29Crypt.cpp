#include "Rar29Crypt.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>
#include <unicode/ustring.h>

#include <stdexcept>

namespace testsupport {

namespace {
std::u16string utf16(const std::string &utf8)
{
    std::u16string wide(utf8.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), int32_t(wide.size()), &length, utf8.data(), int32_t(utf8.size()), &status);
    if (U_FAILURE(status))
        throw std::runtime_error("not UTF-8: " + utf8);
    wide.resize(std::size_t(length));
    return wide;
}


// RAR 3 hashed with a SHA-1 that worked in place: a whole 64-byte block read straight from the
// caller's bytes (not through the context's buffer) was left holding message-schedule words
// 64 to 79, little-endian. The hash of the round is unchanged; the next round reads the damage.
void damageLikeRar3(std::vector<std::uint8_t> &bytes, std::uint64_t hashedBefore)
{
    const std::size_t fill = std::size_t(hashedBefore % 64);
    if (fill + bytes.size() < 64)
        return;
    for (std::size_t block = 64 - fill; bytes.size() - block >= 64; block += 64) {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t t = 0; t < 80; ++t) {
            if (t < 16) {
                const std::uint8_t *p = &bytes[block + 4 * t];
                w[t] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
            } else {
                const std::uint32_t mix = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
                w[t] = (mix << 1) | (mix >> 31);
            }
        }
        for (std::size_t b = 0; b < 64; ++b)
            bytes[block + b] = std::uint8_t(w[64 + b / 4] >> (8 * (b % 4)));
    }
}

} // namespace

Rar29Key rar29Key(const std::string &password, const Rar29Salt &salt)
{
    // Each round hashes the password and salt, then a 24-bit round counter, into one running SHA-1.
    std::vector<std::uint8_t> secret;
    for (const char16_t c : utf16(password)) {
        secret.push_back(std::uint8_t(c & 0xff));
        secret.push_back(std::uint8_t(c >> 8));
    }
    secret.insert(secret.end(), salt.begin(), salt.end());

    constexpr std::uint32_t kRounds = 1u << 18;
    Rar29Key key;
    sha1_ctx sha;
    sha1_init(&sha);
    std::uint64_t hashed = 0;
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        sha1_update(&sha, secret.size(), secret.data());
        damageLikeRar3(secret, hashed);
        const std::uint8_t counter[3] = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16)};
        sha1_update(&sha, sizeof counter, counter);
        hashed += secret.size() + sizeof counter;
        if (i % (kRounds / 16) == 0) {
            // IV byte n: the low byte of the last digest word after round n/16 of the way.
            sha1_ctx snapshot = sha;
            std::uint8_t digest[SHA1_DIGEST_SIZE];
            sha1_digest(&snapshot, sizeof digest, digest);
            key.iv[i / (kRounds / 16)] = digest[SHA1_DIGEST_SIZE - 1];
        }
    }
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&sha, sizeof digest, digest);
    // The AES key is the first four digest words, each stored little-endian.
    for (std::size_t word = 0; word < 4; ++word)
        for (std::size_t b = 0; b < 4; ++b)
            key.aes[word * 4 + b] = digest[word * 4 + 3 - b];
    return key;
}

std::vector<std::uint8_t> rar29Encrypt(std::vector<std::uint8_t> data, const Rar29Key &key)
{
    data.resize((data.size() + 15) / 16 * 16);
    aes128_ctx aes;
    aes128_set_encrypt_key(&aes, key.aes.data());
    std::array<std::uint8_t, 16> iv = key.iv;
    cbc_encrypt(&aes, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), 16, iv.data(), data.size(), data.data(), data.data());
    return data;
}

std::vector<std::uint8_t> rar4UnicodeName(const std::string &utf8)
{
    const std::u16string wide = utf16(utf8);
    std::uint8_t high = 0;
    for (const char16_t c : wide)
        if (c > 0xff) {
            high = std::uint8_t(c >> 8);
            break;
        }
    std::vector<std::uint8_t> out(utf8.begin(), utf8.end());
    out.push_back(0);
    out.push_back(high);
    // Modes: 0 a byte below 0x100, 1 a byte under the shared high byte, 2 both bytes.
    std::size_t flagsAt = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (i % 4 == 0) {
            flagsAt = out.size();
            out.push_back(0);
        }
        const char16_t c = wide[i];
        const unsigned mode = c < 0x100 ? 0 : (c >> 8) == high ? 1 : 2;
        out[flagsAt] |= std::uint8_t(mode << (6 - 2 * (i % 4)));
        out.push_back(std::uint8_t(c & 0xff));
        if (mode == 2)
            out.push_back(std::uint8_t(c >> 8));
    }
    return out;
}

} // namespace testsupport
