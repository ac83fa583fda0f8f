#include "Unpack15.h"
#include "Window.h"

#include "Unpack29Bits.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kestrum::detail::rar {

namespace {

constexpr std::uint32_t windowSize = 0x400000;
constexpr std::uint32_t windowMask = windowSize - 1;
constexpr std::uint32_t batchSize = 0x100000;

// Fixed code tables: upper limits of each code length, left-aligned, and where each length's
// values start.
struct Table15 {
    unsigned start;
    std::uint32_t limits[12];
    std::uint32_t pos[13];
};
constexpr Table15 l1 = {2, {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf200, 0xffff}, {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}};
constexpr Table15 l2 = {3, {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff}, {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}};
constexpr Table15 hf0 = {4, {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff}, {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}};
constexpr Table15 hf1 = {5, {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff}, {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}};
constexpr Table15 hf2 = {5, {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff}, {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}};
constexpr Table15 hf3 = {6, {0x800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff}, {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}};
constexpr Table15 hf4 = {8, {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}};

constexpr unsigned shortLen1[16] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4, 0};
constexpr unsigned shortXor1[15] = {0, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
constexpr unsigned shortLen2[16] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4, 0};
constexpr unsigned shortXor2[15] = {0, 0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};

[[noreturn]] void damaged(const char *what) { throw ArchiveError::readFailed(std::string("RAR 1.5 data: ") + what); }

class Unpack15 final : public Unpacker {
public:
    Unpack15() : window_(static_cast<std::uint8_t *>(std::calloc(windowSize + 8, 1)))
    {
        if (!window_)
            throw ArchiveError::readFailed("RAR 1.5 data: no memory for the window");
    }

    void startMember(PackedReader packed, std::uint64_t unpackedSize, bool solid) override
    {
        in_.reset(std::move(packed));
        if (!solid || !started_) {
            unpPos_ = 0;
            std::memset(oldDist_, 0, sizeof oldDist_);
            oldDistPtr_ = 0;
            lastDist_ = lastLength_ = 0;
            avrPlcB_ = avrLn1_ = avrLn2_ = avrLn3_ = numHuf_ = buf60_ = 0;
            avrPlc_ = 0x3500;
            maxDist3_ = 0x2001;
            nhfb_ = nlzb_ = 0x80;
            initHuff();
        }
        started_ = true;
        flagsCnt_ = 0;
        flagBuf_ = 0;
        stMode_ = false;
        lCount_ = 0;
        wrPos_ = unpPos_;
        sizeKnown_ = unpackedSize != unknownSize;
        memberEnd_ = sizeKnown_ ? unpPos_ + unpackedSize : UINT64_MAX;
        finished_ = false;
        failure_ = nullptr;
        if (memberEnd_ > unpPos_) {
            in_.ensure();
            getFlags();
            flagsCnt_ = 8;
        }
    }

    std::size_t read(std::uint8_t *into, std::size_t size) override
    {
        return readFromWindow({wrPos_, memberEnd_, unpPos_, sizeKnown_, finished_, failure_}, window_.get(), windowSize, into,
                              size, [this] {
                                  decode(std::min(wrPos_ + batchSize, memberEnd_));
                              },
                              "RAR 1.5 data");
    }

private:
    void initHuff()
    {
        for (unsigned i = 0; i < 256; ++i) {
            chSet_[i] = chSetB_[i] = i << 8;
            chSetA_[i] = i;
            chSetC_[i] = ((~i + 1) & 0xff) << 8;
        }
        std::memset(nToPl_, 0, sizeof nToPl_);
        std::memset(nToPlB_, 0, sizeof nToPlB_);
        std::memset(nToPlC_, 0, sizeof nToPlC_);
        corrHuff(chSetB_, nToPlB_);
    }

    static void corrHuff(unsigned *charSet, unsigned *numToPlace)
    {
        for (int i = 7; i >= 0; --i)
            for (int j = 0; j < 32; ++j, ++charSet)
                *charSet = (*charSet & ~0xffU) | unsigned(i);
        std::memset(numToPlace, 0, 256 * sizeof *numToPlace);
        for (int i = 6; i >= 0; --i)
            numToPlace[i] = unsigned(7 - i) * 32;
    }

    unsigned decodeNum(std::uint32_t num, const Table15 &t)
    {
        unsigned startPos = t.start;
        unsigned i = 0;
        for (num &= 0xfff0; t.limits[i] <= num; ++i)
            ++startPos;
        in_.addbits(startPos);
        return ((num - (i ? t.limits[i - 1] : 0)) >> (16 - startPos)) + t.pos[startPos];
    }

    void copyString(std::uint32_t distance, std::uint32_t length)
    {
        std::uint8_t *w = window_.get();
        for (std::uint32_t i = 0; i < length; ++i, ++unpPos_)
            w[std::uint32_t(unpPos_) & windowMask] = w[std::uint32_t(unpPos_ - distance) & windowMask];
    }

    void putDist(std::uint32_t distance, std::uint32_t length)
    {
        oldDist_[oldDistPtr_++] = distance;
        oldDistPtr_ &= 3;
        lastLength_ = length;
        lastDist_ = distance;
        copyString(distance, length);
    }

    void getFlags()
    {
        const unsigned place = decodeNum(in_.getbits(), hf2);
        if (place >= 256)
            return;
        unsigned flags, newPlace;
        for (;;) {
            flags = chSetC_[place];
            flagBuf_ = flags >> 8;
            newPlace = nToPlC_[flags++ & 0xff]++;
            if ((flags & 0xff) != 0)
                break;
            corrHuff(chSetC_, nToPlC_);
        }
        chSetC_[place] = chSetC_[newPlace & 0xff];
        chSetC_[newPlace & 0xff] = flags;
    }

    // The next bit of the flag byte, a fresh byte after every eight.
    bool nextFlag()
    {
        if (--flagsCnt_ < 0) {
            getFlags();
            flagsCnt_ = 7;
        }
        const bool set = (flagBuf_ & 0x80) != 0;
        flagBuf_ <<= 1;
        return set;
    }

    void shortLz()
    {
        numHuf_ = 0;
        std::uint32_t field = in_.getbits();
        if (lCount_ == 2) {
            in_.addbits(1);
            if (field >= 0x8000) {
                copyString(lastDist_, lastLength_);
                return;
            }
            field <<= 1;
            lCount_ = 0;
        }
        field = (field >> 8) & 0xff;
        unsigned length = 0;
        if (avrLn1_ < 37) {
            auto len = [this](unsigned p) { return p == 1 ? buf60_ + 3 : shortLen1[p]; };
            for (; length < 15 && ((field ^ shortXor1[length]) & (~(0xffU >> len(length)) & 0xff)) != 0; ++length) {
            }
            if (length == 15)
                damaged("bad short code");
            in_.addbits(len(length));
        } else {
            auto len = [this](unsigned p) { return p == 3 ? buf60_ + 3 : shortLen2[p]; };
            for (; length < 15 && ((field ^ shortXor2[length]) & (~(0xffU >> len(length)) & 0xff)) != 0; ++length) {
            }
            if (length == 15)
                damaged("bad short code");
            in_.addbits(len(length));
        }
        if (length >= 9) {
            if (length == 9) {
                ++lCount_;
                copyString(lastDist_, lastLength_);
                return;
            }
            if (length == 14) {
                lCount_ = 0;
                length = decodeNum(in_.getbits(), l2) + 5;
                const std::uint32_t distance = (in_.getbits() >> 1) | 0x8000;
                in_.addbits(15);
                lastLength_ = length;
                lastDist_ = distance;
                copyString(distance, length);
                return;
            }
            lCount_ = 0;
            const unsigned saved = length;
            const std::uint32_t distance = oldDist_[(oldDistPtr_ - (length - 9)) & 3];
            length = decodeNum(in_.getbits(), l1) + 2;
            if (length == 0x101 && saved == 10) {
                buf60_ ^= 1;
                return;
            }
            if (distance > 256)
                ++length;
            if (distance >= maxDist3_)
                ++length;
            putDist(distance, length);
            return;
        }
        lCount_ = 0;
        avrLn1_ += length;
        avrLn1_ -= avrLn1_ >> 4;
        int place = int(decodeNum(in_.getbits(), hf2) & 0xff);
        std::uint32_t distance = chSetA_[place];
        if (--place != -1) {
            chSetA_[place + 1] = chSetA_[place];
            chSetA_[place] = distance;
        }
        length += 2;
        putDist(++distance, length);
    }

    void longLz()
    {
        numHuf_ = 0;
        nlzb_ += 16;
        if (nlzb_ > 0xff) {
            nlzb_ = 0x90;
            nhfb_ >>= 1;
        }
        const unsigned oldAvr2 = avrLn2_;
        std::uint32_t field = in_.getbits();
        unsigned length;
        if (avrLn2_ >= 122) {
            length = decodeNum(field, l2);
        } else if (avrLn2_ >= 64) {
            length = decodeNum(field, l1);
        } else if (field < 0x100) {
            length = field;
            in_.addbits(16);
        } else {
            for (length = 0; ((field << length) & 0x8000) == 0; ++length) {
            }
            in_.addbits(length + 1);
        }
        avrLn2_ += length;
        avrLn2_ -= avrLn2_ >> 5;
        field = in_.getbits();
        unsigned place;
        if (avrPlcB_ > 0x28ff)
            place = decodeNum(field, hf2);
        else if (avrPlcB_ > 0x6ff)
            place = decodeNum(field, hf1);
        else
            place = decodeNum(field, hf0);
        avrPlcB_ += place;
        avrPlcB_ -= avrPlcB_ >> 8;
        std::uint32_t distance;
        unsigned newPlace;
        for (;;) {
            distance = chSetB_[place & 0xff];
            newPlace = nToPlB_[distance++ & 0xff]++;
            if (!(distance & 0xff))
                corrHuff(chSetB_, nToPlB_);
            else
                break;
        }
        chSetB_[place & 0xff] = chSetB_[newPlace & 0xff];
        chSetB_[newPlace & 0xff] = distance;
        distance = ((distance & 0xff00) | (in_.getbits() >> 8)) >> 1;
        in_.addbits(7);
        const unsigned oldAvr3 = avrLn3_;
        if (length != 1 && length != 4) {
            if (length == 0 && distance <= maxDist3_) {
                ++avrLn3_;
                avrLn3_ -= avrLn3_ >> 8;
            } else if (avrLn3_ > 0) {
                --avrLn3_;
            }
        }
        length += 3;
        if (distance >= maxDist3_)
            ++length;
        if (distance <= 256)
            length += 8;
        maxDist3_ = (oldAvr3 > 0xb0 || (avrPlc_ >= 0x2a00 && oldAvr2 < 0x40)) ? 0x7f00 : 0x2001;
        putDist(distance, length);
    }

    void huffDecode()
    {
        const std::uint32_t field = in_.getbits();
        int place;
        if (avrPlc_ > 0x75ff)
            place = int(decodeNum(field, hf4));
        else if (avrPlc_ > 0x5dff)
            place = int(decodeNum(field, hf3));
        else if (avrPlc_ > 0x35ff)
            place = int(decodeNum(field, hf2));
        else if (avrPlc_ > 0x0dff)
            place = int(decodeNum(field, hf1));
        else
            place = int(decodeNum(field, hf0));
        place &= 0xff;
        if (stMode_) {
            if (place == 0 && field > 0xfff)
                place = 0x100;
            if (--place == -1) {
                const std::uint32_t bits = in_.getbits();
                in_.addbits(1);
                if (bits & 0x8000) {
                    numHuf_ = 0;
                    stMode_ = false;
                    return;
                }
                const std::uint32_t length = (bits & 0x4000) ? 4 : 3;
                in_.addbits(1);
                std::uint32_t distance = decodeNum(in_.getbits(), hf2);
                distance = (distance << 5) | (in_.getbits() >> 11);
                in_.addbits(5);
                copyString(distance, length);
                return;
            }
        } else if (numHuf_++ >= 16 && flagsCnt_ == 0) {
            stMode_ = true;
        }
        avrPlc_ += unsigned(place);
        avrPlc_ -= avrPlc_ >> 8;
        nhfb_ += 16;
        if (nhfb_ > 0xff) {
            nhfb_ = 0x90;
            nlzb_ >>= 1;
        }
        window_[std::uint32_t(unpPos_++) & windowMask] = std::uint8_t(chSet_[place] >> 8);
        unsigned cur, newPlace;
        for (;;) {
            cur = chSet_[place];
            newPlace = nToPl_[cur++ & 0xff]++;
            if ((cur & 0xff) > 0xa1)
                corrHuff(chSet_, nToPl_);
            else
                break;
        }
        chSet_[place] = chSet_[newPlace & 0xff];
        chSet_[newPlace & 0xff] = cur;
    }

    void decode(std::uint64_t target)
    {
        while (unpPos_ < target) {
            in_.ensure();
            if (in_.overrun() || (!sizeKnown_ && in_.exhausted())) {
                finished_ = true;
                return;
            }
            if (stMode_) {
                huffDecode();
                continue;
            }
            // 1 and 01 are a long match and a Huffman literal, the likelier of the two first;
            // 00 is a short match.
            if (nextFlag()) {
                if (nlzb_ > nhfb_)
                    longLz();
                else
                    huffDecode();
            } else if (nextFlag()) {
                if (nlzb_ > nhfb_)
                    huffDecode();
                else
                    longLz();
            } else {
                shortLz();
            }
        }
    }

    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> window_;
    BitInput in_;

    std::uint64_t unpPos_ = 0, wrPos_ = 0, memberEnd_ = 0;
    bool sizeKnown_ = false, finished_ = false, started_ = false;
    std::exception_ptr failure_;

    unsigned chSet_[256] = {}, chSetA_[256] = {}, chSetB_[256] = {}, chSetC_[256] = {};
    unsigned nToPl_[256] = {}, nToPlB_[256] = {}, nToPlC_[256] = {};
    unsigned flagBuf_ = 0, avrPlc_ = 0, avrPlcB_ = 0, avrLn1_ = 0, avrLn2_ = 0, avrLn3_ = 0;
    unsigned numHuf_ = 0, buf60_ = 0, nhfb_ = 0, nlzb_ = 0, maxDist3_ = 0;
    int flagsCnt_ = 0, lCount_ = 0;
    bool stMode_ = false;
    std::uint32_t oldDist_[4] = {};
    unsigned oldDistPtr_ = 0;
    std::uint32_t lastDist_ = 0, lastLength_ = 0;
};

} // namespace

std::unique_ptr<Unpacker> makeUnpack15(std::uint64_t dictionarySize)
{
    (void)dictionarySize; // 64 KiB in RAR 1.5; the window is fixed.
    return std::make_unique<Unpack15>();
}

} // namespace kestrum::detail::rar
