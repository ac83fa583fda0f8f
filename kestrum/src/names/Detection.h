#pragma once

#include <kestrum/ArchiveEntry.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::detail::names {

// A member path as listings show it: no leading "./", no trailing "/"; none when nothing is left.
std::optional<std::string> shapePath(std::string path);

using NameAt = std::function<std::string_view(std::size_t)>;
class Detector;

// The reading detection settled on.
class Reading {
public:
    ArchiveTextEncoding encoding;
    // Some names were valid UTF-8 beside legacy bytes: the format may have stored them as
    // Unicode (zip's UTF-8 flag, a pax path) or not, which only libarchive's own pass knows.
    bool needsConfirming = false;

    // The listed path of the next name, given its stored bytes, name after name in the order
    // detection saw them: shaped, or none where nothing is left of it. An ASCII name reads the
    // same in every encoding and becomes its own path; only the others were kept decoded.
    std::optional<std::string> takePath(std::string &&stored);

private:
    friend class Detector;
    explicit Reading(ArchiveTextEncoding e) : encoding(e) {}
    std::vector<std::optional<std::string>> decoded_; // the names that are not ASCII, shaped
    std::size_t next_ = 0;
};

// Picks the names' encoding from their stored bytes (as libarchive gives them without
// "hdrcharset"), all in memory: UTF-8 when every name reads clean in it; else, among the legacy
// encodings of detectionOrder whose readings are clean, the first with strong evidence of being
// its language's text, else the first with weak evidence, else the first clean one. None when
// no reading is clean or some name was unreadable even as stored.
//
// Fed name by name while the headers are read, it does most of its work then, beside the
// decompression: the evidence as soon as the first legacy names are in, and the decoding of
// the reading that wins if it stays clean as each name comes.
class Detector {
public:
    Detector();
    ~Detector();
    Detector(Detector &&) noexcept;
    Detector &operator=(Detector &&) noexcept;

    // The next name; `nameAt` gives it and every name before it, by index.
    void add(const NameAt &nameAt);
    // The next member has no name libarchive could give.
    void addUnnamed();
    std::optional<Reading> finish(const NameAt &nameAt);

private:
    struct State;
    static void addName(State &s, std::size_t i, const NameAt &nameAt);
    std::unique_ptr<State> state_;
};

// The same answer for `count` names at once.
std::optional<Reading> chooseReading(std::size_t count, const NameAt &nameAt);

} // namespace kestrum::detail::names
