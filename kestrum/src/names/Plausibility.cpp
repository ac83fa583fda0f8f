#include "names/Plausibility.h"

#include "names/KoreanSyllables.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace kestrum::detail::names {

namespace {
// Shares of Han characters inside dictionary words: real Chinese and Japanese names score 0.5
// and more (a short one now and then less), another encoding's bytes read as Han almost never
// form a word. Shares of common Hangul syllables: real Korean names 0.7 and more, Chinese bytes
// read as CP949 mostly 0.5 and less.
constexpr double kStrongWordShare = 0.75;
constexpr double kWeakWordShare = 0.3;
constexpr double kStrongCommonHangul = 0.8;
constexpr double kWeakCommonHangul = 0.6;

bool isHan(UChar32 c)
{
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status) && u_isalpha(c);
}

icu::BreakIterator *wordBreaker()
{
    // ICU's word rules segment Han and kana runs with its Chinese-Japanese dictionary.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
        if (U_FAILURE(status))
            created.reset();
        return created;
    }();
    return breaker.get();
}

// What the characters of the judged names say, counted only as far as the encoding's verdict needs.
struct Judged {
    std::vector<icu::UnicodeString> texts;
    std::size_t han = 0;           // Han characters
    std::size_t kana = 0;          // full-width hiragana and katakana
    std::size_t halfwidthKana = 0; // half-width katakana
    std::size_t hangul = 0;        // Hangul syllables

    explicit Judged(const std::vector<std::string_view> &names)
    {
        texts.reserve(std::min(names.size(), kJudgedNames));
        for (std::string_view name : names) {
            if (texts.size() == kJudgedNames)
                break;
            texts.push_back(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))));
            const icu::UnicodeString &text = texts.back();
            for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
                const UChar32 c = text.char32At(i);
                if (c < 0x80)
                    continue;
                if (c >= 0x3041 && c <= 0x30FF && c != 0x30FB)
                    ++kana;
                else if (c >= 0xFF61 && c <= 0xFF9F)
                    ++halfwidthKana;
                else if (c >= 0xAC00 && c <= 0xD7A3)
                    ++hangul;
                else if (isHan(c))
                    ++han;
            }
        }
    }

    // Han characters inside a dictionary word of two or more characters.
    std::size_t hanInWords() const
    {
        icu::BreakIterator *breaker = wordBreaker();
        if (!breaker)
            return 0;
        std::size_t count = 0;
        for (const icu::UnicodeString &text : texts) {
            breaker->setText(text);
            int32_t start = breaker->first();
            for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE; start = end, end = breaker->next()) {
                if (text.countChar32(start, end - start) < 2)
                    continue;
                for (int32_t i = start; i < end; i = text.moveIndex32(i, 1))
                    if (isHan(text.char32At(i)))
                        ++count;
            }
        }
        return count;
    }

    // Hangul syllables common in Korean words: the only use of the Korean word list.
    std::size_t commonHangul() const
    {
        std::size_t count = 0;
        for (const icu::UnicodeString &text : texts)
            for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
                if (isCommonHangul(static_cast<char32_t>(text.char32At(i))))
                    ++count;
        return count;
    }
};

double share(std::size_t part, std::size_t whole)
{
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}
} // namespace

Evidence evidenceFor(ArchiveTextEncoding encoding, const std::vector<std::string_view> &names)
{
    if (encoding == ArchiveTextEncoding::utf8)
        return Evidence::none;
    const Judged c(names);
    const auto grade = [](double value, double weak, double strong) {
        return value >= strong ? Evidence::strong : value >= weak ? Evidence::weak : Evidence::none;
    };
    // Segmenting is the costly part: done only where the verdict rests on it.
    const auto words = [&] {
        return c.han == 0 ? Evidence::none : grade(share(c.hanInWords(), c.han), kWeakWordShare, kStrongWordShare);
    };
    switch (encoding.value()) {
    case ArchiveTextEncoding::utf8:
        return Evidence::none;
    case ArchiveTextEncoding::gbk:
    case ArchiveTextEncoding::big5:
        return c.halfwidthKana == 0 ? words() : Evidence::none;
    case ArchiveTextEncoding::shiftJIS:
        // Other encodings' bytes read as Shift-JIS come out as half-width katakana among kanji.
        if (c.halfwidthKana > 0)
            return Evidence::none;
        return c.kana > 0 ? Evidence::strong : words();
    case ArchiveTextEncoding::cp949:
        // Every CP949 reading is Hangul; Han beside it, or rare syllables, mean it is not Korean.
        if (c.han > 0 || c.halfwidthKana > 0 || c.hangul == 0)
            return Evidence::none;
        return grade(share(c.commonHangul(), c.hangul), kWeakCommonHangul, kStrongCommonHangul);
    }
    return Evidence::none;
}

} // namespace kestrum::detail::names
