#include "LegacyCrypto.h"

#include "common/LittleEndian.h"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

namespace kestrum::detail::rar {

namespace {

// RAR 2.0's substitution before the password shuffles it: a constant of the format.
constexpr std::array<std::uint8_t, 256> kSubstitution = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,  219, 25,
    223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,  217, 230, 86,  6,
    71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250, 75,  234, 49,  167, 125, 211,
    83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,  121, 228, 61,  130, 213, 194, 174, 251,
    97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245, 63,  11,  164, 200, 31,  156, 81,  176, 227, 21,
    76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210, 8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,
    122, 38,  155, 170, 69,  172, 252, 238, 39,  134, 59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142,
    159, 220, 201, 133, 74,  64,  20,  129, 224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,
    118, 26,  102, 12,  50,  132, 22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175,
    146, 23,  33,  241, 181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,
    116, 184, 160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84,
};

const z_crc_t *crcTable()
{
    return get_crc_table();
}

std::uint32_t substitute(const Rar20Key &k, std::uint32_t t)
{
    return std::uint32_t(k.substitution[t & 0xff]) | std::uint32_t(k.substitution[(t >> 8) & 0xff]) << 8
        | std::uint32_t(k.substitution[(t >> 16) & 0xff]) << 16 | std::uint32_t(k.substitution[t >> 24]) << 24;
}

// The key words take in every ciphertext block, so each block's key depends on all before it.
void absorb(Rar20Key &k, const std::uint8_t *cipherBlock)
{
    const z_crc_t *crc = crcTable();
    for (int i = 0; i < 16; i += 4)
        for (int w = 0; w < 4; ++w)
            k.words[std::size_t(w)] ^= std::uint32_t(crc[cipherBlock[i + w]]);
}

// A Feistel network over four words: encryption runs the 32 rounds forward, decryption backward.
void rounds(const Rar20Key &k, std::uint8_t *block, bool forward)
{
    std::uint32_t a = load32(block) ^ k.words[0], b = load32(block + 4) ^ k.words[1];
    std::uint32_t c = load32(block + 8) ^ k.words[2], d = load32(block + 12) ^ k.words[3];
    for (int n = 0; n < 32; ++n) {
        const std::uint32_t key = k.words[std::size_t((forward ? n : 31 - n) & 3)];
        const std::uint32_t nextC = a ^ substitute(k, (c + std::rotl(d, 11)) ^ key);
        const std::uint32_t nextD = b ^ substitute(k, (d ^ std::rotl(c, 17)) + key);
        a = c;
        b = d;
        c = nextC;
        d = nextD;
    }
    store32(block, c ^ k.words[0]);
    store32(block + 4, d ^ k.words[1]);
    store32(block + 8, a ^ k.words[2]);
    store32(block + 12, b ^ k.words[3]);
}

void encryptBlock(Rar20Key &k, std::uint8_t *block)
{
    rounds(k, block, true);
    absorb(k, block);
}

} // namespace

Rar20Key rar20Key(std::string_view password)
{
    Rar20Key k;
    k.words = {0xd3a3b879u, 0x3f6d12f7u, 0x7515a235u, 0xa4e7f123u};
    k.substitution = kSubstitution;
    const z_crc_t *crc = crcTable();
    // Pairs of password bytes shuffle the table; an odd length pairs its last byte with a zero.
    std::vector<std::uint8_t> padded(password.begin(), password.end());
    padded.resize((password.size() + 15) / 16 * 16 + 1, 0);
    for (unsigned j = 0; j < 256; ++j) {
        for (std::size_t i = 0; i < password.size(); i += 2) {
            unsigned from = crc[(padded[i] - j) & 0xff] & 0xff;
            const unsigned to = crc[(padded[i + 1] + j) & 0xff] & 0xff;
            for (std::size_t step = 1; from != to; from = (from + 1) & 0xff, ++step)
                std::swap(k.substitution[from], k.substitution[(from + i + step) & 0xff]);
        }
    }
    // Then the password, zero-padded to whole blocks, is encrypted once for the key words.
    for (std::size_t i = 0; i < password.size(); i += 16)
        encryptBlock(k, padded.data() + i);
    explicit_bzero(padded.data(), padded.size());
    return k;
}

Rar20Cipher::~Rar20Cipher()
{
    explicit_bzero(&key_, sizeof key_);
}

void Rar20Cipher::decrypt(std::uint8_t *data, std::size_t size)
{
    for (std::size_t at = 0; at + 16 <= size; at += 16) {
        std::uint8_t cipher[16];
        std::memcpy(cipher, data + at, 16);
        rounds(key_, data + at, false);
        absorb(key_, cipher);
    }
}

void Rar20Cipher::encrypt(std::uint8_t *data, std::size_t size)
{
    for (std::size_t at = 0; at + 16 <= size; at += 16)
        encryptBlock(key_, data + at);
}

Rar15Key rar15Key(std::string_view password)
{
    const z_crc_t *crc = crcTable();
    // The password's CRC without zlib's final inversion.
    const std::uint32_t sum = ~std::uint32_t(::crc32(0, reinterpret_cast<const Bytef *>(password.data()), uInt(password.size())));
    Rar15Key k;
    k.words[0] = std::uint16_t(sum);
    k.words[1] = std::uint16_t(sum >> 16);
    for (const char ch : password) {
        const std::uint8_t p = std::uint8_t(ch);
        k.words[2] = std::uint16_t(k.words[2] ^ p ^ crc[p]);
        k.words[3] = std::uint16_t(k.words[3] + p + (crc[p] >> 16));
    }
    return k;
}

Rar15Cipher::~Rar15Cipher()
{
    explicit_bzero(&key_, sizeof key_);
}

void Rar15Cipher::decrypt(std::uint8_t *data, std::size_t size)
{
    const z_crc_t *crc = crcTable();
    auto &w = key_.words;
    for (std::size_t i = 0; i < size; ++i) {
        w[0] = std::uint16_t(w[0] + 0x1234);
        const std::uint32_t t = crc[(w[0] & 0x1fe) >> 1];
        w[1] = std::uint16_t(w[1] ^ t);
        w[2] = std::uint16_t(w[2] - (t >> 16));
        w[0] = std::uint16_t(w[0] ^ w[2]);
        w[3] = std::uint16_t(std::rotr(w[3], 1) ^ w[1]);
        w[3] = std::rotr(w[3], 1);
        w[0] = std::uint16_t(w[0] ^ w[3]);
        data[i] ^= std::uint8_t(w[0] >> 8);
    }
}

} // namespace kestrum::detail::rar
