#include "names/Plausibility.h"

#include "names/KoreanSyllables.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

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

void countName(const icu::UnicodeString &text, ScriptCounts &counts, icu::BreakIterator *breaker)
{
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (c < 0x80)
            continue;
        if (c >= 0x3041 && c <= 0x30FF && c != 0x30FB)
            ++counts.kana;
        else if (c >= 0xFF61 && c <= 0xFF9F)
            ++counts.halfwidthKana;
        else if (c >= 0xAC00 && c <= 0xD7A3) {
            ++counts.hangul;
            // Only Hangul needs the dictionary, so other readings never load it.
            if (KoreanSyllables::shared().isCommon(static_cast<char32_t>(c)))
                ++counts.commonHangul;
        } else if (isHan(c))
            ++counts.han;
    }
    if (!breaker)
        return;
    breaker->setText(text);
    int32_t start = breaker->first();
    for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE; start = end, end = breaker->next()) {
        if (text.countChar32(start, end - start) < 2)
            continue;
        for (int32_t i = start; i < end; i = text.moveIndex32(i, 1))
            if (isHan(text.char32At(i)))
                ++counts.hanInWords;
    }
}

double share(std::size_t part, std::size_t whole)
{
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}
} // namespace

ScriptCounts countScripts(const std::vector<std::string> &names)
{
    ScriptCounts counts;
    icu::BreakIterator *breaker = wordBreaker();
    // A few hundred names say as much as a hundred thousand, and cost far less to segment.
    constexpr std::size_t kEnoughNames = 256;
    for (const std::string &name : names) {
        if (counts.judgedNames == kEnoughNames)
            break;
        ++counts.judgedNames;
        countName(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                  counts, breaker);
    }
    return counts;
}

Evidence evidenceFor(ArchiveTextEncoding encoding, const ScriptCounts &c)
{
    const auto grade = [](double value, double weak, double strong) {
        return value >= strong ? Evidence::strong : value >= weak ? Evidence::weak : Evidence::none;
    };
    const Evidence words = c.han == 0 ? Evidence::none : grade(share(c.hanInWords, c.han), kWeakWordShare, kStrongWordShare);
    switch (encoding.value()) {
    case ArchiveTextEncoding::utf8:
        return Evidence::none;
    case ArchiveTextEncoding::gbk:
    case ArchiveTextEncoding::big5:
        return c.halfwidthKana == 0 ? words : Evidence::none;
    case ArchiveTextEncoding::shiftJIS:
        // Other encodings' bytes read as Shift-JIS come out as half-width katakana among kanji.
        if (c.halfwidthKana > 0)
            return Evidence::none;
        return c.kana > 0 ? Evidence::strong : words;
    case ArchiveTextEncoding::cp949:
        // Every CP949 reading is Hangul; Han beside it, or rare syllables, mean it is not Korean.
        if (!KoreanSyllables::shared().available() || c.han > 0 || c.halfwidthKana > 0 || c.hangul == 0)
            return Evidence::none;
        return grade(share(c.commonHangul, c.hangul), kWeakCommonHangul, kStrongCommonHangul);
    }
    return Evidence::none;
}

} // namespace kestrum::detail::names
