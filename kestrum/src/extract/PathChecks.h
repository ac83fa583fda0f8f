#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::detail {

// True when a folder between `root` and `destination` (the last component excluded) is a
// symbolic link on disk; such a link may point anywhere, so nothing is written through it.
bool passesThroughLink(const std::filesystem::path &root, const std::filesystem::path &destination);

// Test builds' worker only: the name checks (safeDestination, passesThroughLink) let everything
// through, so a test sees what the descriptors and the sandbox refuse on their own.
void switchOffPathChecks();
bool pathChecksOff();

// `key` as a case-insensitive file system compares names (Unicode case folding): there `D` and
// `d` are one entry, so writes to them must keep their order too.
std::string foldedKey(std::string_view key);

// Every proper ancestor of a "/"-separated path, shortest first: "a/b/c" gives "a", "a/b".
template <typename F>
void forEachAncestor(std::string_view path, F &&f)
{
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        f(path.substr(0, slash));
}

} // namespace kestrum::detail
