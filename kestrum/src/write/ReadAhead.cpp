#include "ReadAhead.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail {

// Opens files relative to their folder, kept open while consecutive items share it (the plan
// lists a folder's files together), so the kernel resolves one name per file.
class ReadAhead::Reader {
public:
    ~Reader() { closeFolder(); }

    std::shared_ptr<const std::vector<unsigned char>> readWhole(const ArchiveWriter::PlannedItem &item, std::int64_t size)
    {
        auto contents = std::make_shared<std::vector<unsigned char>>();
        if (size == 0)
            return contents;
        // Planned paths never end in "/": the name is what follows the last one.
        const std::string &path = item.source.native();
        const std::size_t slash = path.rfind('/');
        const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash == 0 ? 1 : slash);
        if (parent != folderPath_) {
            closeFolder();
            folderPath_ = parent;
            if (!parent.empty())
                folder_ = ::open(folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        // A folder that would not open is left to the full path, which then fails (or not) itself.
        const int fd = folder_ >= 0 ? openSource(folder_, path.c_str() + slash + 1, kFlags) : openSource(AT_FDCWD, path.c_str(), kFlags);
        if (fd < 0)
            throw ArchiveError::cannotOpen(item.source.filename().string());
        // One byte more than planned, so a file that grew shows without a second call.
        contents->resize(std::size_t(size) + 1);
        std::size_t filled = 0;
        int error = 0;
        while (filled < contents->size()) {
            const std::size_t asked = contents->size() - filled;
            const ssize_t n = ::read(fd, contents->data() + filled, asked);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            if (n <= 0)
                break;
            filled += std::size_t(n);
            // A regular file reads short only at its end: no second call to hear 0.
            if (std::size_t(n) < asked)
                break;
        }
        ::close(fd);
        // EISDIR, or EAGAIN from a FIFO: something else took the file's place.
        if (error != 0 && error != EISDIR && error != EAGAIN)
            throw ArchiveError::cannotOpen(std::filesystem::path(item.archivePath).filename().string());
        if (error != 0 || filled != std::size_t(size))
            throw ArchiveError::sourceChanged(item.archivePath);
        contents->pop_back();
        return contents;
    }

private:
    // Non-blocking: a FIFO put where the plan saw a file must not hang the creation.
    static constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

    void closeFolder()
    {
        if (folder_ >= 0)
            ::close(folder_);
        folder_ = -1;
    }

    std::string folderPath_;
    int folder_ = -1;
};

ReadAhead::ReadAhead(const std::vector<ArchiveWriter::PlannedItem> &items, const std::vector<SourceAttributes> *attributes,
                     unsigned readers)
    : items_(items), attributes_(attributes)
{
    if (readers == 0 || items_.size() <= 1) {
        inlineReader_ = std::make_unique<Reader>();
        return;
    }
    ring_.resize(kAheadItems);
    try {
        for (unsigned i = 0; i < readers; ++i)
            threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    readersWake_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
}

unsigned ReadAhead::readersFor(unsigned threads)
{
    return threads <= 1 ? 0 : std::clamp(threads / 4, 1u, 4u);
}

ReadAhead::Slot ReadAhead::prepare(std::size_t index, Reader &reader) const
{
    const ArchiveWriter::PlannedItem &item = items_[index];
    Slot slot;
    try {
        slot.item.attributes = attributes_ ? (*attributes_)[index] : attributesOf(item);
        const SourceAttributes &a = slot.item.attributes;
        if (!item.isDirectory && !item.isSymlink && a.size <= kReadWhole && (a.mode == 0 || S_ISREG(a.mode)))
            slot.item.contents = reader.readWhole(item, a.size);
    } catch (...) {
        slot.error = std::current_exception();
    }
    slot.bytes = slot.item.contents ? slot.item.contents->size() : 0;
    slot.ready = true;
    return slot;
}

// The item the encoder wants is ready, and so is a handful after it (or the end).
bool ReadAhead::encoderMayGo() const
{
    if (!ring_[taken_ % kAheadItems].ready)
        return false;
    const std::size_t last = std::min(taken_ + kWakeItems, items_.size()) - 1;
    return ring_[last % kAheadItems].ready || heldBytes_ >= kWakeBytes;
}

// Once full, readers go on only when half has been taken, not after every item.
bool ReadAhead::readersMayGo() const
{
    return claimed_ - taken_ <= kAheadItems / 2 && heldBytes_ <= kAheadBytes / 2;
}

void ReadAhead::run()
{
    Reader reader;
    std::vector<Slot> done;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!stopping_ && claimed_ < items_.size() && (claimed_ - taken_ + kClaim > kAheadItems || heldBytes_ > kAheadBytes)) {
            ++readersWaiting_;
            readersWake_.wait(lock, [&] { return stopping_ || readersMayGo(); });
            --readersWaiting_;
        }
        if (stopping_ || claimed_ >= items_.size())
            return;
        const std::size_t first = claimed_;
        const std::size_t count = std::min(kClaim, items_.size() - first);
        claimed_ += count;
        lock.unlock();
        done.clear();
        for (std::size_t i = first; i < first + count; ++i)
            done.push_back(prepare(i, reader));
        lock.lock();
        for (std::size_t k = 0; k < count; ++k) {
            heldBytes_ += done[k].bytes;
            ring_[(first + k) % kAheadItems] = std::move(done[k]);
        }
        if (encoderWaiting_ && encoderMayGo())
            encoderWake_.notify_one();
    }
}

PreparedItem ReadAhead::next()
{
    Slot slot;
    if (inlineReader_) {
        slot = prepare(taken_++, *inlineReader_);
    } else {
        std::unique_lock lock(mutex_);
        if (!ring_[taken_ % kAheadItems].ready) {
            encoderWaiting_ = true;
            encoderWake_.wait(lock, [&] { return encoderMayGo(); });
            encoderWaiting_ = false;
        }
        Slot &held = ring_[taken_ % kAheadItems];
        slot = std::move(held);
        held = Slot();
        heldBytes_ -= slot.bytes;
        ++taken_;
        const bool wake = readersWaiting_ > 0 && readersMayGo();
        lock.unlock();
        if (wake)
            readersWake_.notify_all();
    }
    if (slot.error)
        std::rethrow_exception(slot.error);
    return std::move(slot.item);
}

} // namespace kestrum::detail
