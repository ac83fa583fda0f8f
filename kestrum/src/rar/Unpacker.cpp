#include "Unpacker.h"

#include "Unpack50.h"
#include "Unpack15.h"
#include "Unpack20.h"
#include "Unpack29.h"

#include "common/Threads.h"

#include <kestrum/ArchiveError.h>

#include <cstdio>

namespace kestrum::detail::rar {

std::unique_ptr<Unpacker> makeUnpacker(Method method, std::uint64_t dictionarySize)
{
    switch (method) {
    case Method::rar50: return makeUnpack50(dictionarySize, false);
    case Method::rar70: return makeUnpack50(dictionarySize, true);
    case Method::rar15: return makeUnpack15(dictionarySize);
    case Method::rar20: return makeUnpack20(dictionarySize);
    case Method::rar29: return makeUnpack29(dictionarySize);
    default: break;
    }
    throw ArchiveError::unsupportedFormat();
}

bool hasUnpacker(Method method)
{
    switch (method) {
    case Method::rar50:
    case Method::rar70:
    case Method::rar15:
    case Method::rar20:
    case Method::rar29: return true;
    }
    return false;
}

std::string memoryText(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= (std::uint64_t(1) << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(std::uint64_t(1) << 30));
    else
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>((bytes + (1 << 20) - 1) >> 20));
    return text;
}

void requireMemory(const std::string &what, std::uint64_t bytes)
{
    const std::uint64_t budget = memoryBudget();
    if (budget > 0 && bytes > budget)
        throw ArchiveError::readFailed(what + "需要 " + memoryText(bytes) + " 内存，超出可用的 " + memoryText(budget));
}

} // namespace kestrum::detail::rar
