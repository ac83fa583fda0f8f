// Our own zip writer: members in plan order, every member's data cut into blocks that are
// deflated (or just checksummed) on all cores, assembled in order on the calling thread.

#include "write/WriteJob.h"

#include "write/BlockPipeline.h"
#include "common/Threads.h"
#include "WinZipAes.h"
#include "ZipRecords.h"
#include "gzip/DeflateBlock.h"
#include "write/OutputFile.h"
#include "write/ReadAhead.h"
#include "write/Sources.h"

#include <sys/stat.h>
#include <zlib.h>

namespace kestrum::detail {

namespace {

// A member this large gets a Zip64 field in its local header before its sizes are known
// (deflate may grow incompressible data a little; the margin covers that and AES's bytes).
constexpr std::uint64_t kZip64Reserve = 0xF0000000ULL;

struct BlockResult {
    std::size_t member = 0;
    bool first = false;
    bool last = false;
    std::shared_ptr<Bytes> data;
    std::uint32_t crc = 0;
    std::uint64_t inputSize = 0;
    // Made (PBKDF2 and all) on a worker with an encrypted member's first block.
    std::unique_ptr<WinZipAesEncryptor> encryptor;
};

// Writes the blocks in order: the local header at a member's first block, its sizes patched
// in at its last. Encryption happens here, since AES-CTR's counter runs through the member.
class Assembler {
public:
    Assembler(OutputFile &out, std::vector<zip::Member> &members) : out_(out), members_(members) {}

    void take(BlockResult &&block)
    {
        zip::Member &m = members_[block.member];
        if (block.first) {
            m.localOffset = out_.position();
            out_.write(zip::localHeader(m));
            crc_ = 0;
            size_ = 0;
            compressed_ = 0;
            encryptor_ = std::move(block.encryptor);
            if (encryptor_) {
                out_.write(encryptor_->header());
                compressed_ += WinZipAesEncryptor::kHeaderSize;
            }
        }
        if (encryptor_)
            encryptor_->encrypt(block.data->data(), block.data->size());
        out_.write(*block.data);
        compressed_ += block.data->size();
        size_ += block.inputSize;
        crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.inputSize)));
        if (!block.last)
            return;
        if (encryptor_) {
            out_.write(encryptor_->finish());
            compressed_ += WinZipAesEncryptor::kTrailerSize;
            encryptor_.reset();
        }
        m.crc = crc_;
        m.size = size_;
        m.compressedSize = compressed_;
        // Only a file that grew past 4 GiB while being packed can get here.
        if (!m.zip64Local && (m.size >= zip::kMax32 || m.compressedSize >= zip::kMax32))
            throw ArchiveError::writeFailed(m.name);
        for (const auto &patch : zip::sizePatches(m))
            out_.patch(m.localOffset + patch.offset, patch.bytes);
    }

private:
    OutputFile &out_;
    std::vector<zip::Member> &members_;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t compressed_ = 0;
    std::unique_ptr<WinZipAesEncryptor> encryptor_;
};

SharedBytes readBlock(SourceFile &file, BufferPool &pool)
{
    auto block = pool.take(kDeflateBlockSize);
    block->resize(kDeflateBlockSize);
    block->resize(file.read(block->data(), block->size()));
    return block;
}

// One block to deflate (or store) for a member.
struct BlockTask {
    std::size_t member = 0;
    SharedBytes previous;
    SharedBytes data;
    bool first = false;
    bool last = false;
    bool deflate = false;
    bool encrypt = false;
};
using Batch = std::vector<BlockResult>;

// Tiny members go to the workers many to a task: one hand-over per member would cost more
// than deflating it.
constexpr std::size_t kBatchBytes = kDeflateBlockSize;
constexpr std::size_t kBatchMembers = 256;
static_assert(kReadWhole <= std::int64_t(kDeflateBlockSize), "a file read whole is one block");

} // namespace

void writeZip(const WriteJob &job)
{
    const int level = clampedLevel(job.options);
    const std::string *password =
        job.options.password && !job.options.password->empty() ? &*job.options.password : nullptr;
    OutputFile out(job.fd);
    BufferPool buffers;
    std::vector<zip::Member> members;
    members.reserve(job.items.size());
    Assembler assembler(out, members);
    const unsigned threads = workerThreads(4 * kDeflateBlockSize + (1 << 20));
    OrderedPipeline<Batch> pipeline(threads, [&](Batch &&batch) {
        for (BlockResult &block : batch)
            assembler.take(std::move(block));
    });

    const auto run = [level, password, &buffers](const BlockTask &t) {
        BlockResult r;
        if (t.deflate) {
            DeflatedBlock d = deflateBlock(level, t.previous, t.data, t.last, buffers);
            r.data = std::move(d.data);
            r.crc = d.crc;
        } else {
            r.data = buffers.take(t.data->size());
            r.data->assign(t.data->begin(), t.data->end());
            r.crc = static_cast<std::uint32_t>(crc32_z(0, t.data->data(), t.data->size()));
        }
        r.member = t.member;
        r.first = t.first;
        r.last = t.last;
        r.inputSize = t.data->size();
        if (t.first && t.encrypt)
            r.encryptor = std::make_unique<WinZipAesEncryptor>(*password);
        return r;
    };
    std::vector<BlockTask> pending;
    std::size_t pendingBytes = 0;
    const auto flush = [&] {
        if (pending.empty())
            return;
        pipeline.push([tasks = std::move(pending), &run] {
            Batch batch;
            batch.reserve(tasks.size());
            for (const BlockTask &t : tasks)
                batch.push_back(run(t));
            return batch;
        });
        pending = {};
        pendingBytes = 0;
    };
    const auto queue = [&](BlockTask t) {
        // A key derivation (PBKDF2) weighs as much as a full block.
        pendingBytes += t.encrypt && t.first ? kBatchBytes : t.data->size();
        pending.push_back(std::move(t));
        if (pendingBytes >= kBatchBytes || pending.size() >= kBatchMembers)
            flush();
    };

    ReadAhead ahead(job.items, job.attributes, ReadAhead::readersFor(threads));
    for (const auto &item : job.items) {
        const PreparedItem prepared = ahead.next();
        const SourceAttributes &attributes = prepared.attributes;
        zip::Member m;
        m.name = item.isDirectory ? item.archivePath + "/" : item.archivePath;
        m.mtime = attributes.mtime;
        m.isDirectory = item.isDirectory;
        m.mode = item.isDirectory  ? S_IFDIR | 0755
                 : item.isSymlink ? S_IFLNK | 0777
                                  : S_IFREG | static_cast<std::uint32_t>(attributes.perm);
        // Link targets stay readable like names: libarchive reads a link's target with its
        // header and cannot decrypt it there, so an encrypted link would stop every extraction.
        m.encrypted = password && !item.isDirectory && !item.isSymlink;
        const bool deflate = level > 0 && !item.isDirectory && !item.isSymlink && attributes.size > 0;
        m.method = deflate ? zip::kDeflated : zip::kStored;
        m.zip64Local = !item.isDirectory && static_cast<std::uint64_t>(attributes.size) >= kZip64Reserve;
        const std::size_t index = members.size();
        const bool encrypt = m.encrypted;
        members.push_back(std::move(m));

        if (item.isDirectory || item.isSymlink || attributes.size == 0) {
            // A link's data is its target, as Info-ZIP stores it; an empty file is never opened.
            queue({index, nullptr, std::make_shared<const Bytes>(attributes.linkTarget.begin(), attributes.linkTarget.end()),
                   true, true, false, encrypt});
            if (!item.isDirectory)
                job.progress.fileDone(item.archivePath);
            continue;
        }
        if (prepared.contents) {
            queue({index, nullptr, prepared.contents, true, true, deflate, encrypt});
            job.progress.addBytes(static_cast<std::int64_t>(prepared.contents->size()), item.archivePath);
            job.progress.fileDone(item.archivePath);
            continue;
        }
        SourceFile file(item);
        SharedBytes previous;
        SharedBytes current = readBlock(file, buffers);
        for (bool first = true;; first = false) {
            // One block ahead, so the last block is known as such when it is queued.
            SharedBytes next = current->size() == kDeflateBlockSize ? readBlock(file, buffers) : std::make_shared<const Bytes>();
            const bool last = next->empty();
            queue({index, previous, current, first, last, deflate, encrypt});
            job.progress.addBytes(static_cast<std::int64_t>(current->size()), item.archivePath);
            if (last)
                break;
            previous = std::move(current);
            current = std::move(next);
        }
        file.finish(attributes.size);
        job.progress.fileDone(item.archivePath);
    }
    flush();
    pipeline.finish();
    const std::uint64_t directoryOffset = out.position();
    zip::Bytes directory;
    for (const auto &m : members) {
        zip::appendCentralHeader(directory, m);
        if (directory.size() >= (1 << 20)) {
            out.write(directory);
            directory.clear();
        }
    }
    out.write(directory);
    const std::uint64_t directorySize = out.position() - directoryOffset;
    out.write(zip::endRecords(members.size(), directoryOffset, directorySize));
    out.flush();
}

} // namespace kestrum::detail
