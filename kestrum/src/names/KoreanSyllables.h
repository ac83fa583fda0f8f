#pragma once

namespace kestrum::detail::names {

inline constexpr char32_t kFirstHangulSyllable = 0xAC00;
inline constexpr char32_t kLastHangulSyllable = 0xD7A3;

// One bit per syllable of U+AC00..U+D7A3, set for one that occurs in at least 30 words of the
// Korean spelling dictionary (hunspell-ko). Generated from the dictionary at build time
// (KoreanSyllablesGenerator.cpp): composing its 100,000 words took 15 ms of every listing that
// judged a Korean reading.
extern const unsigned char kCommonHangul[(kLastHangulSyllable - kFirstHangulSyllable + 1 + 7) / 8];

// Whether `c` is a Hangul syllable common in Korean words.
inline bool isCommonHangul(char32_t c)
{
    if (c < kFirstHangulSyllable || c > kLastHangulSyllable)
        return false;
    const char32_t bit = c - kFirstHangulSyllable;
    return (kCommonHangul[bit / 8] >> (bit % 8)) & 1u;
}

} // namespace kestrum::detail::names
