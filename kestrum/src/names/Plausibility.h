#pragma once

#include <kestrum/ArchiveEntry.h>

#include <string>
#include <vector>

namespace kestrum::detail::names {

// What the characters of one reading tell about its language.
struct ScriptCounts {
    std::size_t han = 0;            // Han characters
    std::size_t hanInWords = 0;     // …of them inside a dictionary word of two or more characters
    std::size_t kana = 0;           // full-width hiragana and katakana
    std::size_t halfwidthKana = 0;  // half-width katakana
    std::size_t hangul = 0;         // Hangul syllables
    std::size_t commonHangul = 0;   // …of them common in Korean words
    std::size_t judgedNames = 0;
};

// Counts over the first few hundred of `names`.
ScriptCounts countScripts(const std::vector<std::string> &names);

// How well the UTF-8 readings of legacy name bytes read as real text of the encoding's language
// rather than as another encoding's bytes read wrongly. Always none for UTF-8.
enum class Evidence { none, weak, strong };
Evidence evidenceFor(ArchiveTextEncoding encoding, const ScriptCounts &counts);

} // namespace kestrum::detail::names
