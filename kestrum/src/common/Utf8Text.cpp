#include "Utf8Text.h"

#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrum::detail {

bool isWellFormedUtf8(std::string_view s)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes)
{
    if (isWellFormedUtf8(bytes))
        return std::string(bytes);
    std::string repaired;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(repaired);
    return repaired;
}

bool isCleanPath(std::string_view s)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || c == 0xFFFD || (c < 0x20 && c != 0x0A))
            return false;
    }
    return true;
}

} // namespace kestrum::detail
