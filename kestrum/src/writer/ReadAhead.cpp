#include "ReadAhead.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <fcntl.h>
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
        const std::string parent = item.source.parent_path().native();
        if (parent != folderPath_) {
            closeFolder();
            folderPath_ = parent;
            if (!parent.empty())
                folder_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        // A folder that would not open is left to the full path, which then fails (or not) itself.
        const int fd = folder_ >= 0 ? openSource(folder_, item.source.filename().c_str(), kFlags)
                                    : openSource(AT_FDCWD, item.source.c_str(), kFlags);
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
                     bool threaded)
    : items_(items), attributes_(attributes)
{
    if (threaded && items_.size() > 1)
        thread_ = std::thread([this] { run(); });
    else
        inlineReader_ = std::make_unique<Reader>();
}

ReadAhead::~ReadAhead()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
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
    return slot;
}

bool ReadAhead::lowWater() const
{
    return ready_.size() <= kAheadItems / 2 && readyBytes_ <= kAheadBytes / 2;
}

void ReadAhead::run()
{
    Reader reader;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Slot slot = prepare(i, reader);
        const std::size_t bytes = slot.item.contents ? slot.item.contents->size() : 0;
        std::unique_lock lock(mutex_);
        if (!ready_.empty() && (ready_.size() >= kAheadItems || readyBytes_ + bytes > kAheadBytes)) {
            // Full: wait until half has gone, not for every item taken.
            producerWaiting_ = true;
            changed_.wait(lock, [&] { return stopping_ || ready_.empty() || lowWater(); });
            producerWaiting_ = false;
        }
        if (stopping_)
            return;
        ready_.push_back(std::move(slot));
        readyBytes_ += bytes;
        produced_ = i + 1;
        // A waiting encoder is woken for a handful of items at a time, or the last.
        const bool wake = consumerWaiting_
                          && (ready_.size() >= kWakeItems || readyBytes_ >= kWakeBytes || produced_ == items_.size());
        lock.unlock();
        if (wake)
            changed_.notify_all();
    }
}

PreparedItem ReadAhead::next()
{
    const std::size_t index = taken_++;
    Slot slot;
    if (!thread_.joinable()) {
        slot = prepare(index, *inlineReader_);
    } else {
        std::unique_lock lock(mutex_);
        if (ready_.empty()) {
            consumerWaiting_ = true;
            changed_.wait(lock, [&] {
                return ready_.size() >= kWakeItems || readyBytes_ >= kWakeBytes || (!ready_.empty() && produced_ == items_.size());
            });
            consumerWaiting_ = false;
        }
        slot = std::move(ready_.front());
        ready_.pop_front();
        readyBytes_ -= slot.item.contents ? slot.item.contents->size() : 0;
        const bool wake = producerWaiting_ && (ready_.empty() || lowWater());
        lock.unlock();
        if (wake)
            changed_.notify_all();
    }
    if (slot.error)
        std::rethrow_exception(slot.error);
    return std::move(slot.item);
}

} // namespace kestrum::detail
