#include "names/KoreanSyllables.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestrum::detail::names {

namespace {
constexpr char32_t kFirst = 0xAC00;
constexpr char32_t kLast = 0xD7A3;
constexpr int kCommonWordCount = 30;
} // namespace

std::string_view KoreanSyllables::dictionaryPath()
{
    return "/usr/share/hunspell/ko.dic";
}

const KoreanSyllables &KoreanSyllables::shared()
{
    static const KoreanSyllables table;
    return table;
}

KoreanSyllables::KoreanSyllables()
{
    std::ifstream in{std::string(dictionaryPath())};
    if (!in)
        return;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return;
    std::vector<int> wordCount(kLast - kFirst + 1, 0);
    std::vector<bool> seen(kLast - kFirst + 1, false);
    std::string line;
    std::getline(in, line); // the word count
    std::vector<char32_t> inWord;
    while (std::getline(in, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos)
            line.resize(slash);
        // The dictionary stores words as conjoining jamo; NFC composes them into syllables.
        status = U_ZERO_ERROR;
        const icu::UnicodeString word = nfc->normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size()))), status);
        if (U_FAILURE(status))
            continue;
        inWord.clear();
        for (int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
            const auto c = static_cast<char32_t>(word.char32At(i));
            if (c < kFirst || c > kLast || seen[c - kFirst])
                continue;
            seen[c - kFirst] = true;
            inWord.push_back(c);
        }
        for (char32_t c : inWord) {
            ++wordCount[c - kFirst];
            seen[c - kFirst] = false;
        }
    }
    for (char32_t c = kFirst; c <= kLast; ++c)
        if (wordCount[c - kFirst] >= kCommonWordCount)
            common_[(c - kFirst) / 8] |= static_cast<unsigned char>(1u << ((c - kFirst) % 8));
    available_ = true;
}

bool KoreanSyllables::isCommon(char32_t c) const
{
    if (c < kFirst || c > kLast)
        return false;
    return (common_[(c - kFirst) / 8] >> ((c - kFirst) % 8)) & 1u;
}

} // namespace kestrum::detail::names
