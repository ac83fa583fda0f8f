#include "WinZipAes.h"

#include <kestrum/ArchiveError.h>

#include <nettle/memxor.h>
#include <nettle/pbkdf2.h>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace kestrum::detail {

namespace {
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr unsigned kRounds = 1000;
} // namespace

WinZipAesEncryptor::WinZipAesEncryptor(std::string_view password)
{
    std::size_t filled = 0;
    while (filled < kSaltSize) {
        const ssize_t n = ::getrandom(header_.data() + filled, kSaltSize - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ArchiveError::writeFailed("无法取得随机数");
        filled += static_cast<std::size_t>(n);
    }
    std::uint8_t derived[2 * kKeySize + 2];
    pbkdf2_hmac_sha1(password.size(), reinterpret_cast<const std::uint8_t *>(password.data()), kRounds, kSaltSize,
                     header_.data(), sizeof derived, derived);
    aes256_set_encrypt_key(&aes_, derived);
    hmac_sha1_set_key(&mac_, kKeySize, derived + kKeySize);
    header_[kSaltSize] = derived[2 * kKeySize];
    header_[kSaltSize + 1] = derived[2 * kKeySize + 1];
    explicit_bzero(derived, sizeof derived);
}

WinZipAesEncryptor::~WinZipAesEncryptor()
{
    explicit_bzero(&aes_, sizeof aes_);
    explicit_bzero(&mac_, sizeof mac_);
    explicit_bzero(stream_.data(), stream_.size());
}

void WinZipAesEncryptor::refill()
{
    for (std::size_t block = 0; block < stream_.size(); block += AES_BLOCK_SIZE) {
        ++counter_;
        for (std::size_t i = 0; i < AES_BLOCK_SIZE; ++i)
            stream_[block + i] = i < 8 ? static_cast<std::uint8_t>(counter_ >> (8 * i)) : 0;
    }
    aes256_encrypt(&aes_, stream_.size(), stream_.data(), stream_.data());
    used_ = 0;
}

void WinZipAesEncryptor::encrypt(std::uint8_t *data, std::size_t size)
{
    std::uint8_t *const start = data;
    const std::size_t total = size;
    while (size > 0) {
        if (used_ == stream_.size())
            refill();
        const std::size_t n = std::min(size, stream_.size() - used_);
        memxor(data, stream_.data() + used_, n);
        used_ += n;
        data += n;
        size -= n;
    }
    hmac_sha1_update(&mac_, total, start);
}

std::array<std::uint8_t, WinZipAesEncryptor::kTrailerSize> WinZipAesEncryptor::finish()
{
    std::array<std::uint8_t, kTrailerSize> code{};
    hmac_sha1_digest(&mac_, code.size(), code.data());
    return code;
}

} // namespace kestrum::detail
