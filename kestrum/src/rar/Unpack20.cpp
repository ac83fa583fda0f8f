#include "Unpack20.h"
#include "Window.h"

#include "Unpack29Bits.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kestrum::detail::rar {

namespace {

// RAR 2.x distances reach 1 MiB; the window is larger so a batch never overwrites unread bytes.
constexpr std::uint32_t windowSize = 0x400000;
constexpr std::uint32_t windowMask = windowSize - 1;
constexpr std::uint32_t batchSize = 0x100000;
constexpr unsigned mainCodes = 298, distCodes = 48, repCodes = 28, audioCodes = 257;

constexpr std::uint8_t lengthBase[28] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::uint8_t lengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr std::uint32_t distBase[distCodes] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192,
                                               256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152,
                                               65536, 98304, 131072, 196608, 262144, 327680, 393216, 458752, 524288, 589824, 655360, 720896, 786432, 851968, 917504, 983040};
constexpr std::uint8_t distBits[distCodes] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10,
                                              11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
constexpr std::uint8_t shortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::uint8_t shortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

[[noreturn]] void damaged(const char *what) { throw ArchiveError::readFailed(std::string("RAR 2.0 data: ") + what); }

struct AudioChannel {
    int k[5] = {};
    int d[4] = {};
    int lastDelta = 0;
    unsigned dif[11] = {};
    unsigned byteCount = 0;
    std::uint8_t lastChar = 0;
};

class Unpack20 final : public Unpacker {
public:
    Unpack20() : window_(static_cast<std::uint8_t *>(std::calloc(windowSize + 8, 1)))
    {
        if (!window_)
            throw ArchiveError::readFailed("RAR 2.0 data: no memory for the window");
    }

    void startMember(PackedReader packed, std::uint64_t unpackedSize, bool solid) override
    {
        in_.reset(std::move(packed));
        if (!solid || !started_)
            resetState();
        started_ = true;
        wrPos_ = unpPos_;
        // RAR 2.x members end by size alone.
        memberEnd_ = unpackedSize == unknownSize ? UINT64_MAX : unpPos_ + unpackedSize;
        sizeKnown_ = unpackedSize != unknownSize;
        finished_ = false;
        failure_ = nullptr;
        if (!tablesRead_ && !readTables())
            damaged("bad tables");
    }

    std::size_t read(std::uint8_t *into, std::size_t size) override
    {
        return readFromWindow({wrPos_, memberEnd_, unpPos_, sizeKnown_, finished_, failure_}, window_.get(), windowSize, into,
                              size, [this] {
                                  decode(std::min(wrPos_ + batchSize, memberEnd_));
                                  if (unpPos_ >= memberEnd_)
                                      readLastTables();
                              },
                              "RAR 2.0 data");
    }

private:
    void resetState()
    {
        unpPos_ = wrPos_ = 0;
        std::memset(oldDist_, 0, sizeof oldDist_);
        oldDistPtr_ = 0;
        lastDist_ = lastLength_ = 0;
        std::memset(oldTable_, 0, sizeof oldTable_);
        tablesRead_ = false;
        audio_ = false;
        channelDelta_ = 0;
        curChannel_ = 0;
        channels_ = 1;
        for (auto &c : audioState_)
            c = AudioChannel{};
    }

    void copyString(std::uint32_t length, std::uint32_t distance)
    {
        lastDist_ = oldDist_[oldDistPtr_++ & 3] = distance;
        lastLength_ = length;
        const std::uint32_t dst = std::uint32_t(unpPos_) & windowMask;
        const std::uint32_t src = (dst - distance) & windowMask;
        unpPos_ += length;
        std::uint8_t *w = window_.get();
        if (src + length <= windowSize && dst + length <= windowSize && distance >= length) {
            std::memcpy(w + dst, w + src, length);
            return;
        }
        for (std::uint32_t i = 0; i < length; ++i)
            w[(dst + i) & windowMask] = w[(src + i) & windowMask];
    }

    std::uint8_t decodeAudio(int delta)
    {
        AudioChannel &v = audioState_[curChannel_];
        ++v.byteCount;
        v.d[3] = v.d[2];
        v.d[2] = v.d[1];
        v.d[1] = v.lastDelta - v.d[0];
        v.d[0] = v.lastDelta;
        const int predicted = 8 * v.lastChar + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] + v.k[3] * v.d[3] + v.k[4] * channelDelta_;
        const std::uint8_t ch = std::uint8_t(((predicted >> 3) & 0xff) - delta);
        const int d = static_cast<std::int8_t>(std::uint8_t(delta)) * 8;
        v.dif[0] += unsigned(std::abs(d));
        for (int i = 0; i < 4; ++i) {
            v.dif[1 + 2 * i] += unsigned(std::abs(d - v.d[i]));
            v.dif[2 + 2 * i] += unsigned(std::abs(d + v.d[i]));
        }
        v.dif[9] += unsigned(std::abs(d - channelDelta_));
        v.dif[10] += unsigned(std::abs(d + channelDelta_));
        channelDelta_ = v.lastDelta = static_cast<std::int8_t>(std::uint8_t(ch - v.lastChar));
        v.lastChar = ch;
        if ((v.byteCount & 0x1f) == 0) {
            unsigned minDif = v.dif[0], minIndex = 0;
            v.dif[0] = 0;
            for (unsigned i = 1; i < 11; ++i) {
                if (v.dif[i] < minDif) {
                    minDif = v.dif[i];
                    minIndex = i;
                }
                v.dif[i] = 0;
            }
            if (minIndex != 0) {
                int &k = v.k[(minIndex - 1) / 2];
                if (minIndex & 1) {
                    if (k >= -16)
                        --k;
                } else if (k < 16) {
                    ++k;
                }
            }
        }
        return ch;
    }

    void decode(std::uint64_t target)
    {
        while (unpPos_ < target) {
            in_.ensure();
            if (in_.overrun() || (!sizeKnown_ && in_.exhausted())) {
                finished_ = true;
                return;
            }
            if (audio_) {
                const unsigned number = audioTables_[curChannel_].decode(in_);
                if (number == 256) {
                    if (!readTables())
                        damaged("bad tables");
                    continue;
                }
                window_[std::uint32_t(unpPos_++) & windowMask] = decodeAudio(int(number));
                if (++curChannel_ == channels_)
                    curChannel_ = 0;
                continue;
            }
            const unsigned number = main_.decode(in_);
            if (number < 256) {
                window_[std::uint32_t(unpPos_++) & windowMask] = std::uint8_t(number);
                continue;
            }
            if (number > 269) {
                const unsigned n = number - 270;
                std::uint32_t length = lengthBase[n] + 3u;
                if (lengthBits[n])
                    length += in_.readBits(lengthBits[n]);
                const unsigned dn = dist_.decode(in_);
                if (dn >= distCodes)
                    damaged("bad distance code");
                std::uint32_t distance = distBase[dn] + 1;
                if (distBits[dn])
                    distance += in_.readBits(distBits[dn]);
                if (distance >= 0x2000) {
                    ++length;
                    if (distance >= 0x40000)
                        ++length;
                }
                copyString(length, distance);
                continue;
            }
            if (number == 269) {
                if (!readTables())
                    damaged("bad tables");
                continue;
            }
            if (number == 256) {
                copyString(lastLength_, lastDist_);
                continue;
            }
            if (number < 261) {
                const std::uint32_t distance = oldDist_[(oldDistPtr_ - (number - 256)) & 3];
                const unsigned ln = rep_.decode(in_);
                if (ln >= 28)
                    damaged("bad length code");
                std::uint32_t length = lengthBase[ln] + 2u;
                if (lengthBits[ln])
                    length += in_.readBits(lengthBits[ln]);
                if (distance >= 0x101) {
                    ++length;
                    if (distance >= 0x2000) {
                        ++length;
                        if (distance >= 0x40000)
                            ++length;
                    }
                }
                copyString(length, distance);
                continue;
            }
            const unsigned s = number - 261;
            std::uint32_t distance = shortBase[s] + 1u;
            distance += in_.readBits(shortBits[s]);
            copyString(2, distance);
        }
    }

    // A solid member's tables may change right after the one before ends.
    void readLastTables()
    {
        in_.ensure();
        if (!in_.hasBytes(5))
            return;
        const std::size_t mark = in_.mark();
        const unsigned number = audio_ ? audioTables_[curChannel_].decode(in_) : main_.decode(in_);
        if (number != (audio_ ? 256U : 269U)) {
            in_.rewind(mark);
            return;
        }
        if (!readTables())
            tablesRead_ = false;
    }

    bool readTables()
    {
        in_.ensure();
        const std::uint32_t field = in_.getbits();
        audio_ = (field & 0x8000) != 0;
        if (!(field & 0x4000))
            std::memset(oldTable_, 0, sizeof oldTable_);
        in_.addbits(2);
        unsigned size;
        if (audio_) {
            channels_ = ((field >> 12) & 3) + 1;
            if (curChannel_ >= channels_)
                curChannel_ = 0;
            in_.addbits(2);
            size = audioCodes * channels_;
        } else {
            size = mainCodes + distCodes + repCodes;
        }
        std::uint8_t bitLengths[19];
        for (auto &b : bitLengths)
            b = std::uint8_t(in_.readBits(4));
        HuffmanTable bd;
        bd.build(bitLengths, 19);
        std::uint8_t table[audioCodes * 4];
        for (unsigned i = 0; i < size;) {
            in_.ensure();
            if (in_.overrun())
                return false;
            const unsigned number = bd.decode(in_);
            if (number < 16) {
                table[i] = std::uint8_t((number + oldTable_[i]) & 0xf);
                ++i;
            } else if (number == 16) {
                unsigned n = in_.readBits(2) + 3;
                if (i == 0)
                    return false;
                for (; n > 0 && i < size; --n, ++i)
                    table[i] = table[i - 1];
            } else {
                unsigned n = number == 17 ? in_.readBits(3) + 3 : in_.readBits(7) + 11;
                for (; n > 0 && i < size; --n)
                    table[i++] = 0;
            }
        }
        if (in_.overrun())
            return false;
        tablesRead_ = true;
        if (audio_) {
            for (unsigned c = 0; c < channels_; ++c)
                audioTables_[c].build(table + c * audioCodes, audioCodes);
        } else {
            main_.build(table, mainCodes);
            dist_.build(table + mainCodes, distCodes);
            rep_.build(table + mainCodes + distCodes, repCodes);
        }
        std::memcpy(oldTable_, table, size);
        return true;
    }

    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> window_;
    BitInput in_;
    HuffmanTable main_, dist_, rep_, audioTables_[4];

    std::uint64_t unpPos_ = 0, wrPos_ = 0, memberEnd_ = 0;
    bool sizeKnown_ = false, finished_ = false, started_ = false;
    std::exception_ptr failure_;

    std::uint32_t oldDist_[4] = {};
    unsigned oldDistPtr_ = 0;
    std::uint32_t lastDist_ = 0, lastLength_ = 0;
    std::uint8_t oldTable_[audioCodes * 4] = {};
    bool tablesRead_ = false, audio_ = false;
    int channelDelta_ = 0;
    unsigned curChannel_ = 0, channels_ = 1;
    AudioChannel audioState_[4];
};

} // namespace

std::unique_ptr<Unpacker> makeUnpack20(std::uint64_t dictionarySize)
{
    (void)dictionarySize; // 1 MiB at most in RAR 2.x; the window is fixed.
    return std::make_unique<Unpack20>();
}

} // namespace kestrum::detail::rar
