#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::detail {

// The non-empty "/"-separated pieces of a member path.
inline std::vector<std::string_view> pathPieces(std::string_view path)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

inline std::string joinPieces(const std::vector<std::string_view> &pieces, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            joined += '/';
        joined += pieces[i];
    }
    return joined;
}

} // namespace kestrum::detail
