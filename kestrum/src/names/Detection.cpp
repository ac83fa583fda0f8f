#include "names/Detection.h"

#include "common/Utf8Text.h"
#include "names/Decoder.h"
#include "names/Plausibility.h"

#include <kestrum/ArchiveError.h>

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
    bool judged = false;
    Evidence evidence = Evidence::none;
    bool clean = true; // as far as it was read
};
} // namespace

struct Detector::State {
    bool failed = false; // some name reads clean in no encoding, or has none
    std::size_t count = 0;
    // ASCII names read the same in every encoding, UTF-8 included: judged once, never decoded.
    std::vector<Kind> kinds;
    std::vector<std::size_t> nonAscii, legacy;
    std::vector<Candidate> candidates; // the legacy encodings, in detection order
    bool judged = false;
    // The reading that wins if every name stays clean in it, decoded up to the newest name: UTF-8
    // until a legacy name comes, then none until the evidence is in, then the best candidate.
    std::optional<Reading> leader{Reading(ArchiveTextEncoding::utf8)};
    std::unique_ptr<Decoder> leaderDecoder = std::make_unique<Decoder>(ArchiveTextEncoding::utf8);
    Candidate *leaderCandidate = nullptr;

    // Reads name `i` into the leader; false when it is not clean there.
    bool step(std::size_t i, const NameAt &nameAt)
    {
        Reading &reading = *leader;
        const std::string_view bytes = nameAt(i);
        std::optional<std::string> decoded = leaderDecoder->decode(bytes);
        std::optional<std::string> shaped;
        if (kinds[i] == Kind::utf8 && reading.encoding != ArchiveTextEncoding::utf8) {
            // Either the legacy reading or the name as stored may be what libarchive gives.
            reading.needsConfirming = true;
            if (!(decoded && cleanShaped(std::move(*decoded), shaped)) && !cleanShaped(std::string(bytes), shaped))
                return false;
        } else if (!decoded || !cleanShaped(std::move(*decoded), shaped)) {
            return false;
        }
        reading.decoded_.push_back(std::move(shaped));
        return true;
    }

    void dropLeader()
    {
        if (leaderCandidate)
            leaderCandidate->clean = false;
        leader.reset();
        leaderDecoder.reset();
        leaderCandidate = nullptr;
    }

    // From here on the evidence's names are fixed: the first kJudgedNames legacy ones.
    void startJudging()
    {
        judged = true;
        for (ArchiveTextEncoding encoding : ArchiveTextEncoding::detectionOrder())
            if (encoding != ArchiveTextEncoding::utf8)
                candidates.push_back({encoding});
    }

    void judge(Candidate &candidate, const NameAt &nameAt)
    {
        candidate.judged = true;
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
    }

    // The first clean candidate by evidence, then by order, read up to the newest name; one found
    // not clean is passed over for good. Candidates are judged only as far as the rule needs:
    // none after the first clean one with strong evidence.
    void elect(const NameAt &nameAt)
    {
        while (!leader) {
            Candidate *next = nullptr;
            for (Candidate &candidate : candidates) {
                if (!candidate.judged)
                    judge(candidate, nameAt);
                if (candidate.clean && candidate.evidence == Evidence::strong) {
                    next = &candidate;
                    break;
                }
            }
            for (Evidence wanted : {Evidence::weak, Evidence::none})
                for (Candidate &candidate : candidates)
                    if (!next && candidate.clean && candidate.evidence == wanted)
                        next = &candidate;
            if (!next)
                return;
            leader.emplace(Reading(next->encoding));
            leader->decoded_.reserve(nonAscii.size());
            leaderDecoder = std::make_unique<Decoder>(next->encoding);
            leaderCandidate = next;
            for (std::size_t i : nonAscii)
                if (!step(i, nameAt)) {
                    dropLeader();
                    break;
                }
        }
    }
};

Detector::Detector() : state_(std::make_unique<State>()) {}
Detector::~Detector() = default;
Detector::Detector(Detector &&) noexcept = default;
Detector &Detector::operator=(Detector &&) noexcept = default;

void Detector::addUnnamed()
{
    State &s = *state_;
    ++s.count;
    s.kinds.push_back(Kind::ascii);
    s.failed = true;
    s.leader.reset();
}

void Detector::add(const NameAt &nameAt)
{
    State &s = *state_;
    const std::size_t i = s.count++;
    try {
        addName(s, i, nameAt);
    } catch (const ArchiveError &) {
        // Called among libarchive's reads, whose failures are the caller's to judge: a candidate
        // that cannot be decoded here leaves the choice to libarchive's passes.
        s.failed = true;
        s.leader.reset();
    }
}

void Detector::addName(State &s, std::size_t i, const NameAt &nameAt)
{
    if (s.failed) {
        s.kinds.push_back(Kind::ascii);
        return;
    }
    const std::string_view bytes = nameAt(i);
    if (isAscii(bytes)) {
        s.kinds.push_back(Kind::ascii);
        if (!cleanAsShaped(bytes)) {
            s.failed = true;
            s.leader.reset();
        }
        return;
    }
    const Kind kind = isUtf8(bytes) ? Kind::utf8 : Kind::legacy;
    s.kinds.push_back(kind);
    s.nonAscii.push_back(i);
    if (kind == Kind::legacy) {
        s.legacy.push_back(i);
        if (!s.judged) {
            // UTF-8 is out of the race; the legacy candidates wait for their evidence.
            s.leader.reset();
            if (s.legacy.size() == kJudgedNames) {
                s.startJudging();
                s.elect(nameAt);
            }
            return;
        }
    }
    if (s.leader && !s.step(i, nameAt)) {
        const bool wasUtf8 = s.leader->encoding == ArchiveTextEncoding::utf8;
        s.dropLeader();
        if (!wasUtf8)
            s.elect(nameAt);
    }
}

std::optional<Reading> Detector::finish(const NameAt &nameAt)
{
    State &s = *state_;
    if (s.failed)
        return std::nullopt;
    if (!s.judged) {
        if (s.legacy.empty() && s.leader)
            return std::move(s.leader);
        s.leader.reset();
        s.startJudging();
    }
    s.elect(nameAt);
    return std::move(s.leader);
}

std::optional<Reading> chooseReading(std::size_t count, const NameAt &nameAt)
{
    Detector detector;
    for (std::size_t i = 0; i < count; ++i)
        detector.add(nameAt);
    return detector.finish(nameAt);
}

} // namespace kestrum::detail::names
