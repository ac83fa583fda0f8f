#include "names/Detection.h"

#include "Utf8Text.h"
#include "names/Decoder.h"
#include "names/Plausibility.h"

#include <array>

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

std::optional<std::string> Reading::takePath(std::string &&stored)
{
    if (isAscii(stored))
        return shapePath(std::move(stored));
    return std::move(decoded_.at(next_++));
}

namespace {
enum class Kind : unsigned char { ascii, utf8, legacy };

// shapePath without the copy: a name that leaves nothing is skipped under every encoding alike,
// so it never makes a reading unclean.
bool cleanAsShaped(std::string_view path)
{
    while (path.starts_with("./"))
        path.remove_prefix(2);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return path.empty() || path == "." || isCleanPath(path);
}

bool cleanShaped(std::string &&decoded, std::optional<std::string> &shaped)
{
    shaped = shapePath(std::move(decoded));
    return !shaped || isCleanPath(*shaped);
}

struct Candidate {
    ArchiveTextEncoding encoding;
    Evidence evidence = Evidence::none;
    bool clean = true; // as far as it was read
};
} // namespace

std::optional<Reading> chooseReading(std::size_t count, const std::function<std::string_view(std::size_t)> &nameAt)
{
    // ASCII names read the same in every encoding, UTF-8 included: judged once, never decoded.
    std::vector<Kind> kinds(count, Kind::ascii);
    std::vector<std::size_t> nonAscii, legacy;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view bytes = nameAt(i);
        if (isAscii(bytes)) {
            if (!cleanAsShaped(bytes))
                return std::nullopt;
            continue;
        }
        kinds[i] = isUtf8(bytes) ? Kind::utf8 : Kind::legacy;
        nonAscii.push_back(i);
        if (kinds[i] == Kind::legacy)
            legacy.push_back(i);
    }

    // The whole reading of one candidate, or none at the first name that is not clean in it.
    const auto readAll = [&](ArchiveTextEncoding encoding) -> std::optional<Reading> {
        Decoder decoder(encoding);
        Reading reading(encoding);
        reading.decoded_.reserve(nonAscii.size());
        for (std::size_t i : nonAscii) {
            const std::string_view bytes = nameAt(i);
            std::optional<std::string> decoded = decoder.decode(bytes);
            std::optional<std::string> shaped;
            if (kinds[i] == Kind::utf8 && encoding != ArchiveTextEncoding::utf8) {
                // Either the legacy reading or the name as stored may be what libarchive gives.
                reading.needsConfirming = true;
                if (!(decoded && cleanShaped(std::move(*decoded), shaped)) && !cleanShaped(std::string(bytes), shaped))
                    return std::nullopt;
            } else if (!decoded || !cleanShaped(std::move(*decoded), shaped)) {
                return std::nullopt;
            }
            reading.decoded_.push_back(std::move(shaped));
        }
        return reading;
    };
    if (legacy.empty())
        if (std::optional<Reading> utf8 = readAll(ArchiveTextEncoding::utf8))
            return utf8;

    // The rule's answer is the first clean candidate by evidence, then by order. Evidence comes
    // from the first few legacy names, so each candidate is read whole only once it is the one
    // that would win if clean: an archive in the first encoding never decodes the others, and
    // the Korean word list is loaded only when a CP949 reading must be graded.
    std::vector<Candidate> candidates;
    for (ArchiveTextEncoding encoding : ArchiveTextEncoding::detectionOrder())
        if (encoding != ArchiveTextEncoding::utf8)
            candidates.push_back({encoding});
    const auto judge = [&](Candidate &candidate) {
        Decoder decoder(candidate.encoding);
        std::vector<std::string> texts;
        texts.reserve(std::min(legacy.size(), kJudgedNames));
        for (std::size_t i : legacy) {
            if (texts.size() == kJudgedNames)
                break;
            std::optional<std::string> decoded = decoder.decode(nameAt(i));
            std::optional<std::string> shaped;
            if (!decoded || !cleanShaped(std::string(*decoded), shaped)) {
                candidate.clean = false;
                return;
            }
            texts.push_back(std::move(*decoded));
        }
        candidate.evidence = evidenceFor(candidate.encoding, std::vector<std::string_view>(texts.begin(), texts.end()));
    };
    for (Candidate &candidate : candidates) {
        judge(candidate);
        if (candidate.clean && candidate.evidence == Evidence::strong) {
            if (std::optional<Reading> reading = readAll(candidate.encoding))
                return reading;
            candidate.clean = false;
        }
    }
    for (Evidence wanted : {Evidence::weak, Evidence::none})
        for (Candidate &candidate : candidates)
            if (candidate.clean && candidate.evidence == wanted)
                if (std::optional<Reading> reading = readAll(candidate.encoding))
                    return reading;
    return std::nullopt;
}

} // namespace kestrum::detail::names
