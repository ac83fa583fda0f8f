#pragma once

#include <string_view>

namespace kestrum::detail::names {

// Whether a Hangul syllable is common in Korean words, from the packaged Korean spelling
// dictionary (hunspell-ko): a syllable that occurs in at least 30 of its words. Loaded once,
// on first use, from `dictionaryPath()`.
class KoreanSyllables {
public:
    static const KoreanSyllables &shared();
    static std::string_view dictionaryPath();

    // False when the dictionary is missing: then no reading counts as plausible Korean.
    bool available() const { return available_; }
    bool isCommon(char32_t syllable) const;

private:
    KoreanSyllables();
    bool available_ = false;
    // One bit per syllable of U+AC00..U+D7A3.
    unsigned char common_[(0xD7A4 - 0xAC00 + 7) / 8] = {};
};

} // namespace kestrum::detail::names
