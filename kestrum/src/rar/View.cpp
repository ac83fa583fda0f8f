// The tar stream served to libarchive through its read and skip callbacks.
#include "View.h"

#include "Headers.h"
#include "MemberData.h"
#include "Prefetch.h"
#include "TarHeaders.h"

#include "common/Threads.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrum::detail {

using namespace rar;

class RarSource {
public:
    RarSource(const std::filesystem::path &path, std::string password, std::function<bool()> stop, bool decodeAhead)
        : keys_(std::move(password)), stop_(std::move(stop)), archive_(readArchive(path, keys_, [this] { return askStop(); })),
          data_(archive_, keys_, [this] { return askStop(); })
    {
        for (const Member &m : archive_.members)
            if (!m.sizeKnown)
                throw ArchiveError::readFailed("RAR 成员大小未知");
        if (const unsigned threads = workerThreads(); decodeAhead && threads > 1)
            // Workers only look at the flag: the caller's hook is asked on the reading thread.
            prefetch_ = std::make_unique<Prefetch>(archive_, keys_, [this] { return stopped_.load(); }, std::min(threads - 1, kAheadThreads),
                                                   kAheadBudget);
    }

    const Archive &model() const { return archive_; }
    bool passwordConfirmed() const { return keys_.confirmed(); }
    bool stopped() const { return stopped_; }

    la_ssize_t read(archive *a, const void **out)
    {
        try {
            return serve(out);
        } catch (const ArchiveError &e) {
            fail(a, e);
            return -1;
        }
    }

    la_int64_t skip(archive *a, la_int64_t request)
    {
        try {
            std::uint64_t left = std::uint64_t(request);
            while (left > 0 && phase_ != Phase::end) {
                const std::uint64_t room = phaseLength() - offset_;
                if (room == 0) {
                    advance();
                    continue;
                }
                const std::uint64_t n = std::min(left, room);
                offset_ += n;
                left -= n;
            }
            return request - la_int64_t(left);
        } catch (const ArchiveError &e) {
            fail(a, e);
            return -1;
        }
    }

    long long position() const
    {
        if (member_ >= archive_.members.size() || archive_.members[member_].pieces.empty())
            return (long long)total_;
        const Piece &p = archive_.members[member_].pieces.front();
        long long before = 0;
        for (std::size_t v = 0; v < p.volume; ++v)
            before += (long long)volumeSize(archive_, v);
        return before + (long long)p.offset;
    }

    void countTotal()
    {
        for (std::size_t v = 0; v < archive_.files.size(); ++v)
            total_ += volumeSize(archive_, v);
    }

private:
    enum class Phase { header, data, pad, trailer, end };

    bool askStop()
    {
        if (stop_ && stop_())
            stopped_ = true;
        return stopped_;
    }

    void fail(archive *a, const ArchiveError &e)
    {
        if (e.kind() == ArchiveError::Kind::cancelled)
            stopped_ = true;
        if (e.kind() == ArchiveError::Kind::needsPassword)
            archive_set_error(a, EINVAL, "%s", "password needed or wrong");
        else
            archive_set_error(a, EINVAL, "%s", e.detail().empty() ? e.what() : e.detail().c_str());
    }

    std::uint64_t phaseLength()
    {
        switch (phase_) {
        case Phase::header: build(); return records_.size();
        case Phase::data: build(); return dataSize_;
        case Phase::pad: return (512 - dataSize_ % 512) % 512;
        case Phase::trailer: return 1024;
        case Phase::end: return 0;
        }
        return 0;
    }

    void advance()
    {
        offset_ = 0;
        switch (phase_) {
        case Phase::header: phase_ = Phase::data; break;
        case Phase::data: phase_ = Phase::pad; break;
        case Phase::pad:
            ++member_;
            built_ = false;
            dataStarted_ = false;
            copy_.reset();
            ahead_.clear();
            ahead_.shrink_to_fit();
            fromAhead_ = false;
            if (prefetch_)
                prefetch_->passed(member_);
            phase_ = member_ < archive_.members.size() ? Phase::header : Phase::trailer;
            break;
        case Phase::trailer: phase_ = Phase::end; break;
        case Phase::end: break;
        }
    }

    void build()
    {
        if (built_)
            return;
        if (member_ >= archive_.members.size()) {
            phase_ = Phase::trailer;
            return;
        }
        const Member &m = archive_.members[member_];
        TarType type = TarType::file;
        std::string target = m.target;
        bool targetUnicode = m.nameUnicode;
        dataSize_ = 0;
        copyOf_.reset();
        if (m.isDirectory) {
            type = TarType::directory;
        } else if (m.link == Member::Link::symlink) {
            type = TarType::symlink;
            // RAR 4 (and RAR5 from Unix writers of old) keep a symlink's target as its data.
            if (target.empty() && m.packedSize() > 0) {
                data_.start(member_);
                target = data_.readRest(4096, "RAR 链接目标过长");
            }
        } else if (m.link == Member::Link::hardlink) {
            type = TarType::hardlink;
        } else if (m.link == Member::Link::fileCopy) {
            copyOf_ = findTarget(m);
            dataSize_ = m.size;
        } else {
            dataSize_ = m.size;
        }
        records_ = tarRecords(m, type, dataSize_, target, targetUnicode);
        built_ = true;
    }

    std::size_t findTarget(const Member &m) const
    {
        for (std::size_t i = 0; i < member_; ++i) {
            const Member &c = archive_.members[i];
            if (c.name == m.target && c.link == Member::Link::none && !c.isDirectory)
                return i;
        }
        throw ArchiveError::readFailed(m.name + "：引用的文件 " + m.target + " 不在压缩包里");
    }

    // Reads member data into buffer_ from `offset_`, decoding up to it when a skip went part way.
    std::size_t fill()
    {
        MemberData *source = &data_;
        if (!dataStarted_) {
            if (copyOf_) {
                // A file stored once and referenced again: its bytes come from the original,
                // decoded apart so the run being read is not disturbed.
                copy_ = std::make_unique<MemberData>(archive_, keys_, [this] { return askStop(); });
                try {
                    copy_->start(*copyOf_);
                } catch (const ArchiveError &e) {
                    if (e.kind() != ArchiveError::Kind::readFailed)
                        throw;
                    throw ArchiveError::readFailed(archive_.members[member_].name + "：引用的文件 "
                                                   + archive_.members[*copyOf_].name + " 读不出来：" + e.detail());
                }
            } else if (prefetch_ && prefetch_->covers(member_)) {
                ahead_ = prefetch_->take(member_, [this] { return askStop(); });
                fromAhead_ = true;
            } else {
                data_.start(member_);
            }
            dataStarted_ = true;
            produced_ = 0;
        }
        if (fromAhead_) {
            // Decoded and checked on a worker: served from where the reader stands.
            if (offset_ >= ahead_.size())
                throw ArchiveError::readFailed("RAR 数据比头部说的短");
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kBuffer, ahead_.size() - offset_));
            buffer_.assign(ahead_.begin() + std::ptrdiff_t(offset_), ahead_.begin() + std::ptrdiff_t(offset_ + n));
            produced_ = offset_ + n;
            return n;
        }
        if (copy_)
            source = copy_.get();
        // Grown as members need it: a few-KB member does not zero a whole 1 MiB buffer.
        if (const std::size_t room = std::size_t(std::min<std::uint64_t>(kBuffer, dataSize_)); buffer_.size() < room)
            buffer_.resize(room);
        for (;;) {
            const std::uint64_t want = std::min<std::uint64_t>(buffer_.size(), dataSize_ - produced_);
            std::size_t n = 0;
            try {
                n = source->read(buffer_.data(), std::size_t(want));
            } catch (const ArchiveError &e) {
                if (!copy_ || e.kind() != ArchiveError::Kind::readFailed)
                    throw;
                throw ArchiveError::readFailed(archive_.members[member_].name + "：引用的文件 "
                                               + archive_.members[*copyOf_].name + " 读不出来：" + e.detail());
            }
            if (n == 0)
                throw ArchiveError::readFailed("RAR 数据比头部说的短");
            const std::uint64_t at = produced_;
            produced_ += n;
            if (produced_ <= offset_)
                continue; // before where the reader stands: skipped data
            const std::size_t from = std::size_t(offset_ > at ? offset_ - at : 0);
            if (from)
                std::memmove(buffer_.data(), buffer_.data() + from, n - from);
            return n - from;
        }
    }

    la_ssize_t serve(const void **out)
    {
        static const std::uint8_t zeros[1024] = {};
        for (;;) {
            if (phase_ == Phase::end)
                return 0;
            const std::uint64_t length = phaseLength();
            if (offset_ == length) {
                advance();
                continue;
            }
            switch (phase_) {
            case Phase::header: {
                const std::uint64_t n = length - offset_;
                *out = records_.data() + offset_;
                offset_ = length;
                return la_ssize_t(n);
            }
            case Phase::data: {
                const std::size_t n = fill();
                *out = buffer_.data();
                offset_ += n;
                return la_ssize_t(n);
            }
            case Phase::pad:
            case Phase::trailer: {
                const std::uint64_t n = length - offset_;
                *out = zeros;
                offset_ = length;
                return la_ssize_t(n);
            }
            case Phase::end: return 0;
            }
        }
    }

    static constexpr std::size_t kBuffer = 1 << 20;
    // Decoded bytes held ahead of the reader: memory stays the dictionary plus a little.
    static constexpr std::uint64_t kAheadBudget = 64u << 20;
    // Each decoder ahead runs threads of its own for big blocks: a few suffice.
    static constexpr unsigned kAheadThreads = 4;

    Keys keys_;
    std::function<bool()> stop_;
    std::atomic<bool> stopped_ = false;
    Archive archive_;
    MemberData data_;
    std::unique_ptr<MemberData> copy_;
    std::optional<std::size_t> copyOf_;

    std::size_t member_ = 0;
    Phase phase_ = Phase::header;
    std::uint64_t offset_ = 0;
    bool built_ = false;
    std::string records_;
    std::uint64_t dataSize_ = 0;
    bool dataStarted_ = false;
    std::uint64_t produced_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> ahead_;
    bool fromAhead_ = false;
    // Last: its workers read the archive, the keys and the stop hook above.
    std::unique_ptr<Prefetch> prefetch_;
};

void RarSourceDelete::operator()(RarSource *source) const noexcept
{
    delete source;
}

namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<const archive *, const RarSource *> sources;
};
Registry &registry()
{
    static Registry instance;
    return instance;
}

la_ssize_t readCallback(archive *a, void *data, const void **buffer)
{
    return static_cast<RarSource *>(data)->read(a, buffer);
}
la_int64_t skipCallback(archive *a, void *data, la_int64_t request)
{
    return static_cast<RarSource *>(data)->skip(a, request);
}
int closeCallback(archive *a, void *)
{
    const std::lock_guard lock(registry().mutex);
    registry().sources.erase(a);
    return ARCHIVE_OK;
}
} // namespace

bool looksLikeRar(const std::filesystem::path &path)
{
    return signatureGeneration(path) != 0;
}

RarSourcePtr makeRarSource(const std::filesystem::path &anyVolume, const std::string &password, std::function<bool()> stopRequested,
                           bool decodeAhead)
{
    RarSourcePtr source(new RarSource(anyVolume, password, std::move(stopRequested), decodeAhead));
    source->countTotal();
    return source;
}

RarEncryption encryptionOf(const RarSource &source)
{
    RarEncryption result;
    result.headers = source.model().headerEncrypted;
    for (const Member &m : source.model().members)
        result.anyData = result.anyData || m.encrypted;
    return result;
}

bool decodesEverything(const RarSource &source)
{
    for (const Member &m : source.model().members)
        if (m.method && !m.isDirectory && !hasUnpacker(*m.method))
            return false;
    return true;
}

bool memberEncrypted(const RarSource &source, std::size_t index)
{
    const auto &members = source.model().members;
    return index < members.size() && (members[index].encrypted || source.model().headerEncrypted);
}

bool passwordConfirmed(const RarSource &source)
{
    return source.passwordConfirmed();
}

bool stopRequested(const RarSource &source)
{
    return source.stopped();
}

const char *formatNameOf(const RarSource &source)
{
    return source.model().generation == 5 ? "RAR5" : "RAR";
}

void openRarSource(archive *handle, RarSource &source)
{
    {
        const std::lock_guard lock(registry().mutex);
        registry().sources[handle] = &source;
    }
    archive_read_set_callback_data(handle, &source);
    archive_read_set_read_callback(handle, readCallback);
    archive_read_set_skip_callback(handle, skipCallback);
    archive_read_set_close_callback(handle, closeCallback);
}

std::optional<long long> rarSourcePosition(archive *handle)
{
    const std::lock_guard lock(registry().mutex);
    if (const auto found = registry().sources.find(handle); found != registry().sources.end())
        return found->second->position();
    return std::nullopt;
}

std::optional<RarComment> rarComment(const std::filesystem::path &anyVolume, const std::string &password)
{
    try {
        Keys keys(password);
        const Archive archive = readArchive(anyVolume, keys);
        std::optional<std::string> text = readComment(archive, keys);
        if (!text)
            return std::nullopt;
        return RarComment{std::move(*text), archive.generation == 5};
    } catch (const ArchiveError &) {
        return std::nullopt;
    }
}

} // namespace kestrum::detail
