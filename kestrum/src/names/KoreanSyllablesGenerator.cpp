// Build-time program: writes the table of common Hangul syllables (names/KoreanSyllables.h) as
// a C++ source, from hunspell-ko's word list.
//   korean_syllables_generator DICTIONARY OUTPUT.cpp

#include "names/KoreanSyllables.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace kestrum::detail::names;

namespace {
constexpr int kCommonWordCount = 30;
constexpr std::size_t kSyllables = kLastHangulSyllable - kFirstHangulSyllable + 1;
using Table = std::array<unsigned char, sizeof(kCommonHangul)>;

int fail(const std::string &why)
{
    std::cerr << "korean_syllables_generator: " << why << '\n';
    return 1;
}

// How many words hold each syllable, each word counted once per syllable.
bool countWords(std::istream &in, std::vector<int> &wordCount, std::string &why)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        why = std::string("no NFC from ICU: ") + u_errorName(status);
        return false;
    }
    std::vector<bool> seen(kSyllables, false);
    std::vector<char32_t> inWord;
    std::string line;
    std::getline(in, line); // the word count
    while (std::getline(in, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos)
            line.resize(slash); // affix flags
        // The dictionary stores words as conjoining jamo; NFC composes them into syllables.
        status = U_ZERO_ERROR;
        const icu::UnicodeString word = nfc->normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size()))), status);
        if (U_FAILURE(status))
            continue;
        inWord.clear();
        for (int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
            const auto c = static_cast<char32_t>(word.char32At(i));
            if (c < kFirstHangulSyllable || c > kLastHangulSyllable || seen[c - kFirstHangulSyllable])
                continue;
            seen[c - kFirstHangulSyllable] = true;
            inWord.push_back(c);
        }
        for (char32_t c : inWord) {
            ++wordCount[c - kFirstHangulSyllable];
            seen[c - kFirstHangulSyllable] = false;
        }
    }
    if (in.bad()) {
        why = "reading failed";
        return false;
    }
    return true;
}

std::string source(const Table &table)
{
    std::string out = "// Generated at build time by korean_syllables_generator from hunspell-ko's word list.\n"
                      "#include \"names/KoreanSyllables.h\"\n\n"
                      "namespace kestrum::detail::names {\n\n"
                      "const unsigned char kCommonHangul[" +
                      std::to_string(table.size()) + "] = {\n";
    char byte[8];
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::snprintf(byte, sizeof byte, "0x%02x,", table[i]);
        out += i % 16 == 0 ? "    " : " ";
        out += byte;
        if (i % 16 == 15 || i + 1 == table.size())
            out += '\n';
    }
    out += "};\n\n} // namespace kestrum::detail::names\n";
    return out;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return fail("usage: korean_syllables_generator DICTIONARY OUTPUT.cpp");
    const std::filesystem::path dictionary = argv[1], output = argv[2];
    std::ifstream in(dictionary);
    if (!in)
        return fail("cannot read " + dictionary.string() + " (Debian's hunspell-ko)");
    std::vector<int> wordCount(kSyllables, 0);
    std::string why;
    if (!countWords(in, wordCount, why))
        return fail(dictionary.string() + ": " + why);
    Table table{};
    std::size_t common = 0;
    for (std::size_t i = 0; i < kSyllables; ++i)
        if (wordCount[i] >= kCommonWordCount) {
            table[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
            ++common;
        }
    // A word list of another language, or a truncated one, would leave every Korean name
    // implausible without a word of warning.
    if (common < 500)
        return fail(dictionary.string() + ": only " + std::to_string(common) +
                    " syllables occur in 30 words; not hunspell-ko's Korean word list?");
    // Written aside and renamed, so an interrupted run leaves no half table for the next build.
    const std::filesystem::path partial = output.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << source(table);
        if (!out.flush())
            return fail("cannot write " + partial.string());
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error)
        return fail("cannot rename " + partial.string() + ": " + error.message());
    return 0;
}
