/*
 * Keeps a worker's current member name and open file keys in a shared mapping, where another
 * process can read them even after the worker dies. Until attachSharedState succeeds, the note
 * calls return without writing. noteOpenFile claims a slot and returns its index, which
 * noteClosedFile takes to free it. SharedStateView copies names out through its own base pointer,
 * and a length of zero tells it there is nothing to read.
 */
#include "SharedState.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace kestrum::detail::worker {

namespace {

constexpr std::size_t kPathBytes = 2040;
constexpr std::size_t kSlots = 7;

struct Slot {
    // 0: free; the length is stored after the bytes, so a reader never sees half a name.
    std::atomic<std::uint32_t> length;
    std::atomic<bool> taken;
    char path[kPathBytes];
};

struct Page {
    Slot member;
    Slot files[kSlots];
};

// These atomics work across two processes, and a lock hidden inside one would exist in just one of
// them.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

Page *page = nullptr;
WriteHook writeHook = nullptr;

// A name too long to keep whole is kept as nothing: half a name would remove another file.
void store(Slot &slot, std::string_view text)
{
    const std::size_t n = text.size() <= kPathBytes ? text.size() : 0;
    slot.length.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(slot.path, text.data(), n);
    slot.length.store(std::uint32_t(n), std::memory_order_release);
}

std::string load(const Slot &slot)
{
    // The length was written by the other process, so it is capped at 2040 before it sizes a copy
    // out of path.
    const std::uint32_t n = std::min<std::uint32_t>(slot.length.load(std::memory_order_acquire), kPathBytes);
    return std::string(slot.path, n);
}

} // namespace

std::size_t sharedStateSize()
{
    // Rounds up to a multiple of 4096: 8 slots of 2048 bytes make 16384, which stays as it is.
    return (sizeof(Page) + 4095) & ~std::size_t(4095);
}

bool attachSharedState(int fd)
{
    void *base = ::mmap(nullptr, sharedStateSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return false;
    page = static_cast<Page *>(base);
    return true;
}

void noteMember(std::string_view path)
{
    if (page)
        store(page->member, path);
}

int noteOpenFile(std::string_view key)
{
    if (!page)
        return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        // The exchange succeeds for one thread per slot, so two files opened at once get different
        // tokens.
        if (page->files[i].taken.compare_exchange_strong(expected, true)) {
            if (key.size() > kPathBytes) {
                page->files[i].taken.store(false);
                return -1;
            }
            store(page->files[i], key);
            return int(i);
        }
    }
    return -1; // more files open than slots: the parent will not know of this one
}

void noteClosedFile(int token)
{
    if (!page || token < 0)
        return;
    // The length goes to zero before the slot is freed; in the other order a thread could claim
    // the slot and have its new name wiped.
    page->files[token].length.store(0, std::memory_order_release);
    page->files[token].taken.store(false, std::memory_order_release);
}

void setWriteHook(WriteHook hook)
{
    writeHook = hook;
}

void afterWrite(const std::string &memberPath)
{
    if (writeHook)
        writeHook(memberPath);
}

std::string SharedStateView::member() const
{
    return load(static_cast<const Page *>(base_)->member);
}

std::vector<std::string> SharedStateView::openFiles() const
{
    std::vector<std::string> files;
    for (const Slot &slot : static_cast<const Page *>(base_)->files)
        if (std::string key = load(slot); !key.empty())
            files.push_back(std::move(key));
    return files;
}

} // namespace kestrum::detail::worker
