#include "Blake2sp.h"

#include <kestrum/ArchiveError.h>

#include <dlfcn.h>

#include <optional>

namespace kestrum::detail::rar {

namespace {

struct Api {
    decltype(&blake2sp_init) init = nullptr;
    decltype(&blake2sp_update) update = nullptr;
    decltype(&blake2sp_final) final = nullptr;
};

const Api *api()
{
    // Loaded once and never closed; a failure is kept too.
    static const std::optional<Api> loaded = []() -> std::optional<Api> {
        void *library = dlopen("libb2.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return std::nullopt;
        Api a;
        a.init = reinterpret_cast<decltype(a.init)>(dlsym(library, "blake2sp_init"));
        a.update = reinterpret_cast<decltype(a.update)>(dlsym(library, "blake2sp_update"));
        a.final = reinterpret_cast<decltype(a.final)>(dlsym(library, "blake2sp_final"));
        if (!a.init || !a.update || !a.final)
            return std::nullopt;
        return a;
    }();
    return loaded ? &*loaded : nullptr;
}

const Api &required()
{
    const Api *a = api();
    if (!a)
        throw ArchiveError::readFailed("无法加载 libb2.so.1，不能检查 RAR5 的 BLAKE2 校验值");
    return *a;
}

} // namespace

bool loadBlake2sp()
{
    return api() != nullptr;
}

Blake2sp::Blake2sp()
{
    required().init(&state_, 32);
}

void Blake2sp::update(const std::uint8_t *data, std::size_t size)
{
    required().update(&state_, data, size);
}

Digest Blake2sp::final()
{
    Digest d{};
    required().final(&state_, d.data(), d.size());
    return d;
}

} // namespace kestrum::detail::rar
