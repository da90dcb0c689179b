// The VU1 state memo and the micro-memory hashes. A game switches VU1
// between a few microcode images many times a frame; each switch clears the
// recompiler's quick references, and without the memo the next start would
// walk the program list and compare ranges again.

#include "qnvu/StateMemo.h"

#include "orvex/microVU/MicroVu.h"
#include "platform/env_switches.h"
#include "qnvu/Qnvu.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qnvu {

namespace {

// Remembers, for each VU1 micro-memory image, which programs the quick references named, and puts
// them back when that image returns. stateMemoNotify drives it: it harvests the quick references
// into the entry of the outgoing image, hashes the new memory, then finds or creates that image's
// entry and restores its pairs. The buckets own the entries and cursor points into them, so
// entries are freed through stateMemoClear, which also drops cursor. The map is plain shared state
// without a lock; only the statistics are per thread.
constexpr std::size_t kImageSize = 0x4000;

constexpr std::uint64_t P1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t P2 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P3 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P4 = 0xD6E8FEB86659FD93ull;

// n must be 1 to 63, because a shift by 64 is undefined; the callers pass 17, 27 and 31.
std::uint64_t rotl(std::uint64_t x, int n) {
    return (x << n) | (x >> (64 - n));
}

// Each step can be undone, so distinct inputs keep distinct outputs. The shifts carry high bits
// down to the low ones, which bucketOf selects by.
std::uint64_t fmix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// The first sixteen 64-bit words of the fraction of pi.
constexpr std::uint64_t kPi[16] = {
    0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull,
    0x452821E638D01377ull, 0xBE5466CF34E90C6Cull, 0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull,
    0x9216D5D98979FB1Bull, 0xD1310BA698DFB5ACull, 0x2FFD72DBD01ADFB7ull, 0xB8E1AFED6A267E96ull,
    0xBA7C9045F12C7F99ull, 0x24A19947B3916CF7ull, 0x0801F2E2858EFC16ull, 0x636920D871574E69ull,
};

bool startsWith(const char* value, char c) {
    return value != nullptr && value[0] == c;
}

StateMemoOptions options = stateMemoOptionsFrom(veskar2::env::text("QNVU_STATE_MEMO"),
                                                veskar2::env::text("QNVU_STATE_MEMO_VERIFY"));
int hashChoice = -1; // -1 not decided yet, 0 scalar, 1 AES

// An image is recognised by its hash alone. The program pointers are borrowed, so an entry must
// not outlive a reset of the code cache.
struct Entry {
    ImageHash hash;
    // (list index, program), sorted by list index, one pair per index.
    std::vector<std::pair<std::uint32_t, MicroProgram*>> pairs;
    // VU1's code pointer when the pairs were last written: equal to the
    // current one means nothing was compiled since, so no program gained
    // ranges.
    const std::uint8_t* stamp;
    std::unique_ptr<std::uint8_t[]> image; // verify mode only
};

// Chained hash map; the bucket count is a power of two and grows so that
// there is at most one entry per bucket on average.
std::vector<std::vector<std::unique_ptr<Entry>>> buckets;
std::size_t entryCount = 0;
// The entry of the image seen by the last notify, null before the first one and after a clear. The
// next two fields keep the code pointer and program total of that moment; if either has since gone
// down, the cache was reset.
Entry* cursor = nullptr;
const std::uint8_t* cursorCode = nullptr;
std::uint32_t cursorTotal = 0;

// The mask works as a modulo only for a power of two, hence the start at 8 and the doubling in
// insert.
std::size_t bucketOf(const ImageHash& h, std::size_t count) {
    return static_cast<std::size_t>(h.low ^ (h.high * P1)) & (count - 1);
}

Entry* find(const ImageHash& h) {
    if (buckets.empty())
        return nullptr;
    for (const std::unique_ptr<Entry>& e : buckets[bucketOf(h, buckets.size())])
        if (e->hash == h)
            return e.get();
    return nullptr;
}

// Does not look for a duplicate, so the caller must have had a null from find for this hash.
Entry* insert(std::unique_ptr<Entry> entry) {
    if (buckets.empty())
        buckets.resize(8);
    // With 8 buckets the ninth entry triggers growth to 16. Only the unique_ptrs move, the entries
    // stay at their addresses, so cursor remains valid.
    if (entryCount + 1 > buckets.size()) {
        std::vector<std::vector<std::unique_ptr<Entry>>> grown(buckets.size() * 2);
        for (auto& chain : buckets)
            for (std::unique_ptr<Entry>& e : chain)
                grown[bucketOf(e->hash, grown.size())].push_back(std::move(e));
        buckets = std::move(grown);
    }
    Entry* raw = entry.get();
    buckets[bucketOf(raw->hash, buckets.size())].push_back(std::move(entry));
    ++entryCount;
    return raw;
}

// The search's test: every range of the program equals micro memory.
bool programMatches(const MicroProgram& program, const std::uint8_t* micro) {
    // Ranges are half-open byte offsets. The bounds are tested first, so memcmp cannot read beyond
    // the 0x4000 bytes; a program without ranges matches any memory.
    for (const MicroRange& r : *program.ranges) {
        if (r.start < 0 || r.end < r.start || r.end > static_cast<std::int32_t>(kImageSize))
            return false;
        if (std::memcmp(micro + r.start, program.copy + r.start,
                        static_cast<std::size_t>(r.end - r.start)) != 0)
            return false;
    }
    return true;
}

ImageHash hashImage(const std::uint8_t* image) {
    return stateMemoUsesAes() ? hashImageAes(image) : hashImageScalar(image);
}

using Pairs = std::vector<std::pair<std::uint32_t, MicroProgram*>>;

// Union by list index; where both have an index, `collected` wins.
Pairs merged(const Pairs& kept, const Pairs& collected) {
    // Both inputs must be sorted by index. Kept {0:A, 4:B} with collected {4:C, 6:D} gives {0:A,
    // 4:C, 6:D}.
    Pairs out;
    out.reserve(kept.size() + collected.size());
    std::size_t i = 0, j = 0;
    while (i < kept.size() || j < collected.size()) {
        if (j == collected.size() || (i < kept.size() && kept[i].first < collected[j].first)) {
            out.push_back(kept[i++]);
        } else {
            if (i < kept.size() && kept[i].first == collected[j].first)
                ++i;
            out.push_back(collected[j++]);
        }
    }
    return out;
}

// One forward pass, relying on both lists being sorted. The same index with a different program
// counts as missing, which makes the caller merge.
bool allIn(const Pairs& collected, const Pairs& list) {
    std::size_t i = 0;
    for (const auto& pair : collected) {
        while (i < list.size() && list[i].first < pair.first)
            ++i;
        if (i == list.size() || list[i] != pair)
            return false;
    }
    return true;
}

// Takes the quick references that name a program, in index order, and
// zeroes them. Most are empty: four at a time are tested at once.
void collectQuickReferences(MicroQuickRef* quick, std::uint32_t count, Pairs& out) {
    // The loads below take one reference per 16-byte vector, so another size would break the
    // grouping by four.
    static_assert(sizeof(MicroQuickRef) == 16);
    const __m128i zero = _mm_setzero_si128();
    for (std::uint32_t i = 0; i < count; i += 4) {
        // A tail of fewer than four skips the vector test and goes straight to the loop below, so
        // no load reads past count.
        if (i + 4 <= count) {
            const auto* at = reinterpret_cast<const __m128i*>(quick + i);
            const __m128i any =
                _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                             _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
            // The mask is 0xFFFF only when all 16 ORed bytes are zero, that is when all four
            // references are empty.
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF)
                continue;
        }
        for (std::uint32_t k = i; k < i + 4 && k < count; ++k) {
            if (quick[k].program == nullptr)
                continue;
            out.emplace_back(k, quick[k].program);
            quick[k] = {nullptr, nullptr};
        }
    }
}

} // namespace

// Two 64-bit lanes read the same words with different mixing and meet only in the return. The
// offset added to h1 ties each word to its position.
ImageHash hashImageScalar(const std::uint8_t* image) {
    std::uint64_t h1 = 0x13198A2E03707344ull;
    std::uint64_t h2 = 0x243F6A8885A308D3ull;
    for (std::uint64_t off = 0; off < kImageSize; off += 8) {
        std::uint64_t w;
        std::memcpy(&w, image + off, 8);
        h2 = rotl(h2 ^ (w * P1), 31) * P3;
        h1 = rotl(h1 + ((w ^ P2) * P4), 27) * P1 + off;
    }
    return {fmix(rotl(h1, 17) ^ h2), fmix(h2 * P2 + h1)};
}

// The attribute enables AES instructions for this function alone, so call it only when
// aesHashAvailable is true; otherwise the CPU faults. The result differs from the scalar hash of
// the same image.
__attribute__((target("aes,sse2"))) ImageHash hashImageAes(const std::uint8_t* image) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_set_epi64x(static_cast<long long>(kPi[2 * i]),
                              static_cast<long long>(kPi[2 * i + 1]));
    // Eight lanes take 16 bytes each, so 0x4000 bytes need 128 passes. The data serves as the
    // round key, which lets each aesenc both absorb and mix.
    for (std::size_t block = 0; block < kImageSize; block += 128) {
        const auto* at = reinterpret_cast<const __m128i*>(image + block);
        for (int i = 0; i < 8; ++i)
            a[i] = _mm_aesenc_si128(a[i], _mm_loadu_si128(at + i));
    }
    // Folds the eight lanes into one. The two operands of aesenc play different roles, so swapping
    // them or reordering the steps changes every hash.
    const __m128i t6 = _mm_aesenc_si128(a[6], a[7]);
    const __m128i t2 = _mm_aesenc_si128(a[2], a[3]);
    const __m128i v = _mm_aesenc_si128(_mm_aesenc_si128(a[4], a[5]), t6);
    const __m128i z = _mm_aesenc_si128(
        _mm_aesenc_si128(_mm_aesenc_si128(_mm_aesenc_si128(a[0], a[1]), t2), v), a[0]);
    const __m128i q = _mm_aesenc_si128(_mm_aesenc_si128(v, z), a[4]);
    const __m128i h = _mm_aesenc_si128(_mm_aesenc_si128(_mm_xor_si128(q, z), q), z);
    alignas(16) std::uint64_t out[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), h);
    return {out[0], out[1]};
}

bool aesHashAvailable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    // Bit 25 of ECX in CPUID leaf 1 reports the AES instructions.
    return (c & (1u << 25)) != 0;
}

// The defaults differ: the memo is on when its variable is unset or empty and goes off only for a
// value starting with '0', while verify needs a non-empty value that starts otherwise.
StateMemoOptions stateMemoOptionsFrom(const char* memo, const char* verify) {
    return {!startsWith(memo, '0'), verify != nullptr && verify[0] != '\0' && verify[0] != '0'};
}

StateMemoOptions stateMemoOptions() {
    return options;
}

// Decided at first use and then kept, so that all hashes in the map come from the same function.
bool stateMemoUsesAes() {
    if (hashChoice < 0)
        hashChoice = aesHashAvailable() && !veskar2::env::on("QN_VU_HASH_SCALAR");
    return hashChoice == 1;
}

// Emptying the buckets makes the next insert start at 8 again. With cursor null, the next harvest
// is dropped instead of being written to a freed entry.
void stateMemoClear() {
    buckets.clear();
    buckets.shrink_to_fit();
    entryCount = 0;
    cursor = nullptr;
    cursorCode = nullptr;
    cursorTotal = 0;
}

namespace {
thread_local StateMemoThreadStats threadStats;
} // namespace

StateMemoThreadStats stateMemoThreadStats() {
    return threadStats;
}

// Call it once the new image is in micro memory but while the quick references still describe the
// old one. With the memo off it falls back to a plain clear.
void stateMemoNotify() {
    MicroVuState& mVU = microVU1;
    if (!options.on) {
        CpuMicroVU1.clear(0, 0);
        return;
    }
    const std::uint64_t cycles0 = __rdtsc();
    threadStats.switches += 1;
    // Must precede the use of cursor below, as entries from before a reset may name programs that
    // are gone.
    if (cursor != nullptr && (mVU.codeCurrent < cursorCode || mVU.programTotal < cursorTotal))
        stateMemoClear(); // the code cache was reset since

    Pairs collected;
    // Runs even without a cursor, because it also empties the quick references of the outgoing
    // image.
    collectQuickReferences(mVU.quick, mVU.progSize / 2, collected);

    const std::uint8_t* const code = mVU.codeCurrent;
    if (cursor != nullptr) {
        // If code was compiled since the entry was stamped, its older pairs may be out of date, so
        // the fresh harvest replaces them. Otherwise they still hold, and a harvest that adds
        // something is merged in.
        if (cursor->stamp != code) {
            cursor->pairs = std::move(collected);
            cursor->stamp = code;
        } else if (!allIn(collected, cursor->pairs)) {
            cursor->pairs = merged(cursor->pairs, collected);
        }
    }
    std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
    mVU.cleared = 0;

    // At 65536 entries the whole map is dropped. Doing this before find keeps entry from pointing
    // at freed memory.
    if (entryCount > 65535)
        stateMemoClear();

    const std::uint8_t* micro = memories.vu1Micro;
    const ImageHash hash = hashImage(micro);
    Entry* entry = find(hash);
    if (entry == nullptr) {
        // A new entry has no pairs, so nothing is restored this time; the next notify fills it
        // from what the run has looked up.
        auto fresh = std::make_unique<Entry>();
        fresh->hash = hash;
        fresh->stamp = code;
        if (options.verify) {
            fresh->image = std::make_unique<std::uint8_t[]>(kImageSize);
            std::memcpy(fresh->image.get(), micro, kImageSize);
        }
        entry = insert(std::move(fresh));
        threadStats.fresh += 1;
    } else if (entry->stamp == code) {
        threadStats.hits += 1;
        for (const auto& [index, program] : entry->pairs) {
            // A failed check leaves this reference empty but keeps the pair in the entry.
            if (options.verify && !programMatches(*program, micro))
                continue;
            mVU.quick[index] = {program->managers[index], program};
            threadStats.restored += 1;
        }
    } else {
        // Say A was stamped at code pointer 100 and B then compiled up to 140: on return to A, 100
        // differs from 140, so its pairs are dropped and gathered anew.
        threadStats.stale += 1;
        entry->pairs.clear();
        entry->stamp = code;
    }
    cursor = entry;
    cursorCode = code;
    cursorTotal = mVU.programTotal;
    threadStats.cycles += __rdtsc() - cycles0;
}

StateMemoStats stateMemoStats() {
    return {entryCount, buckets.size()};
}

// While the memo is off, notify neither harvests nor watches for cache resets, so entries from
// before a change cannot be carried over.
void setStateMemoOptions(StateMemoOptions o) {
    if (o.on != options.on || o.verify != options.verify)
        stateMemoClear();
    options = o;
}

// A request for AES on a CPU without it is ignored. A change of function clears the map, since old
// hashes would not match new ones.
void setStateMemoHash(bool aes) {
    if (aes && !aesHashAvailable())
        return;
    if (hashChoice != static_cast<int>(aes))
        stateMemoClear();
    hashChoice = aes ? 1 : 0;
}

} // namespace qnvu
