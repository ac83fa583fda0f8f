#pragma once

// 7-Zip's AES-256: coder properties, key derivation from the password (SHA-256 from nettle)
// and CBC (AES from nettle). Keys and buffers are wiped when they go.

#include "HeaderModel.h"

#include <kestrum/ArchiveError.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kestrum::detail::sevenzip {

inline constexpr unsigned kMaxCyclesPower = 24;
inline constexpr unsigned kWriteCyclesPower = 19;
// Rounds of key derivation between two looks at the stop hook.
inline constexpr std::uint64_t kRoundsPerCheck = 1u << 14;

struct AesParams {
    unsigned cyclesPower = 0;
    Bytes salt;
    std::array<std::uint8_t, 16> iv{};
};

AesParams parseAesProps(const Bytes &props);

Bytes aesProps(const Bytes &salt, const std::array<std::uint8_t, 16> &iv);

// Key material, wiped when it goes.
struct Key {
    std::array<std::uint8_t, 32> bytes{};
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { explicit_bzero(bytes.data(), bytes.size()); }
};

Bytes utf16le(const std::string &password);

// Asks the caller's hook whether to stop, at most every few milliseconds: the hook may be a
// progress report that posts to a window.
class Stopper {
public:
    explicit Stopper(std::function<bool()> hook = {}) : hook_(std::move(hook)) {}
    // Throws cancelled when the hook answers true.
    void check()
    {
        if (!hook_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (asked_ && now - last_ < kInterval)
            return;
        asked_ = true;
        last_ = now;
        if (hook_()) {
            stopped_ = true;
            throw ArchiveError::cancelled();
        }
    }
    bool stopped() const { return stopped_; }

private:
    static constexpr std::chrono::milliseconds kInterval{20};
    std::function<bool()> hook_;
    std::chrono::steady_clock::time_point last_;
    bool asked_ = false;
    bool stopped_ = false;
};

// SHA-256 over salt, password and an 8-byte counter, repeated 2^cyclesPower times. 2^24
// rounds take about half a second, so a stop is looked for along the way.
void deriveKey(const std::string &password, const AesParams &params, Key &key, Stopper &stopper);

// Keys by salt and cycle count, each derived when first asked for: 7-Zip uses one salt for
// the whole archive, but another writer may give every folder its own, and each derivation
// costs up to 2^24 hashes.
class KeyRing {
public:
    explicit KeyRing(std::string password, std::function<bool()> stopRequested = {})
        : password_(std::move(password)), stopper_(std::move(stopRequested))
    {
    }
    ~KeyRing() { explicit_bzero(password_.data(), password_.size()); }
    const Key &key(const AesParams &p)
    {
        auto &slot = keys_[{p.salt, p.cyclesPower}];
        if (!slot) {
            auto key = std::make_unique<Key>();
            deriveKey(password_, p, *key, stopper_);
            slot = std::move(key);
        }
        return *slot;
    }
    bool hasPassword() const { return !password_.empty(); }
    Stopper &stopper() { return stopper_; }
    const Stopper &stopper() const { return stopper_; }

private:
    std::string password_;
    Stopper stopper_;
    std::map<std::pair<Bytes, unsigned>, std::unique_ptr<Key>> keys_;
};

void cbcDecrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length);

void cbcEncrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length);

} // namespace kestrum::detail::sevenzip
