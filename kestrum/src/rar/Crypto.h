#pragma once

// RAR's passwords and ciphers. RAR5: PBKDF2-HMAC-SHA256 (2^n rounds) gives the AES-256 key,
// then 16 and 32 rounds more the key of the checksums' HMACs and the password check value.
// RAR 2.9–4.x: 2^18 rounds of SHA-1 over the UTF-16LE password and the salt give an AES-128 key
// and IV. RAR 2.0 and 1.5 have ciphers of their own (LegacyCrypto.h). Primitives come from
// nettle.

#include "Archive.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kestrum::detail::rar {

struct Rar5Keys {
    std::array<std::uint8_t, 32> aes{};
    std::array<std::uint8_t, 32> hash{};
    std::array<std::uint8_t, 8> check{};
};
struct Rar30Key {
    std::array<std::uint8_t, 16> aes{};
    std::array<std::uint8_t, 16> iv{};
};

// The state RAR 2.0 starts every member's cipher from (LegacyCrypto.h).
struct Rar20Key {
    std::array<std::uint32_t, 4> words{};
    std::array<std::uint8_t, 256> substitution{};
};

// RAR writes at most 2^24 PBKDF2 rounds.
inline constexpr std::uint8_t kMaxKdfLog2 = 24;

// Derives each salt's keys once; safe to share between threads.
class Keys {
public:
    explicit Keys(std::string password) : password_(std::move(password)) {}
    ~Keys();
    bool hasPassword() const { return !password_.empty(); }
    // Throws readFailed for a round count beyond what RAR writes (2^24), cancelled when `stop`
    // answers true (it is asked every few milliseconds of the derivation, and while waiting
    // for another thread deriving the same key).
    const Rar5Keys &rar5(const Rar5KeyParams &params, const std::function<bool()> &stop = {});
    // False when the params carry a check value the password does not give.
    bool fits(const Rar5KeyParams &params, const std::function<bool()> &stop = {});
    const Rar30Key &rar30(const std::optional<std::array<std::uint8_t, 8>> &salt);
    const Rar20Key &rar20();
    const std::string &password() const { return password_; }
    // True once a check value has vouched for the password: a failing checksum after that is
    // damage, not a wrong password.
    bool confirmed() const { return confirmed_; }

private:
    std::string password_;
    std::atomic<bool> confirmed_ = false;
    std::mutex mutex_;
    struct Rar5Slot {
        std::unique_ptr<Rar5Keys> keys;
        bool busy = false; // a thread is deriving them
    };
    std::condition_variable derived_;
    std::map<std::pair<std::uint8_t, Salt>, Rar5Slot> rar5_;
    std::map<std::array<std::uint8_t, 9>, std::unique_ptr<Rar30Key>> rar30_;
    std::unique_ptr<Rar20Key> rar20_;
};

// A member's cipher, the chain kept across calls.
class Decryptor {
public:
    virtual ~Decryptor() = default;
    virtual void decrypt(std::uint8_t *data, std::size_t size) = 0;
};

// The check value's own checksum (the first 4 bytes of its SHA-256), stored beside it.
bool checkValueIntact(std::span<const std::uint8_t, 8> check, std::span<const std::uint8_t, 4> sum);

// AES-CBC decryption in place, the chain kept across calls; 16- or 32-byte keys.
class CbcDecryptor final : public Decryptor {
public:
    CbcDecryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
    ~CbcDecryptor() override;
    CbcDecryptor(const CbcDecryptor &) = delete;
    CbcDecryptor &operator=(const CbcDecryptor &) = delete;
    // `size` is a multiple of 16.
    void decrypt(std::uint8_t *data, std::size_t size) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// RAR5 checksums of a member encrypted with macChecksums, as stored: HMAC-SHA256 keyed with
// Rar5Keys::hash over the plain checksum (a CRC-32 folded back to 32 bits).
std::uint32_t macOfCrc(const Rar5Keys &keys, std::uint32_t crc);
Digest macOfDigest(const Rar5Keys &keys, const Digest &digest);

} // namespace kestrum::detail::rar
