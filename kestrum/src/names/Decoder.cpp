#include "names/Decoder.h"

#include "common/Utf8Text.h"

#include <kestrum/ArchiveError.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <iconv.h>

namespace kestrum::detail::names {

namespace {
iconv_t asIconv(void *descriptor)
{
    return static_cast<iconv_t>(descriptor);
}

// libarchive normalises names it reads as UTF-8 to NFC; names already in NFC pass unchanged.
std::string toNfc(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(utf8);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (nfc->isNormalized(text, status) && U_SUCCESS(status))
        return std::string(utf8);
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = nfc->normalize(text, status);
    if (U_FAILURE(status))
        return std::string(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}
void appendEscaped(std::string &out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// Decoded text with "%" and control characters escaped, so that the escapes stay unambiguous.
void appendDecoded(std::string &out, std::string_view utf8)
{
    for (unsigned char c : utf8) {
        if (c == '%' || c < 0x20 || c == 0x7F)
            appendEscaped(out, c);
        else
            out += char(c);
    }
}
} // namespace

bool isAscii(std::string_view bytes)
{
    for (unsigned char c : bytes)
        if (c >= 0x80)
            return false;
    return true;
}

bool isUtf8(std::string_view s)
{
    return isWellFormedUtf8(s);
}

Decoder::Decoder(ArchiveTextEncoding encoding) : encoding_(encoding)
{
    if (encoding == ArchiveTextEncoding::utf8)
        return;
    const std::string from(encoding.charsetName());
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw ArchiveError::readFailed("iconv: " + from);
    descriptor_ = cd;
}

Decoder::~Decoder()
{
    if (descriptor_)
        iconv_close(asIconv(descriptor_));
}

std::optional<std::string> Decoder::decode(std::string_view bytes)
{
    if (isAscii(bytes))
        return std::string(bytes);
    if (!descriptor_) {
        if (!isUtf8(bytes))
            return std::nullopt;
        return toNfc(bytes);
    }
    iconv_t cd = asIconv(descriptor_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Converted into a scratch buffer and copied out at its size: a listing keeps every decoded
    // name, and a string sized for the worst case would keep four times the bytes it holds.
    scratch_.resize(bytes.size() * 4 + 8);
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    char *outPtr = scratch_.data();
    std::size_t outLeft = scratch_.size();
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt; // EILSEQ, EINVAL: libarchive gives up on the whole name too
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    return std::string(scratch_.data(), scratch_.size() - outLeft);
}

std::string Decoder::repair(std::string_view bytes)
{
    std::string out;
    if (!descriptor_) {
        const auto *s = reinterpret_cast<const uint8_t *>(bytes.data());
        const auto length = int32_t(bytes.size());
        for (int32_t i = 0; i < length;) {
            const int32_t start = i;
            UChar32 c = 0;
            U8_NEXT(s, i, length, c);
            if (c < 0) {
                i = start + 1;
                appendEscaped(out, s[start]);
            } else {
                appendDecoded(out, bytes.substr(std::size_t(start), std::size_t(i - start)));
            }
        }
        return out;
    }
    iconv_t cd = asIconv(descriptor_);
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::string chunk(bytes.size() * 4 + 8, '\0');
    while (inLeft > 0) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *outPtr = chunk.data();
        std::size_t outLeft = chunk.size();
        const bool stuck = iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1);
        appendDecoded(out, std::string_view(chunk.data(), chunk.size() - outLeft));
        if (stuck && inLeft > 0) {
            // The byte that would not convert (or began a sequence cut short) is escaped alone;
            // the rest is read on from the next byte.
            appendEscaped(out, static_cast<unsigned char>(*in));
            ++in;
            --inLeft;
        }
    }
    return out;
}

} // namespace kestrum::detail::names
