/*
 * Turns the packed pieces of one member into checked plain bytes. MemberData::start works out what
 * a solid run needs decoded first, and State::open then sets up a PackedStream and, for a member
 * with a method, an unpacker that pulls from it through a callback. State::read takes bytes from
 * the unpacker or straight from the stream, feeds them to the running checksums, and compares
 * these before it returns the block that ends the member. The unpacker outlives single members
 * because its window carries a solid run from one to the next.
 */
#include "MemberData.h"

#include "Blake2sp.h"
#include "Headers.h"
#include "LegacyCrypto.h"

#include <kestrum/ArchiveError.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

namespace kestrum::detail::rar {

namespace {

// The decrypted packed bytes of one member, piece after piece.
class PackedStream {
public:
    PackedStream(const Archive &archive, const Member &member, Keys &keys, const std::function<bool()> &stop)
        : archive_(archive), member_(member), keys_(keys), stop_(stop)
    {
    }
    ~PackedStream()
    {
        // A plain memset just before the vector frees its memory could be dropped as a dead store;
        // explicit_bzero may not be.
        if (!buffer_.empty())
            explicit_bzero(buffer_.data(), buffer_.size());
    }

    // Fills the whole request unless the pieces run out, so a short count means the end of the
    // packed data.
    std::size_t read(std::uint8_t *into, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            if (at_ == buffer_.size() && !refill())
                break;
            const std::size_t n = std::min(size - done, buffer_.size() - at_);
            std::memcpy(into + done, buffer_.data() + at_, n);
            at_ += n;
            done += n;
        }
        return done;
    }

private:
    // Loads and decrypts the next block of the current piece. False means that a complete member
    // has no more data; a member cut off by a missing volume throws instead, so the two ends
    // cannot be confused.
    bool refill()
    {
        // A loop, since pieces of length 0 have to be stepped over too. Dropping the cipher makes
        // the next piece build one from its own encryption record.
        while (piece_ < member_.pieces.size() && inPiece_ == member_.pieces[piece_].length) {
            ++piece_;
            inPiece_ = 0;
            cipher_.reset();
        }
        if (piece_ == member_.pieces.size()) {
            if (!member_.complete)
                throw ArchiveError::readFailed("缺少后面的分卷");
            return false;
        }
        if (stop_ && stop_())
            throw ArchiveError::cancelled();
        const Piece &p = member_.pieces[piece_];
        if (p.encryption && !cipher_) {
            // Block ciphers (all but RAR 1.5's) pad the packed data to whole blocks.
            if (p.encryption->kind != Encryption::Kind::rar15 && p.length % 16 != 0)
                throw ArchiveError::readFailed("RAR 加密数据长度不对");
            cipher_ = makeCipher(*p.encryption);
        }
        // A 300000-byte piece comes as 262144 and then 37856 bytes. Both the piece and kBlock are
        // multiples of 16, so a block cipher gets whole blocks in each call.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(kBlock, p.length - inPiece_));
        buffer_.resize(n);
        readAt(archive_, p.volume, p.offset + inPiece_, buffer_.data(), n);
        if (cipher_)
            cipher_->decrypt(buffer_.data(), n);
        inPiece_ += n;
        at_ = 0;
        return true;
    }

    std::unique_ptr<Decryptor> makeCipher(const Encryption &e)
    {
        if (!keys_.hasPassword())
            throw ArchiveError::needsPassword();
        switch (e.kind) {
        case Encryption::Kind::rar5: {
            // The check value tells a wrong password before any data is decrypted.
            if (!keys_.fits(e.rar5, stop_))
                throw ArchiveError::needsPassword();
            // Asked for only after fits() has accepted the password, so a RAR5 member with a wrong
            // one ends in needsPassword and not in a checksum error.
            const Rar5Keys &k = keys_.rar5(e.rar5, stop_);
            return std::make_unique<CbcDecryptor>(k.aes, e.iv);
        }
        case Encryption::Kind::rar30: {
            const Rar30Key &k = keys_.rar30(e.salt30);
            return std::make_unique<CbcDecryptor>(k.aes, k.iv);
        }
        // No check value before RAR5: a wrong password shows as the member's CRC failing.
        case Encryption::Kind::rar20: return std::make_unique<Rar20Cipher>(keys_.rar20());
        case Encryption::Kind::rar15: return std::make_unique<Rar15Cipher>(rar15Key(keys_.password()));
        }
        // Reached only when kind holds a value that has no case above.
        throw ArchiveError::readFailed("不支持这种 RAR 加密");
    }

    static constexpr std::size_t kBlock = 256 << 10; // a multiple of the AES block

    const Archive &archive_;
    const Member &member_;
    Keys &keys_;
    // Refers to State::stop, which therefore has to live longer than this stream.
    const std::function<bool()> &stop_;
    std::size_t piece_ = 0;
    // Bytes of the current piece already loaded into buffer_, whether or not read() has handed
    // them out; at_ counts the latter.
    std::uint64_t inPiece_ = 0;
    std::unique_ptr<Decryptor> cipher_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
};

} // namespace

struct MemberData::State {
    const Archive &archive;
    Keys &keys;
    std::function<bool()> stop;

    // The member being read.
    const Member *member = nullptr;
    // Declared after stop, so it is destroyed first and its reference to stop stays valid.
    std::unique_ptr<PackedStream> packed;
    bool throughUnpacker = false;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    std::optional<Blake2sp> blake;
    // True before the first open(), so a read with no member started returns 0.
    bool finished = true;

    // The unpacker and the solid run it is in.
    std::unique_ptr<Unpacker> unpacker;
    Method unpackerMethod = Method::rar50;
    // The size the unpacker was made with, which may exceed what the current member asks for.
    std::uint64_t unpackerDictionary = 0;
    std::optional<std::size_t> unpackerAt; // the member it last started

    State(const Archive &a, Keys &k, std::function<bool()> s) : archive(a), keys(k), stop(std::move(s)) {}

    void open(const Member &m, std::optional<std::size_t> index, bool continues)
    {
        if (!finished && throughUnpacker)
            unpackerAt.reset(); // left midway: the window is no good for what follows
        // Kept by pointer, so the member must stay in place until its reading ends.
        member = &m;
        produced = 0;
        crc = std::uint32_t(::crc32(0, nullptr, 0));
        blake.reset();
        if (m.blake2sp)
            blake.emplace();
        finished = false;
        packed = std::make_unique<PackedStream>(archive, m, keys, stop);
        throughUnpacker = m.method.has_value();
        if (!throughUnpacker)
            return;
        // A member that continues a run keeps the unpacker whatever it asks for, as a new one
        // would have an empty window. Otherwise one made for 4 MiB also serves a 1 MiB member of
        // the same method, but is replaced for an 8 MiB one.
        if (!continues && (!unpacker || unpackerMethod != *m.method || unpackerDictionary < m.dictionary)) {
            unpacker.reset(); // its window goes before the next is had
            try {
                unpacker = makeUnpacker(*m.method, m.dictionary);
            } catch (const ArchiveError &e) {
                if (e.kind() != ArchiveError::Kind::unsupportedFormat)
                    throw;
                throw ArchiveError::readFailed("不支持这种 RAR 压缩方法（unsupported codec）");
            }
            unpackerMethod = *m.method;
            unpackerDictionary = m.dictionary;
        }
        PackedStream *source = packed.get();
        // The callback holds a bare pointer to the stream that packed owns. Each open() replaces
        // that stream, so the unpacker may not be read again before startMember gives it a new
        // callback.
        unpacker->startMember([source](std::uint8_t *into, std::size_t size) { return source->read(into, size); },
                              m.sizeKnown ? m.size : unknownSize, continues);
        // A detached member has no index. That clears unpackerAt, so no later solid member resumes
        // from a window the detached one has filled.
        unpackerAt = index;
    }

    // The size must not be 0: an empty result is taken for the end of the data.
    std::size_t read(std::uint8_t *into, std::size_t size)
    {
        if (finished)
            return 0;
        if (stop && stop())
            throw ArchiveError::cancelled();
        std::size_t n = 0;
        if (throughUnpacker) {
            n = unpacker->read(into, size);
        } else {
            const std::uint64_t left = member->size - produced;
            // Capped at the member's size so that cipher padding is not returned: a stored member
            // of 20 bytes may occupy 32 encrypted ones.
            n = packed->read(into, std::size_t(std::min<std::uint64_t>(size, left)));
            if (n == 0 && left > 0)
                throw ArchiveError::readFailed("RAR 数据不完整");
        }
        if (n > 0) {
            crc = std::uint32_t(::crc32(crc, into, uInt(n)));
            if (blake)
                blake->update(into, n);
            produced += n;
        }
        // Reaching a known size ends the member in the same call. A 1000-byte member read with
        // room for 4096 is checked and returned at once, and the next call gives 0.
        const bool atEnd = n == 0 || (member->sizeKnown && produced >= member->size);
        if (atEnd) {
            if (member->sizeKnown && produced != member->size)
                throw ArchiveError::readFailed("RAR 数据长度不对");
            check();
            finished = true;
        }
        return n;
    }

    // A member with neither checksum passes on its length alone.
    void check()
    {
        // RAR5 can store checksums keyed by the password. The computed value is then put through
        // the same keyed step, since the stored one cannot be turned back.
        const Encryption *mac = nullptr;
        for (const Piece &p : member->pieces)
            if (p.encryption && p.encryption->kind == Encryption::Kind::rar5 && p.encryption->macChecksums)
                mac = &*p.encryption;
        if (blake) {
            Digest d = blake->final();
            if (mac)
                d = macOfDigest(keys.rar5(mac->rar5, stop), d);
            if (d != *member->blake2sp)
                throw ArchiveError::readFailed("BLAKE2 校验失败");
        }
        if (member->crc) {
            std::uint32_t got = mac ? macOfCrc(keys.rar5(mac->rar5, stop), crc) : crc;
            // Only the low half is stored, so a computed 0x12345678 is compared as 0x5678.
            if (member->crcLow16)
                got &= 0xffff;
            if (got != *member->crc)
                throw ArchiveError::readFailed("CRC 校验失败");
        }
    }

    // Goes through read(), so a skipped member is checked as well and a damaged one throws here.
    void drain()
    {
        std::vector<std::uint8_t> sink(256 << 10);
        while (read(sink.data(), sink.size()) > 0) {
        }
    }
};

MemberData::MemberData(const Archive &archive, Keys &keys, std::function<bool()> stop)
    : state_(std::make_unique<State>(archive, keys, std::move(stop)))
{
}

MemberData::~MemberData() = default;

namespace {
// Whether the member takes part in a solid run: packed data that goes through an unpacker.
bool packs(const Member &m)
{
    // Stored, empty and directory entries leave the window alone, so start() steps over them
    // inside a run.
    return m.method && !m.isDirectory && m.packedSize() > 0;
}
} // namespace

// Say members 0 to 3 are packed and all but 0 are solid. On a fresh object start(3) walks back to
// 0, decodes 0, 1 and 2 into the sink and opens 3 as a continuation. If the unpacker had just
// finished 1, only 2 would be decoded first.
void MemberData::start(std::size_t index)
{
    State &s = *state_;
    const Member &m = s.archive.members.at(index);
    if (!packs(m) || !m.solid) {
        s.open(m, index, false);
        return;
    }
    // The window must hold the members of the run before this one: those not read yet are
    // decoded first, from where the unpacker stands or from the run's start.
    if (!s.finished && s.throughUnpacker && s.unpackerAt && *s.unpackerAt < index)
        s.drain();
    std::size_t from = index;
    bool resume = false;
    for (std::size_t j = index; j-- > 0;) {
        if (s.unpacker && s.unpackerAt && *s.unpackerAt == j && s.unpackerMethod == *m.method) {
            resume = true;
            break;
        }
        const Member &before = s.archive.members[j];
        // Each packed member found moves the start further back, until one that is not solid marks
        // the head of the run.
        if (packs(before)) {
            from = j;
            if (!before.solid)
                break;
        }
    }
    // Only the head of a run is opened with an empty window; after a resume even the first member
    // decoded continues the old one.
    bool first = !resume;
    for (std::size_t j = from; j < index; ++j) {
        const Member &skipped = s.archive.members[j];
        if (!packs(skipped))
            continue;
        s.open(skipped, j, !first);
        first = false;
        s.drain();
    }
    s.open(m, index, !first);
}

std::size_t MemberData::read(std::uint8_t *into, std::size_t size)
{
    return state_->read(into, size);
}

std::string MemberData::readRest(std::size_t limit, const char *tooLong)
{
    std::string out;
    std::uint8_t block[4096];
    while (std::size_t n = read(block, sizeof block)) {
        // Tested before the append, so the string never grows past the limit.
        if (out.size() + n > limit)
            throw ArchiveError::readFailed(tooLong);
        out.append(reinterpret_cast<const char *>(block), n);
    }
    return out;
}

std::string MemberData::readAll(std::size_t index, std::size_t limit)
{
    start(index);
    return readRest(limit);
}

std::string MemberData::readDetached(const Member &member, std::size_t limit)
{
    // Opened as not continuing, so a solid flag on the member has no effect here.
    state_->open(member, std::nullopt, false);
    return readRest(limit);
}

std::optional<std::string> readComment(const Archive &archive, Keys &keys)
{
    if (!archive.commentMember)
        return std::nullopt;
    // A MemberData of its own, so reading the comment does not disturb a solid run in progress
    // elsewhere. The text may take up to 1 MiB.
    MemberData data(archive, keys);
    return data.readDetached(*archive.commentMember, 1 << 20);
}

} // namespace kestrum::detail::rar
