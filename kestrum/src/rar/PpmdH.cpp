/*
 * Decodes bytes with an adaptive context model whose frequencies steer a range decoder. startBlock
 * reads the block's settings, primes the range decoder and, if told to, builds a new model;
 * decodeChar then gives one byte per call and updates the model with it. Everything the model
 * holds lies in one heap and is addressed by 32-bit offsets, with 0 for none: raw text grows up
 * from the bottom, contexts and symbol tables sit above it. When the heap is full the model starts
 * over. Rounding, symbol order and allocation order must match the encoder's step by step, or all
 * later bytes come out wrong.
 */
#include "PpmdH.h"

#include "Unpacker.h"

#include <kestrum/ArchiveError.h>

#include <cstring>
#include <utility>

namespace kestrum::detail::rar {

namespace {

// One unit holds either a Context (2 + 2 + 4 + 4 bytes) or two States of 6 bytes.
constexpr unsigned unitSize = 12;
constexpr unsigned indexCount = 38;
constexpr unsigned maxFreq = 124;
constexpr unsigned periodBits = 7;
constexpr unsigned totBits = 14;
constexpr unsigned interval = 1 << 7;
constexpr unsigned binScale = 1 << totBits;
// The highest order startBlock can produce, and so the bound on the states createSuccessors
// collects.
constexpr int maxO = 64;
constexpr std::uint16_t initBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t expEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Maps between block sizes and free lists. The sizes run 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24,
// 28 and on in fours to 128 units. units2Indx gives the smallest size that fits: a request for 5
// units lands on index 4, which holds 6.
struct UnitTables {
    std::uint8_t indx2Units[indexCount];
    std::uint8_t units2Indx[128];
    constexpr UnitTables() : indx2Units(), units2Indx()
    {
        unsigned k = 0, n = 1;
        for (unsigned i = 0; i < indexCount; ++i) {
            indx2Units[i] = std::uint8_t(n);
            n += i < 3 ? 1 : i < 7 ? 2 : i < 11 ? 3 : 4;
        }
        for (unsigned i = 0; i < 128; ++i) {
            if (indx2Units[k] < i + 1)
                ++k;
            units2Indx[i] = std::uint8_t(k);
        }
    }
};
constexpr UnitTables units;
constexpr unsigned u2b(unsigned n) { return unitSize * n; }

} // namespace

// The successor is split in halves so that the struct needs only 2-byte alignment and stays at 6
// bytes. Two then fill a unit, and one fits over summFreq and stats in a Context.
struct PpmdH::State {
    std::uint8_t symbol;
    std::uint8_t freq;
    std::uint16_t successorLow;
    std::uint16_t successorHigh;
    std::uint32_t successor() const { return successorLow | (std::uint32_t(successorHigh) << 16); }
    void setSuccessor(std::uint32_t v)
    {
        successorLow = std::uint16_t(v);
        successorHigh = std::uint16_t(v >> 16);
    }
};

struct PpmdH::Context {
    std::uint16_t numStats;
    std::uint16_t summFreq;
    std::uint32_t stats;
    // Offset of the context one symbol shorter; 0 in the root.
    std::uint32_t suffix;
    // A context with one symbol keeps its state where the frequency sum and stats would be.
    State *oneState() { return reinterpret_cast<State *>(&summFreq); }
};

namespace {
// These four overlay a free block's first unit: a 2-byte stamp, a 2-byte length in units, then the
// next and previous links. Only the next link is used outside glueFreeBlocks.
std::uint16_t &stamp(std::uint8_t *base, std::uint32_t o) { return *reinterpret_cast<std::uint16_t *>(base + o); }
std::uint16_t &unitCount(std::uint8_t *base, std::uint32_t o) { return *reinterpret_cast<std::uint16_t *>(base + o + 2); }
std::uint32_t &nextOf(std::uint8_t *base, std::uint32_t o) { return *reinterpret_cast<std::uint32_t *>(base + o + 4); }
std::uint32_t &prevOf(std::uint8_t *base, std::uint32_t o) { return *reinterpret_cast<std::uint32_t *>(base + o + 8); }
} // namespace

// ---- sub-allocator ----

void PpmdH::initAllocator()
{
    std::memset(freeList_, 0, sizeof freeList_);
    text_ = heapStart_;
    // About seven eighths go to units, in whole units, and the rest to text. For 1 MiB that is
    // 917448 bytes of units and 131128 of text.
    const std::uint32_t size2 = unitSize * (size_ / 8 / unitSize * 7);
    const std::uint32_t size1 = size_ - size2;
    hiUnit_ = heapStart_ + size_;
    // The untouched gap lies between loUnit_, which rises as tables are taken, and hiUnit_, which
    // falls as contexts are. unitsStart_ is the floor of the unit area and can sink towards the
    // text.
    loUnit_ = unitsStart_ = heapStart_ + size1;
    glueCount_ = 0;
}

void PpmdH::insertNode(std::uint32_t p, unsigned index)
{
    nextOf(heap_.get(), p) = freeList_[index];
    freeList_[index] = p;
}

std::uint32_t PpmdH::removeNode(unsigned index)
{
    // The list must not be empty; callers test freeList_ first.
    const std::uint32_t p = freeList_[index];
    freeList_[index] = nextOf(heap_.get(), p);
    return p;
}

// Keeps the front of a block and frees its tail, in two parts if the tail is no listed size.
// Cutting 28 units down to 3 leaves 25, which go back as 24 and 1. The new size must be smaller
// than the old one.
void PpmdH::splitBlock(std::uint32_t p, unsigned oldIndex, unsigned newIndex)
{
    unsigned diff = units.indx2Units[oldIndex] - units.indx2Units[newIndex];
    p += u2b(units.indx2Units[newIndex]);
    unsigned i = units.units2Indx[diff - 1];
    if (units.indx2Units[i] != diff) {
        insertNode(p, --i);
        p += u2b(units.indx2Units[i]);
        diff -= units.indx2Units[i];
    }
    insertNode(p, units.units2Indx[diff - 1]);
}

// Joins free blocks that touch, to get large ones back from many small ones. All free lists are
// first emptied into one doubly linked list, then neighbours are merged, then the results are
// sorted back by size.
void PpmdH::glueFreeBlocks()
{
    std::uint8_t *b = heap_.get();
    // Offset 0 is never a unit: it serves as the list head.
    const std::uint32_t head = 0;
    nextOf(b, head) = prevOf(b, head) = head;
    // Breaks any old stamp at the start of the gap, so that a free block ending there is not
    // merged with space that is on no list.
    if (loUnit_ != hiUnit_)
        b[loUnit_] = 0;
    for (unsigned i = 0; i < indexCount; ++i) {
        while (freeList_[i]) {
            const std::uint32_t p = removeNode(i);
            prevOf(b, p) = head;
            nextOf(b, p) = nextOf(b, head);
            prevOf(b, nextOf(b, head)) = p;
            nextOf(b, head) = p;
            stamp(b, p) = 0xFFFF;
            unitCount(b, p) = units.indx2Units[i];
        }
    }
    auto remove = [b](std::uint32_t p) {
        nextOf(b, prevOf(b, p)) = nextOf(b, p);
        prevOf(b, nextOf(b, p)) = prevOf(b, p);
    };
    for (std::uint32_t p = nextOf(b, head); p != head; p = nextOf(b, p)) {
        for (;;) {
            // The block right behind this one. It is absorbed if it carries the free stamp and the
            // joint length still fits 16 bits.
            const std::uint32_t p1 = p + u2b(unitCount(b, p));
            if (stamp(b, p1) != 0xFFFF || unsigned(unitCount(b, p)) + unitCount(b, p1) >= 0x10000)
                break;
            remove(p1);
            unitCount(b, p) = std::uint16_t(unitCount(b, p) + unitCount(b, p1));
        }
    }
    for (std::uint32_t p; (p = nextOf(b, head)) != head;) {
        remove(p);
        unsigned sz = unitCount(b, p);
        // 128 units is the largest listed size, so a run of 301 is filed as 128, 128 and a
        // remaining 45.
        for (; sz > 128; sz -= 128, p += u2b(128))
            insertNode(p, indexCount - 1);
        unsigned i = units.units2Indx[sz - 1];
        if (units.indx2Units[i] != sz) {
            // Those 45 units become 44 and 1. Sizes lie at most 4 apart, so k is 1 to 3, and for
            // such small blocks the list index is simply k - 1.
            const unsigned k = sz - units.indx2Units[--i];
            insertNode(p + u2b(sz - k), k - 1);
        }
        insertNode(p, i);
    }
}

// The slow path, once the fitting list and the gap have nothing left. It tries glueing, then
// splitting a larger block, then taking space from the text side; 0 means that the heap is full.
std::uint32_t PpmdH::allocUnitsRare(unsigned index)
{
    // Glueing walks the free blocks of the whole heap, so after one pass it waits until 255
    // requests have found no larger block either.
    if (glueCount_ == 0) {
        glueCount_ = 255;
        glueFreeBlocks();
        if (freeList_[index])
            return removeNode(index);
    }
    unsigned i = index;
    do {
        if (++i == indexCount) {
            --glueCount_;
            const std::uint32_t bytes = u2b(units.indx2Units[index]);
            // Lowers the floor of the unit area, but only while that leaves it above the text.
            if (unitsStart_ - text_ > bytes) {
                unitsStart_ -= bytes;
                return unitsStart_;
            }
            return 0;
        }
    } while (!freeList_[i]);
    const std::uint32_t r = removeNode(i);
    splitBlock(r, i, index);
    return r;
}

// Tries the fitting free list, then the gap, then the slow path. This order decides when the heap
// runs out, and so when the model restarts, which has to happen at the same symbol as in the
// encoder.
std::uint32_t PpmdH::allocUnits(unsigned count)
{
    const unsigned index = units.units2Indx[count - 1];
    if (freeList_[index])
        return removeNode(index);
    const std::uint32_t r = loUnit_;
    const std::uint32_t bytes = u2b(units.indx2Units[index]);
    if (hiUnit_ - loUnit_ >= bytes) {
        loUnit_ += bytes;
        return r;
    }
    return allocUnitsRare(index);
}

std::uint32_t PpmdH::allocContext()
{
    // Contexts come from the top of the gap while tables come from the bottom.
    if (hiUnit_ != loUnit_)
        return hiUnit_ -= unitSize;
    if (freeList_[0])
        return removeNode(0);
    return allocUnitsRare(0);
}

// Makes room for one more unit. Going from 5 to 6 stays in place, as the block already has 6;
// going from 4 to 5 moves the data. On failure it returns 0 and the old block is left as it was.
std::uint32_t PpmdH::expandUnits(std::uint32_t p, unsigned oldUnits)
{
    const unsigned i0 = units.units2Indx[oldUnits - 1];
    const unsigned i1 = units.units2Indx[oldUnits];
    if (i0 == i1)
        return p;
    const std::uint32_t r = allocUnits(oldUnits + 1);
    if (r) {
        std::memcpy(at(r), at(p), u2b(oldUnits));
        insertNode(p, i0);
    }
    return r;
}

std::uint32_t PpmdH::shrinkUnits(std::uint32_t p, unsigned oldUnits, unsigned newUnits)
{
    const unsigned i0 = units.units2Indx[oldUnits - 1];
    const unsigned i1 = units.units2Indx[newUnits - 1];
    if (i0 == i1)
        return p;
    // A free block of the smaller size is preferred, which gives the old block back whole; only
    // without one is the block cut in place.
    if (freeList_[i1]) {
        const std::uint32_t r = removeNode(i1);
        std::memcpy(at(r), at(p), u2b(newUnits));
        insertNode(p, i0);
        return r;
    }
    splitBlock(p, i0, i1);
    return p;
}

// The count has to map to the size the block was allocated with, or it ends up on the wrong list.
void PpmdH::freeUnits(std::uint32_t p, unsigned count) { insertNode(p, units.units2Indx[count - 1]); }

// ---- model ----

bool PpmdH::startBlock(BitInput &in, int &escapeChar)
{
    // Bit 0x20 asks for a new model, 0x40 announces an escape character, and the low five bits
    // give the order. The bytes must be taken in this sequence: flags, memory size, escape
    // character, then four bytes of code.
    int flags = in.getByte();
    const bool reset = (flags & 0x20) != 0;
    unsigned maxMB = 0;
    // A block without the reset bit goes on with the model of an earlier one, so it is refused
    // when there is none.
    if (reset)
        maxMB = unsigned(in.getByte());
    else if (!heap_)
        return false;
    if (flags & 0x40)
        escapeChar = in.getByte();
    low_ = code_ = 0;
    range_ = 0xFFFFFFFFU;
    for (int i = 0; i < 4; ++i)
        code_ = (code_ << 8) | std::uint32_t(in.getByte());
    error_ = false;
    if (reset) {
        // Orders up to 16 are taken as they are and larger ones grow in threes: 17 becomes 19 and
        // 32 becomes 64.
        int order = (flags & 0x1f) + 1;
        if (order > 16)
            order = 16 + (order - 16) * 3;
        if (order == 1) {
            // Written with this-> because the local flag hides the method of the same name.
            this->reset();
            return false;
        }
        // The byte counts from 1 MiB: 0 gives 1 MiB and 255 gives 256 MiB.
        const std::uint32_t size = (maxMB + 1) << 20;
        if (!heap_ || size != size_) {
            // Up to 256 MiB, on the block's word alone: held to the budget as dictionaries are.
            requireMemory("RAR PPMd 模型", size);
            heap_.reset(); // the old model goes before the new is had
            size_ = size;
            heapStart_ = unitSize;
            // The unit in front keeps offset 0 free for the list head. The spare units behind let
            // glueFreeBlocks read a stamp just past the last block.
            heap_.reset(static_cast<std::uint8_t *>(std::calloc(std::size_t(heapStart_) + size_ + 2 * unitSize, 1)));
            if (!heap_)
                throw ArchiveError::readFailed("RAR PPMd 模型需要 " + memoryText(size) + " 内存，无法分配");
            heapEnd_ = heapStart_ + size_ / unitSize * unitSize;
        }
        startModel(order);
    }
    return minContext_ != 0;
}

void PpmdH::startModel(int maxOrder)
{
    escCount_ = 1;
    maxOrder_ = maxOrder;
    restartModel();
    // Groups the suffix context's symbol count for binSumm_: 1 gives 0, 2 gives 2, 3 to 11 give 4,
    // and 12 or more give 6.
    ns2BSIndx_[0] = 0;
    ns2BSIndx_[1] = 2;
    std::memset(ns2BSIndx_ + 2, 4, 9);
    std::memset(ns2BSIndx_ + 11, 6, 256 - 11);
    unsigned i = 0;
    for (; i < 3; ++i)
        ns2Indx_[i] = std::uint8_t(i);
    // Values repeat in runs that grow by one: index 3 gives 3, 4 and 5 give 4, 6 to 8 give 5.
    // Index 255 gives 24, the last row of see2_.
    for (unsigned m = i, k = 1, step = 1; i < 256; ++i) {
        ns2Indx_[i] = std::uint8_t(m);
        if (--k == 0) {
            k = ++step;
            ++m;
        }
    }
    // Sorts symbols into those below 0x40 and the rest. The value is 0 or 8, so it can be added
    // straight into a table index.
    std::memset(hb2Flag_, 0, 0x40);
    std::memset(hb2Flag_ + 0x40, 0x08, 0x100 - 0x40);
    dummySee_.shift = periodBits;
    dummySee_.summ = 0;
    dummySee_.count = 64;
}

void PpmdH::restartModel()
{
    std::memset(charMask_, 0, sizeof charMask_);
    initAllocator();
    // The order is capped at 12 here: order 6 starts at -7, order 16 at -13.
    initRL_ = -(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
    minContext_ = maxContext_ = allocContext();
    Context *c = ctx(minContext_);
    c->suffix = 0;
    orderFall_ = maxOrder_;
    // The root knows all 256 symbols at frequency 1 each; the sum is 257 because one count is left
    // for the escape.
    c->numStats = 256;
    c->summFreq = 257;
    c->stats = allocUnits(256 / 2);
    foundState_ = st(c->stats);
    runLength_ = initRL_;
    prevSuccess_ = 0;
    for (unsigned i = 0; i < 256; ++i) {
        foundState_[i].symbol = std::uint8_t(i);
        foundState_[i].freq = 1;
        foundState_[i].setSuccessor(0);
    }
    // The first index is the symbol's frequency less one. The higher the frequency, the nearer the
    // starting value lies to binScale, the top of the scale.
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned m = 0; m < 64; m += 8)
                binSumm_[i][k + m] = std::uint16_t(binScale - initBinEsc[k] / (i + 2));
    for (unsigned i = 0; i < 25; ++i)
        for (unsigned k = 0; k < 16; ++k) {
            see2_[i][k].shift = periodBits - 4;
            see2_[i][k].summ = std::uint16_t((5 * i + 10) << see2_[i][k].shift);
            see2_[i][k].count = 4;
        }
}

// A symbol is masked when its entry equals escCount_, so raising the counter unmasks everything at
// once. When the counter comes back to 0, old entries could match again, and the table has to be
// wiped.
void PpmdH::clearMask()
{
    escCount_ = 1;
    std::memset(charMask_, 0, sizeof charMask_);
}

// Halves the frequencies of a context once one exceeds maxFreq, keeps the states in falling order
// and drops those that reach 0.
void PpmdH::rescale(Context *c)
{
    const int oldNS = c->numStats;
    int i = c->numStats - 1;
    State *stats = st(c->stats);
    // Moves the found state to the front and shifts the ones before it back by a place.
    for (State *p = foundState_; p != stats; --p)
        std::swap(p[0], p[-1]);
    stats->freq = std::uint8_t(stats->freq + 4);
    c->summFreq = std::uint16_t(c->summFreq + 4);
    int escFreq = c->summFreq - stats->freq;
    // With 1 added before halving, a frequency of 1 stays 1. Only when orderFall_ is 0 can it drop
    // to 0 and the symbol be removed.
    const int adder = orderFall_ != 0;
    State *p = stats;
    p->freq = std::uint8_t((p->freq + adder) >> 1);
    c->summFreq = p->freq;
    do {
        escFreq -= (++p)->freq;
        p->freq = std::uint8_t((p->freq + adder) >> 1);
        c->summFreq = std::uint16_t(c->summFreq + p->freq);
        if (p[0].freq > p[-1].freq) {
            const State tmp = *p;
            State *p1 = p;
            do
                p1[0] = p1[-1];
            while (--p1 != stats && tmp.freq > p1[-1].freq);
            *p1 = tmp;
        }
    } while (--i);
    if (p->freq == 0) {
        // The states are sorted by now, so the zeros are all at the end. Each one dropped adds a
        // count to the escape share.
        do
            ++i;
        while ((--p)->freq == 0);
        escFreq += i;
        c->numStats = std::uint16_t(c->numStats - i);
        if (c->numStats == 1) {
            // Copied out first: freeUnits writes a link into the old table, and the single state
            // will lie over summFreq and stats. The free below must also come before that write,
            // as it still needs stats.
            State tmp = *stats;
            do {
                tmp.freq = std::uint8_t(tmp.freq - (tmp.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            freeUnits(c->stats, (oldNS + 1) >> 1);
            *(foundState_ = c->oneState()) = tmp;
            return;
        }
    }
    // The escape share is halved as well, rounding up: 5 becomes 3.
    escFreq -= escFreq >> 1;
    c->summFreq = std::uint16_t(c->summFreq + escFreq);
    const int n0 = (oldNS + 1) >> 1, n1 = (c->numStats + 1) >> 1;
    if (n0 != n1)
        c->stats = shrinkUnits(c->stats, unsigned(n0), unsigned(n1));
    // The table may have moved, so the pointer is taken anew.
    foundState_ = st(c->stats);
}

// Turns a successor that still points into raw text into real contexts. It follows the suffix
// chain, collecting states that share this successor, until one leads elsewhere; that context
// becomes the parent. Then it builds a one-symbol context for each collected state. A result of 0
// makes updateModel restart the model.
std::uint32_t PpmdH::createSuccessors(bool skip, State *p1)
{
    std::uint32_t pc = minContext_;
    const std::uint32_t upBranch = foundState_->successor();
    State *ps[maxO];
    unsigned n = 0;
    State *p = nullptr;
    if (!skip) {
        ps[n++] = foundState_;
        if (!ctx(pc)->suffix)
            goto noLoop;
    }
    {
        bool entered = false;
        // updateModel has often found the symbol in the suffix context already; its state saves
        // the first search.
        if (p1) {
            p = p1;
            pc = ctx(pc)->suffix;
            entered = true;
        }
        for (;;) {
            if (!entered) {
                pc = ctx(pc)->suffix;
                Context *c = ctx(pc);
                if (c->numStats != 1) {
                    p = st(c->stats);
                    State *end = p + c->numStats;
                    while (p->symbol != foundState_->symbol)
                        if (++p == end)
                            return 0;
                } else {
                    p = c->oneState();
                }
            }
            entered = false;
            if (p->successor() != upBranch) {
                pc = p->successor();
                break;
            }
            if (n >= unsigned(maxO))
                return 0;
            ps[n++] = p;
            if (!ctx(pc)->suffix)
                break;
        }
    }
noLoop:
    if (n == 0)
        return pc;
    if (upBranch == 0 || upBranch >= heapEnd_)
        return 0;
    State up;
    // The new contexts predict the byte that followed in the text, and their successor is the text
    // right after it.
    up.symbol = *at(upBranch);
    up.setSuccessor(upBranch + 1);
    {
        Context *c = ctx(pc);
        if (c->numStats != 1) {
            if (pc <= text_)
                return 0;
            p = st(c->stats);
            State *end = p + c->numStats;
            while (p->symbol != up.symbol)
                if (++p == end)
                    return 0;
            // Derives the first frequency from the symbol's weight in the parent. With frequency
            // 5, 3 symbols and a sum of 12, cf is 4 and s0 is 5, so the result is 1 + 22 / 10 = 3.
            const unsigned cf = p->freq - 1u;
            const unsigned s0 = c->summFreq - c->numStats - cf;
            // Keeps the division below from dividing by 0.
            if (2 * cf > s0 && s0 == 0)
                return 0;
            up.freq = std::uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
        } else {
            up.freq = c->oneState()->freq;
        }
    }
    // Works from the last state collected, the shortest context, to the longest, because each new
    // context needs the one before it as its suffix.
    do {
        const std::uint32_t child = allocContext();
        if (!child)
            return 0;
        Context *c = ctx(child);
        c->numStats = 1;
        *c->oneState() = up;
        c->suffix = pc;
        ps[--n]->setSuccessor(child);
        pc = child;
    } while (n);
    return pc;
}

// Learns the symbol just decoded: strengthens it in the suffix context, adds it to the longer
// contexts that lacked it, and picks the context for the next symbol. Wherever memory runs out or
// the tables do not fit together, it jumps to restart.
void PpmdH::updateModel()
{
    const State fsCopy = *foundState_;
    State fs = fsCopy;
    State *p = nullptr;
    std::uint32_t successor;
    std::uint32_t suffix = ctx(minContext_)->suffix;
    if (fs.freq < maxFreq / 4 && suffix != 0) {
        Context *pc = ctx(suffix);
        if (pc->numStats != 1) {
            p = st(pc->stats);
            if (p->symbol != fs.symbol) {
                State *end = p + pc->numStats;
                do
                    if (++p == end)
                        goto restart;
                while (p->symbol != fs.symbol);
                if (p[0].freq >= p[-1].freq) {
                    std::swap(p[0], p[-1]);
                    --p;
                }
            }
            if (p->freq < maxFreq - 9) {
                p->freq = std::uint8_t(p->freq + 2);
                pc->summFreq = std::uint16_t(pc->summFreq + 2);
            }
        } else {
            p = pc->oneState();
            p->freq = std::uint8_t(p->freq + (p->freq < 32));
        }
    }
    // Nothing was escaped at full order, so no context lacks the symbol; only its successor has to
    // be made real.
    if (!orderFall_) {
        const std::uint32_t s = createSuccessors(true, p);
        foundState_->setSuccessor(s);
        minContext_ = maxContext_ = s;
        if (!s)
            goto restart;
        return;
    }
    *at(text_++) = fs.symbol;
    // Points behind the byte just stored, where the next one will be written. Until real contexts
    // are needed, this offset stands in for them.
    successor = text_;
    if (text_ >= unitsStart_)
        goto restart;
    if (fs.successor()) {
        // An offset not above text_ is still raw text, while a higher one is a context that
        // exists.
        if (fs.successor() <= text_) {
            const std::uint32_t s = createSuccessors(false, p);
            fs.setSuccessor(s);
            if (!s)
                goto restart;
        }
        // Back at full order, new states can point at the real context directly. The text byte
        // just stored is then not needed if longer contexts are about to get that pointer.
        if (!--orderFall_) {
            successor = fs.successor();
            text_ -= (maxContext_ != minContext_);
        }
    } else {
        foundState_->setSuccessor(successor);
        fs.setSuccessor(minContext_);
    }
    {
        const unsigned ns = ctx(minContext_)->numStats;
        const unsigned s0 = ctx(minContext_)->summFreq - ns - (fs.freq - 1u);
        // Visits the contexts that escaped, from the longest down to the one that knew the symbol,
        // which is left out.
        for (std::uint32_t pcOff = maxContext_; pcOff != minContext_; pcOff = ctx(pcOff)->suffix) {
            Context *pc = ctx(pcOff);
            unsigned ns1 = pc->numStats;
            if (ns1 != 1) {
                // Two states share a unit, so an even count means the last one is full and the
                // table needs another.
                if ((ns1 & 1) == 0) {
                    if ((ns1 >> 1) >= 128)
                        goto restart;
                    const std::uint32_t s = expandUnits(pc->stats, ns1 >> 1);
                    if (!s)
                        goto restart;
                    pc->stats = s;
                }
                pc->summFreq = std::uint16_t(pc->summFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (pc->summFreq <= 8 * ns1)));
            } else {
                const std::uint32_t s = allocUnits(1);
                if (!s)
                    goto restart;
                // The single state overlaps the stats field, so it is copied before stats is set.
                const State one = *pc->oneState();
                *st(s) = one;
                pc->stats = s;
                p = st(s);
                // Frequencies below 30 are doubled, and all others become 120.
                if (p->freq < maxFreq / 4 - 1)
                    p->freq = std::uint8_t(p->freq + p->freq);
                else
                    p->freq = maxFreq - 4;
                pc->summFreq = std::uint16_t(p->freq + initEsc_ + (ns > 3));
            }
            // Weighs the symbol's share where it was found against this context. With frequency 2,
            // summFreq 10 and s0 6, cf is 64 and sf 16; 64 is below 96, so the new state gets 1 +
            // 1 + 1 = 3 and the sum becomes 13.
            unsigned cf = 2 * fs.freq * (pc->summFreq + 6u);
            const unsigned sf = s0 + pc->summFreq;
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                pc->summFreq = std::uint16_t(pc->summFreq + 3);
            } else {
                cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
                pc->summFreq = std::uint16_t(pc->summFreq + cf);
            }
            p = st(pc->stats) + ns1;
            p->setSuccessor(successor);
            p->symbol = fs.symbol;
            p->freq = std::uint8_t(cf);
            pc->numStats = std::uint16_t(++ns1);
        }
    }
    maxContext_ = minContext_ = fs.successor();
    return;
restart:
    restartModel();
    // Tells decodeChar to wipe the mask.
    escCount_ = 0;
}

// Picks the adaptive escape estimate for a context with some symbols masked. The row depends on
// how many are left, the column on four yes-or-no conditions worth 1, 2, 4 and 8. It also sets
// scale_ to the escape's share, to which decodeSymbol2 adds the symbols.
PpmdH::See *PpmdH::makeEscFreq2(Context *c, unsigned diff)
{
    if (c->numStats != 256) {
        const int suffixStats = ctx(c->suffix)->numStats;
        See *s = see2_[ns2Indx_[diff - 1]] + (int(diff) < suffixStats - c->numStats) + 2 * (c->summFreq < 11 * c->numStats) +
                 4 * (numMasked_ > diff) + hiBitsFlag_;
        scale_ = s->mean();
        return s;
    }
    scale_ = 1;
    return &dummySee_;
}

void PpmdH::decodeBinSymbol(Context *c)
{
    State &rs = *c->oneState();
    hiBitsFlag_ = hb2Flag_[foundState_->symbol];
    // The second index packs its parts into 0 to 63: last success 1, suffix size up to 6, the two
    // symbol groups 8 and 16, and 32 when runLength_ is negative.
    std::uint16_t &bs = binSumm_[rs.freq - 1][prevSuccess_ + ns2BSIndx_[ctx(c->suffix)->numStats - 1] + hiBitsFlag_ +
                                              2 * hb2Flag_[rs.symbol] + ((runLength_ >> 26) & 0x20)];
    if (currentShiftCount(totBits) < bs) {
        foundState_ = &rs;
        // Stops at 128, the number of rows in binSumm_.
        rs.freq = std::uint8_t(rs.freq + (rs.freq < 128));
        lowCount_ = 0;
        highCount_ = bs;
        // Moves the estimate about 1/128 of the way towards certainty: 8594 becomes 8594 + 128 -
        // 67 = 8655. On a miss it falls to 8527 instead.
        bs = std::uint16_t(bs + interval - ((bs + 32) >> periodBits));
        prevSuccess_ = 1;
        ++runLength_;
    } else {
        lowCount_ = bs;
        bs = std::uint16_t(bs - ((bs + 32) >> periodBits));
        highCount_ = binScale;
        // The top four of the 14 bits choose the entry: 8527 >> 10 is 8, which gives 4.
        initEsc_ = expEscape[bs >> 10];
        numMasked_ = 1;
        charMask_[rs.symbol] = escCount_;
        prevSuccess_ = 0;
        // A null foundState_ is the sign for an escape, on which decodeChar goes on to a shorter
        // context.
        foundState_ = nullptr;
    }
}

// Must not be given the first state, as it looks at the one before. A single swap is enough to
// keep frequent symbols near the front, where the search begins.
void PpmdH::update1(Context *c, State *p)
{
    (foundState_ = p)->freq = std::uint8_t(p->freq + 4);
    c->summFreq = std::uint16_t(c->summFreq + 4);
    if (p[0].freq > p[-1].freq) {
        std::swap(p[0], p[-1]);
        foundState_ = --p;
        if (p->freq > maxFreq)
            rescale(c);
    }
}

void PpmdH::update2(Context *c, State *p)
{
    (foundState_ = p)->freq = std::uint8_t(p->freq + 4);
    c->summFreq = std::uint16_t(c->summFreq + 4);
    if (p->freq > maxFreq)
        rescale(c);
    // Lifts the mask from all symbols, now that one has been found.
    ++escCount_;
    runLength_ = initRL_;
}

bool PpmdH::decodeSymbol1(Context *c)
{
    scale_ = c->summFreq;
    State *p = st(c->stats);
    const unsigned count = currentCount();
    // The count must lie below the total; anything else means damaged data.
    if (error_ || count >= scale_)
        return false;
    unsigned hiCnt = p->freq;
    if (count < hiCnt) {
        // The bounds are stored before the frequency grows, since decodeRange has to use the
        // values the encoder used.
        highCount_ = hiCnt;
        prevSuccess_ = 2 * hiCnt > scale_;
        runLength_ += int(prevSuccess_);
        hiCnt += 4;
        (foundState_ = p)->freq = std::uint8_t(hiCnt);
        c->summFreq = std::uint16_t(c->summFreq + 4);
        if (hiCnt > maxFreq)
            rescale(c);
        lowCount_ = 0;
        return true;
    }
    if (!foundState_)
        return false;
    prevSuccess_ = 0;
    unsigned i = c->numStats - 1u;
    while ((hiCnt += (++p)->freq) <= count) {
        if (--i == 0) {
            // Taken from the previous symbol, so it has to be read before foundState_ is cleared.
            hiBitsFlag_ = hb2Flag_[foundState_->symbol];
            lowCount_ = hiCnt;
            // No symbol matched, so this is an escape. All symbols of this context are masked, as
            // a shorter context would otherwise still count them.
            charMask_[p->symbol] = escCount_;
            i = (numMasked_ = c->numStats) - 1;
            foundState_ = nullptr;
            do
                charMask_[(--p)->symbol] = escCount_;
            while (--i);
            highCount_ = scale_;
            return true;
        }
    }
    lowCount_ = (highCount_ = hiCnt) - p->freq;
    update1(c, p);
    return true;
}

bool PpmdH::decodeSymbol2(Context *c)
{
    if (c->numStats <= numMasked_)
        return false;
    const unsigned diff = c->numStats - numMasked_;
    See *see = makeEscFreq2(c, diff);
    State *ps[256];
    unsigned n = 0;
    State *p = st(c->stats);
    State *const end = p + c->numStats;
    unsigned hiCnt = 0;
    // Without branches: which symbols are masked is close to random, and mispredictions
    // dominated this loop.
    for (; p != end; ++p) {
        // The state is written to ps each time, but the slot is kept only if the symbol is
        // unmasked. keep is 1 or 0, so 0U - keep is all ones or zero and adds either the frequency
        // or nothing.
        const unsigned keep = charMask_[p->symbol] != escCount_;
        ps[n] = p;
        n += keep;
        hiCnt += p->freq & (0U - keep);
    }
    // The masked symbols should all occur in this shorter context; a different number shows a
    // damaged model.
    if (n != diff)
        return false;
    scale_ += hiCnt;
    const unsigned count = currentCount();
    if (error_ || count >= scale_)
        return false;
    if (count < hiCnt) {
        unsigned k = 0;
        p = ps[0];
        hiCnt = 0;
        while ((hiCnt += p->freq) <= count) {
            if (++k >= n)
                return false;
            p = ps[k];
        }
        lowCount_ = (highCount_ = hiCnt) - p->freq;
        see->update();
        update2(c, p);
    } else {
        lowCount_ = hiCnt;
        highCount_ = scale_;
        for (unsigned k = 0; k < n; ++k)
            charMask_[ps[k]->symbol] = escCount_;
        // An escape raises this estimate by the whole total, so escapes become likelier in similar
        // contexts.
        see->summ = std::uint16_t(see->summ + scale_);
        numMasked_ = c->numStats;
    }
    return true;
}

void PpmdH::normalize(BitInput &in)
{
    for (int i = 0;; ++i) {
        // Shifts a byte out once low_ and low_ + range_ agree in their top byte.
        if ((low_ ^ (low_ + range_)) >= (1U << 24)) {
            if (range_ >= (1U << 15))
                return;
            // The range has become too small while the top bytes still differ, so it is cut at the
            // next 32 KiB boundary. With low_ 0x00FFFFF0 and range_ 0x20, the range becomes 0x10.
            range_ = (0U - low_) & ((1U << 15) - 1);
        }
        // A range of 0 would shift forever, so eight shifts in one call count as an error.
        if (i == 8) {
            error_ = true;
            return;
        }
        code_ = (code_ << 8) | std::uint32_t(in.getByte());
        range_ <<= 8;
        low_ <<= 8;
    }
}

// Returns the next byte, or -1 for damaged data and for an escape out of the root. Offsets are
// checked before use, because they come from a model that the input has shaped.
int PpmdH::decodeChar(BitInput &in)
{
    if (error_ || minContext_ <= text_ || minContext_ > heapEnd_)
        return -1;
    Context *mc = ctx(minContext_);
    if (mc->numStats != 1) {
        if (mc->stats <= text_ || mc->stats > heapEnd_)
            return -1;
        if (!decodeSymbol1(mc))
            return -1;
    } else {
        // The frequency serves as a row index less one, so it has to be 1 to 128.
        if (mc->suffix == 0 || mc->oneState()->freq == 0 || mc->oneState()->freq > 128)
            return -1;
        decodeBinSymbol(mc);
    }
    decodeRange();
    while (!foundState_) {
        normalize(in);
        // A shorter context with exactly as many symbols as are masked has nothing new to offer,
        // so it is passed over. The root's suffix is 0, which fails the test below and ends the
        // decoding.
        do {
            ++orderFall_;
            minContext_ = ctx(minContext_)->suffix;
            if (minContext_ <= text_ || minContext_ > heapEnd_)
                return -1;
        } while (ctx(minContext_)->numStats == numMasked_);
        if (!decodeSymbol2(ctx(minContext_)))
            return -1;
        decodeRange();
    }
    const int symbol = foundState_->symbol;
    // At full order with a real context as successor there is nothing to add to the model, so it
    // just moves on.
    if (!orderFall_ && foundState_->successor() > text_) {
        minContext_ = maxContext_ = foundState_->successor();
    } else {
        updateModel();
        if (escCount_ == 0)
            clearMask();
    }
    normalize(in);
    return error_ ? -1 : symbol;
}

} // namespace kestrum::detail::rar
