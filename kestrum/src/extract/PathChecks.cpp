/*
 * Answers two questions about where an extracted entry would land: whether a symbolic link lies on
 * the way to it, and which other names a case-insensitive file system takes for the same one.
 */
#include "PathChecks.h"

#include <unicode/unistr.h>

namespace kestrum::detail {

namespace fs = std::filesystem;

namespace {
bool checksOff = false;
}

void switchOffPathChecks()
{
    checksOff = true;
}

bool pathChecksOff()
{
    return checksOff;
}

bool passesThroughLink(const fs::path &root, const fs::path &destination)
{
    if (checksOff)
        return false;
    const fs::path relative = destination.lexically_relative(root);
    fs::path current = root;
    auto it = relative.begin();
    if (it == relative.end())
        return false;
    // `it` stays one component behind `next`, so the last one is never tested: for root `/r` and
    // destination `/r/a/b/c`, `/r/a` and `/r/a/b` are looked at.
    for (auto next = std::next(it); next != relative.end(); ++it, ++next) {
        current /= *it;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(current, ec);
        if (status.type() == fs::file_type::symlink)
            return true;
        if (ec || status.type() == fs::file_type::not_found)
            return false;
    }
    return false;
}

std::string foldedKey(std::string_view key)
{
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), std::int32_t(key.size()))).foldCase().toUTF8String(folded);
    return folded;
}

} // namespace kestrum::detail
