/*
 * Takes one AES step out of a folder's coder graph and renumbers the remaining streams to match.
 */
#include "FolderRewrite.h"

#include <algorithm>

namespace kestrum::detail::sevenzip {

void removeAes(Folder &f, std::size_t c)
{
    std::uint64_t ic = 0, oc = 0;
    for (std::size_t k = 0; k < c; ++k) {
        ic += f.coders[k].numIn;
        oc += f.coders[k].numOut;
    }
    const auto bound = std::find_if(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.outIndex == oc; });
    if (bound == f.bindPairs.end()) {
        f.coders[c] = Coder{kCopy, 1, 1, {}};
        return;
    }
    // For AES then LZMA with pair {in 1, out 0} and packed stream 0, the packed stream first
    // becomes 1, then drops to 0 once the AES coder's own in-stream number is gone.
    const std::uint64_t target = bound->inIndex;
    f.bindPairs.erase(bound);
    std::replace(f.packedStreams.begin(), f.packedStreams.end(), ic, target);
    f.coders.erase(f.coders.begin() + std::ptrdiff_t(c));
    for (auto &b : f.bindPairs) {
        b.inIndex -= b.inIndex > ic ? 1 : 0;
        b.outIndex -= b.outIndex > oc ? 1 : 0;
    }
    for (auto &p : f.packedStreams)
        p -= p > ic ? 1 : 0;
    f.unpackSizes.erase(f.unpackSizes.begin() + std::ptrdiff_t(oc));
}

} // namespace kestrum::detail::sevenzip
