#include "names/Detection.h"

#include "Utf8Text.h"
#include "names/Decoder.h"
#include "names/Plausibility.h"

namespace kestrum::detail::names {

std::optional<std::string> shapePath(std::string path)
{
    std::size_t lead = 0;
    while (path.compare(lead, 2, "./") == 0)
        lead += 2;
    path.erase(0, lead);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == ".")
        return std::nullopt;
    return path;
}

namespace {
enum class Kind { ascii, utf8, legacy };

// A shaped name that leaves nothing is skipped under every encoding alike, so it never makes a
// reading unclean.
bool cleanShaped(const std::string &decoded, std::optional<std::string> &shaped)
{
    shaped = shapePath(decoded);
    return !shaped || isCleanPath(*shaped);
}

std::optional<Reading> readUtf8(const std::vector<std::optional<std::string>> &stored)
{
    Decoder utf8(ArchiveTextEncoding::utf8);
    Reading reading{ArchiveTextEncoding::utf8, {}, false};
    reading.paths.reserve(stored.size());
    for (const auto &bytes : stored) {
        const std::optional<std::string> decoded = utf8.decode(*bytes);
        std::optional<std::string> shaped;
        if (!decoded || !cleanShaped(*decoded, shaped))
            return std::nullopt;
        reading.paths.push_back(std::move(shaped));
    }
    return reading;
}
} // namespace

std::optional<Reading> chooseReading(const std::vector<std::optional<std::string>> &stored)
{
    std::vector<Kind> kinds;
    kinds.reserve(stored.size());
    bool anyLegacy = false;
    for (const auto &bytes : stored) {
        if (!bytes)
            return std::nullopt;
        const Kind kind = isAscii(*bytes) ? Kind::ascii : isUtf8(*bytes) ? Kind::utf8 : Kind::legacy;
        anyLegacy = anyLegacy || kind == Kind::legacy;
        kinds.push_back(kind);
    }
    if (!anyLegacy) {
        if (std::optional<Reading> utf8 = readUtf8(stored))
            return utf8;
    }

    std::optional<Reading> firstClean, firstWeak;
    for (ArchiveTextEncoding candidate : ArchiveTextEncoding::detectionOrder()) {
        if (candidate == ArchiveTextEncoding::utf8)
            continue;
        Decoder decoder(candidate);
        Reading reading{candidate, {}, false};
        reading.paths.reserve(stored.size());
        std::vector<std::string> judged;
        bool clean = true;
        for (std::size_t i = 0; clean && i < stored.size(); ++i) {
            std::optional<std::string> shaped;
            const std::optional<std::string> decoded = decoder.decode(*stored[i]);
            if (kinds[i] == Kind::utf8) {
                // Either the legacy reading or the name as stored may be what libarchive gives.
                reading.needsConfirming = true;
                if (!(decoded && cleanShaped(*decoded, shaped)) && !cleanShaped(*stored[i], shaped))
                    clean = false;
            } else {
                clean = decoded && cleanShaped(*decoded, shaped);
                if (clean && kinds[i] == Kind::legacy)
                    judged.push_back(*decoded);
            }
            reading.paths.push_back(std::move(shaped));
        }
        if (!clean)
            continue;
        const Evidence evidence = evidenceFor(candidate, countScripts(judged));
        if (evidence == Evidence::strong)
            return reading;
        if (evidence == Evidence::weak && !firstWeak)
            firstWeak = reading;
        if (!firstClean)
            firstClean = std::move(reading);
    }
    return firstWeak ? firstWeak : firstClean;
}

} // namespace kestrum::detail::names
