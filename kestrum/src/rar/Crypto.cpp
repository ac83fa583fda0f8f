#include "Crypto.h"

#include "LegacyCrypto.h"

#include <kestrum/ArchiveError.h>

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace kestrum::detail::rar {

Keys::~Keys()
{
    for (auto &[k, v] : rar5_)
        if (v.keys)
            explicit_bzero(v.keys.get(), sizeof *v.keys);
    if (rar20_)
        explicit_bzero(rar20_.get(), sizeof *rar20_);
    for (auto &[k, v] : rar30_)
        explicit_bzero(v.get(), sizeof *v);
    explicit_bzero(password_.data(), password_.size());
}

namespace {

// PBKDF2-HMAC-SHA256, one block, run as its rounds over nettle's HMAC so that a stop can end
// it: 2^24 rounds take seconds, and nettle's own pbkdf2 cannot be interrupted. The value after
// n+16 and n+32 rounds gives the checksum key and the check value, so one run yields all three.
std::unique_ptr<Rar5Keys> deriveRar5(const std::string &password, const Rar5KeyParams &params, const std::function<bool()> &stop)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, password.size(), reinterpret_cast<const std::uint8_t *>(password.data()));
    std::uint8_t u[SHA256_DIGEST_SIZE];
    std::uint8_t t[SHA256_DIGEST_SIZE];
    const std::uint8_t blockIndex[4] = {0, 0, 0, 1};
    hmac_sha256_update(&ctx, params.salt.size(), params.salt.data());
    hmac_sha256_update(&ctx, sizeof blockIndex, blockIndex);
    hmac_sha256_digest(&ctx, sizeof u, u);
    std::memcpy(t, u, sizeof t);
    std::uint32_t done = 1;
    const auto runTo = [&](std::uint32_t rounds) {
        for (; done < rounds; ++done) {
            // About every 3 ms: often enough for a stop to answer at once.
            if ((done & 0xfff) == 0 && stop && stop()) {
                explicit_bzero(&ctx, sizeof ctx);
                explicit_bzero(u, sizeof u);
                explicit_bzero(t, sizeof t);
                throw ArchiveError::cancelled();
            }
            hmac_sha256_update(&ctx, sizeof u, u);
            hmac_sha256_digest(&ctx, sizeof u, u); // leaves ctx keyed for the next round
            for (std::size_t i = 0; i < sizeof t; ++i)
                t[i] ^= u[i];
        }
    };
    auto keys = std::make_unique<Rar5Keys>();
    const std::uint32_t rounds = std::uint32_t(1) << params.kdfLog2;
    runTo(rounds);
    std::memcpy(keys->aes.data(), t, 32);
    runTo(rounds + 16);
    std::memcpy(keys->hash.data(), t, 32);
    runTo(rounds + 32);
    for (std::size_t i = 0; i < sizeof t; ++i)
        keys->check[i % 8] ^= t[i];
    explicit_bzero(&ctx, sizeof ctx);
    explicit_bzero(u, sizeof u);
    explicit_bzero(t, sizeof t);
    return keys;
}

} // namespace

const Rar5Keys &Keys::rar5(const Rar5KeyParams &params, const std::function<bool()> &stop)
{
    // More would stall the reader for minutes; no RAR writes it. "unsupported" keeps it from
    // reading as a wrong password.
    if (params.kdfLog2 > kMaxKdfLog2)
        throw ArchiveError::readFailed("不支持的 RAR 密钥推导（unsupported）：要求 2^" + std::to_string(params.kdfLog2)
                                       + " 轮，RAR 最多 2^" + std::to_string(kMaxKdfLog2) + " 轮");
    const std::pair<std::uint8_t, Salt> id{params.kdfLog2, params.salt};
    std::unique_lock lock(mutex_);
    while (true) {
        Rar5Slot &slot = rar5_[id];
        if (slot.keys)
            return *slot.keys;
        if (!slot.busy)
            break;
        // Another thread is deriving these keys: wait for it, still answering our own stop.
        derived_.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        const bool stopped = stop && stop();
        lock.lock();
        if (stopped)
            throw ArchiveError::cancelled();
    }
    rar5_[id].busy = true;
    lock.unlock();
    std::unique_ptr<Rar5Keys> keys;
    try {
        keys = deriveRar5(password_, params, stop);
    } catch (...) {
        lock.lock();
        rar5_[id].busy = false;
        derived_.notify_all();
        throw;
    }
    lock.lock();
    Rar5Slot &slot = rar5_[id];
    slot.keys = std::move(keys);
    slot.busy = false;
    derived_.notify_all();
    return *slot.keys;
}

bool Keys::fits(const Rar5KeyParams &params, const std::function<bool()> &stop)
{
    if (!params.check)
        return true;
    const bool fit = rar5(params, stop).check == *params.check;
    if (fit)
        confirmed_ = true;
    return fit;
}

namespace {

// RAR 3's SHA-1 ran its compression in place on whole blocks taken straight from the input,
// leaving the last 16 words of the message schedule (little-endian) where the block was; the
// next round hashes that. Only passwords of 29 characters and more reach it: the digest of the
// round itself is plain SHA-1, so nettle makes it and this only redoes the damage.
void overwriteAsRar3Sha1Does(std::vector<std::uint8_t> &data, std::size_t buffered)
{
    if (buffered + data.size() < 64)
        return;
    for (std::size_t at = 64 - buffered; at + 64 <= data.size(); at += 64) {
        std::uint32_t w[80];
        for (std::size_t t = 0; t < 16; ++t)
            w[t] = std::uint32_t(data[at + 4 * t]) << 24 | std::uint32_t(data[at + 4 * t + 1]) << 16
                 | std::uint32_t(data[at + 4 * t + 2]) << 8 | data[at + 4 * t + 3];
        for (std::size_t t = 16; t < 80; ++t) {
            const std::uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
            w[t] = x << 1 | x >> 31;
        }
        for (std::size_t t = 0; t < 16; ++t)
            for (std::size_t b = 0; b < 4; ++b)
                data[at + 4 * t + b] = std::uint8_t(w[64 + t] >> (8 * b));
        explicit_bzero(w, sizeof w);
    }
}

} // namespace

const Rar30Key &Keys::rar30(const std::optional<std::array<std::uint8_t, 8>> &salt)
{
    const std::lock_guard lock(mutex_);
    std::array<std::uint8_t, 9> id{};
    if (salt) {
        std::memcpy(id.data(), salt->data(), 8);
        id[8] = 1;
    }
    auto &slot = rar30_[id];
    if (slot)
        return *slot;
    // The password as UTF-16LE (RAR 3 takes at most 127 characters), then the salt.
    std::vector<UChar> wide(password_.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8Lenient(wide.data(), int32_t(wide.size()), &length, password_.data(), int32_t(password_.size()), &status);
    if (U_FAILURE(status))
        length = 0;
    length = std::min<int32_t>(length, 127);
    std::vector<std::uint8_t> raw;
    for (int32_t i = 0; i < length; ++i) {
        raw.push_back(std::uint8_t(wide[std::size_t(i)] & 0xff));
        raw.push_back(std::uint8_t(wide[std::size_t(i)] >> 8));
    }
    if (salt)
        raw.insert(raw.end(), salt->begin(), salt->end());

    auto key = std::make_unique<Rar30Key>();
    constexpr std::uint32_t rounds = 0x40000;
    sha1_ctx ctx;
    sha1_init(&ctx);
    std::uint64_t hashed = 0;
    for (std::uint32_t i = 0; i < rounds; ++i) {
        sha1_update(&ctx, raw.size(), raw.data());
        overwriteAsRar3Sha1Does(raw, std::size_t(hashed % 64));
        hashed += raw.size() + 3;
        const std::uint8_t counter[3] = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16)};
        sha1_update(&ctx, 3, counter);
        if (i % (rounds / 16) == 0) {
            // Each sixteenth of the way, a byte of the IV: the last of the digest so far.
            sha1_ctx copy = ctx;
            std::uint8_t digest[SHA1_DIGEST_SIZE];
            sha1_digest(&copy, sizeof digest, digest);
            key->iv[i / (rounds / 16)] = digest[19];
        }
    }
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    // The key is the digest's first four words, each little-endian.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            key->aes[std::size_t(w * 4 + b)] = digest[w * 4 + 3 - b];
    if (!raw.empty())
        explicit_bzero(raw.data(), raw.size());
    explicit_bzero(wide.data(), wide.size() * sizeof(UChar));
    slot = std::move(key);
    return *slot;
}

const Rar20Key &Keys::rar20()
{
    const std::lock_guard lock(mutex_);
    if (!rar20_)
        rar20_ = std::make_unique<Rar20Key>(rar20Key(password_));
    return *rar20_;
}

bool checkValueIntact(std::span<const std::uint8_t, 8> check, std::span<const std::uint8_t, 4> sum)
{
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, check.size(), check.data());
    sha256_digest(&ctx, sizeof digest, digest);
    return std::memcmp(digest, sum.data(), 4) == 0;
}

struct CbcDecryptor::State {
    bool wide = false;
    aes128_ctx ctx128;
    aes256_ctx ctx256;
    std::uint8_t iv[16];
};

CbcDecryptor::CbcDecryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) : state_(std::make_unique<State>())
{
    state_->wide = key.size() == 32;
    if (state_->wide)
        aes256_set_decrypt_key(&state_->ctx256, key.data());
    else
        aes128_set_decrypt_key(&state_->ctx128, key.data());
    std::memcpy(state_->iv, iv.data(), 16);
}

CbcDecryptor::~CbcDecryptor()
{
    explicit_bzero(state_.get(), sizeof *state_);
}

void CbcDecryptor::decrypt(std::uint8_t *data, std::size_t size)
{
    if (state_->wide)
        cbc_decrypt(&state_->ctx256, reinterpret_cast<nettle_cipher_func *>(aes256_decrypt), 16, state_->iv, size, data, data);
    else
        cbc_decrypt(&state_->ctx128, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt), 16, state_->iv, size, data, data);
}

namespace {
Digest hmac(const Rar5Keys &keys, const std::uint8_t *data, std::size_t size)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, keys.hash.size(), keys.hash.data());
    hmac_sha256_update(&ctx, size, data);
    Digest out{};
    hmac_sha256_digest(&ctx, out.size(), out.data());
    return out;
}
} // namespace

std::uint32_t macOfCrc(const Rar5Keys &keys, std::uint32_t crc)
{
    const std::uint8_t raw[4] = {std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24)};
    const Digest d = hmac(keys, raw, 4);
    std::uint32_t folded = 0;
    for (std::size_t i = 0; i < d.size(); ++i)
        folded ^= std::uint32_t(d[i]) << ((i & 3) * 8);
    return folded;
}

Digest macOfDigest(const Rar5Keys &keys, const Digest &digest)
{
    return hmac(keys, digest.data(), digest.size());
}

} // namespace kestrum::detail::rar
