/*
 * Rewrites matrices inside a copy of E's send so that it holds a state blended between the scans E
 * and L by the weight w. patchInBetweenSend blends the camera first, gathers one BlendEntry for
 * each distinct bone matrix, writes the results back, and then calls patchObjectMatrices, which
 * does its own pairing by key and distance. Offsets recorded in E index straight into sendCopy, so
 * the copy must have the layout of the bytes E was scanned from. diagnose adds to process-wide
 * atomic counters and leaves the copy alone.
 */
#include "vu1/figure/figure_patch.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "vu1/figure/figure_blend.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>

namespace veskar2 {

namespace {

// -1 means no override, so the environment switch decides; 0 and 1 force the answer.
std::atomic<int> g_bonesOverride{-1};
std::atomic<std::uint64_t> g_bonesCalls{0};
std::atomic<std::uint64_t> g_bonesMixed{0};
std::atomic<std::uint64_t> g_bonesFigures{0};
std::atomic<std::uint64_t> g_bonesPictures{0};

// One distinct earlier matrix with the later matrix it was paired with and their blend. The bytes
// of earlier are the lookup key, so parts that share a matrix share the entry and get identical
// results.
struct BlendEntry {
    float blended[16];
    float earlier[16];
    float later[16];
    // Set when the same earlier matrix was paired with two different later ones. Nothing clears
    // it, and a conflicting entry is not written anywhere.
    bool conflict = false;
    bool failed = false;
};

// Tells which matrix positions of a part may be blended. The test for 8 comes first, so an
// eight-matrix part uses positions 1, 3, 5 and 7 even when startsAt35or75 is set. Other parts with
// that flag are admitted only if they have a single matrix, and a three-matrix part skips its
// middle one.
bool admitted(const FigurePart& p, int j) {
    const int n = p.matrixCount;
    if (n == 8) {
        return (j & 1) == 1;
    }
    if (p.startsAt35or75) {
        return n == 1 && j == 0;
    }
    if (n == 3) {
        return j != 1;
    }
    return true;
}

// Hashes the 64 bytes as eight words. The result only picks where probing starts; equality is
// decided by sameBytes, so a collision costs extra steps and not a wrong match.
std::uint64_t matrixKey(const float* m) {
    std::uint64_t words[8];
    std::memcpy(words, m, 64);
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t w : words) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        // BlendTable masks off the high bits, so they are folded down into the low ones here.
        h ^= h >> 32;
    }
    return h;
}

// Compares bits and not values: 0.0 and -0.0 differ, while a NaN equals an identical NaN.
bool sameBytes(const float* a, const float* b) {
    return std::memcmp(a, b, 64) == 0;
}

bool allFinite(const float* m) {
    for (int i = 0; i < 16; ++i) {
        if (!std::isfinite(m[i])) {
            return false;
        }
    }
    return true;
}

// Open addressing over entry indexes, keyed by the earlier matrix's bytes.
class BlendTable {
public:
    // Takes the largest number of entries that will be added. The size is a power of two of at
    // least twice that, so mask_ works as a modulus and half the slots or more stay empty. For 20
    // matrices it grows 16, 32, 64.
    explicit BlendTable(std::size_t matrices) {
        std::size_t size = 16;
        while (size < 2 * matrices) {
            size <<= 1;
        }
        slots_.assign(size, -1);
        mask_ = size - 1;
    }
    // The slot that holds the matrix's entry or the empty slot where it goes.
    std::int32_t* slot(const float* earlier) {
        // Linear probing that wraps at the end of the table. The loop has no other exit than a
        // match or an empty slot, so it relies on the constructor's spare room. Entries are not
        // removed, hence an empty slot proves the matrix is absent.
        for (std::size_t i = matrixKey(earlier) & mask_;; i = (i + 1) & mask_) {
            std::int32_t& s = slots_[i];
            if (s < 0 || sameBytes(entries[s].earlier, earlier)) {
                return &s;
            }
        }
    }
    const BlendEntry* find(const float* earlier) {
        const std::int32_t s = *slot(earlier);
        return s < 0 ? nullptr : &entries[s];
    }
    std::vector<BlendEntry> entries;

private:
    std::vector<std::int32_t> slots_;
    std::size_t mask_ = 0;
};

// The offset is tested first because the unsigned subtraction would wrap for an offset past the
// end. With 100 bytes and offset 40, 60 remain, so a 64-byte write is refused.
bool roomFor(const std::vector<std::uint8_t>& copy, std::uint32_t offset, std::size_t bytes) {
    return offset <= copy.size() && copy.size() - offset >= bytes;
}

bool writable(const FigurePart& p, int j, const std::vector<std::uint8_t>& copy) {
    return p.patchable && roomFor(copy, p.offsets[j], 64);
}

// Finds a group's root and halves the path on the way by pointing each visited node at its
// grandparent. Roots themselves do not change.
std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Joins parts that share an admitted matrix into figures, then counts the figures with at least
// one part that was not fully patched. Parts with matrices {A, B} and {B, C} form one figure, and
// a part with only {D} forms another. It reads matrices from E, so it does not matter that the
// copy has already been patched.
void diagnose(const FigureScan& E, BlendTable& table, const std::vector<std::uint8_t>& copy,
              PatchStats& stats) {
    const std::size_t n = E.parts.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::vector<bool> held(n, false);
    std::unordered_map<const BlendEntry*, std::size_t> byEntry;
    std::map<std::array<std::uint8_t, 64>, std::size_t> byBytes;
    for (std::size_t i = 0; i < n; ++i) {
        const FigurePart& p = E.parts[i];
        int t = 0, o = 0;
        for (int j = 0; j < p.matrixCount; ++j) {
            if (!admitted(p, j)) {
                continue;
            }
            t += 1;
            const BlendEntry* e = table.find(p.matrices[j]);
            // The same conditions under which patchInBetweenSend writes a matrix, so o counts the
            // written ones among the t admitted. The two must change together.
            if (e != nullptr && !e->conflict && !e->failed && writable(p, j, copy)) {
                o += 1;
            }
            std::size_t first = i;
            // Entries are compared by address, which holds because the table does not grow during
            // this call. A matrix without an entry is grouped by its bytes instead.
            if (e != nullptr) {
                first = byEntry.emplace(e, i).first->second;
            } else {
                std::array<std::uint8_t, 64> bytes;
                std::memcpy(bytes.data(), p.matrices[j], 64);
                first = byBytes.emplace(bytes, i).first->second;
            }
            // Hangs part i's group under the group of the part that first showed this matrix. For
            // a matrix seen for the first time, first is i and nothing changes.
            parent[findRoot(parent, i)] = findRoot(parent, first);
        }
        if (o > 0 && o != t) {
            stats.mixedParts += 1;
        }
        // A part with vertices is held unless every admitted matrix was written. One with no
        // admitted matrix at all has t == 0 and is held too.
        held[i] = p.vertexTotal != 0 && !(t > 0 && o == t);
    }
    std::vector<std::uint8_t> figureHeld(n, 0), figurePicture(n, 0);
    // Roots are final only after all the unions above, so the marks are gathered in a pass of
    // their own.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = findRoot(parent, i);
        if (held[i]) {
            figureHeld[r] = 1;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = findRoot(parent, i);
        if (figureHeld[r]) {
            if (E.parts[i].startsAt35or75) {
                stats.wouldHoldPicture = 1;
            }
        }
        // A root is its own representative, so testing r == i counts each figure once.
        if (r == i && figureHeld[r]) {
            stats.wouldHoldFigures += 1;
        }
    }
    // fetch_add returns the value from before the addition, so the amount is added again to get
    // the new total. The whole stats fields are added, which means they must be zero on entry to
    // count one patch.
    const std::uint64_t calls = g_bonesCalls.fetch_add(1) + 1;
    const std::uint64_t mixed = g_bonesMixed.fetch_add(stats.mixedParts) + stats.mixedParts;
    const std::uint64_t figures =
        g_bonesFigures.fetch_add(stats.wouldHoldFigures) + stats.wouldHoldFigures;
    const std::uint64_t pictures =
        g_bonesPictures.fetch_add(stats.wouldHoldPicture) + stats.wouldHoldPicture;
    if (calls % 300 == 0) {
        log::print(log::blocks::figBones,
                   "patches=%llu mixed_parts=%llu would_hold_figures=%llu "
                   "would_hold_pictures=%llu\n",
                   static_cast<unsigned long long>(calls), static_cast<unsigned long long>(mixed),
                   static_cast<unsigned long long>(figures),
                   static_cast<unsigned long long>(pictures));
    }
}

} // namespace

// A forced value wins over the environment. The switch is read once, on the first call that gets
// past the override, and later changes to the variable have no effect.
bool figBonesDiagnostics() {
    const int forced = g_bonesOverride.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return forced != 0;
    }
    static const bool on = veskar2::env::on("VX_FIG_BONES");
    return on;
}

void setFigBonesDiagnosticsForTest(bool on) {
    g_bonesOverride.store(on ? 1 : 0);
}

// Four separate loads, so totals read while another thread is in diagnose may belong to different
// calls.
FigBonesTotals figBonesTotals() {
    return {g_bonesCalls.load(), g_bonesMixed.load(), g_bonesFigures.load(),
            g_bonesPictures.load()};
}

// match[i] is the index in L of the partner of E's part i, negative for none. Returns the number
// of part and object matrices written; camera and zero blocks show up only in stats. When the
// camera cannot be blended it sets cut and returns 0.
std::uint64_t patchInBetweenSend(std::vector<std::uint8_t>& sendCopy, const FigureScan& E,
                                 const FigureScan& L, const std::vector<std::int32_t>& match,
                                 float w, PatchStats& stats) {
    if (E.cameraBlocks.empty() || L.cameraBlocks.empty()) {
        stats.cut = 1;
        return 0;
    }
    ZeroBlock camera;
    // Done before any write, so a cut leaves sendCopy unchanged.
    if (!blendCameraBlock(L.cameraBlocks[0], E.cameraBlocks[0], w, 20.0f, 400.0f, camera)) {
        stats.cut = 1;
        return 0;
    }

    // Counts every matrix, admitted or not, which is an upper bound on the entries and so
    // satisfies BlendTable's constructor.
    std::size_t total = 0;
    for (const FigurePart& p : E.parts) {
        total += p.matrixCount;
    }
    BlendTable table(total);
    table.entries.reserve(total);
    for (std::size_t i = 0; i < E.parts.size(); ++i) {
        const FigurePart& p = E.parts[i];
        // A match list shorter than E.parts counts as no partner for the rest.
        const std::int32_t m = i < match.size() ? match[i] : -1;
        if (m < 0 || std::size_t(m) >= L.parts.size() || p.matrixCount == 0) {
            continue;
        }
        const FigurePart& l = L.parts[m];
        // Matrices are paired by position, up to the shorter of the two parts; which positions
        // count is decided by the earlier part.
        for (int j = 0; j < l.matrixCount && j < p.matrixCount; ++j) {
            if (!admitted(p, j)) {
                continue;
            }
            std::int32_t* slot = table.slot(p.matrices[j]);
            if (*slot >= 0) {
                BlendEntry& e = table.entries[*slot];
                if (!sameBytes(e.later, l.matrices[j])) {
                    e.conflict = true;
                }
                continue;
            }
            // The slot receives the entry's index before the push, so the size at that moment is
            // the right number.
            BlendEntry e;
            std::memcpy(e.earlier, p.matrices[j], 64);
            std::memcpy(e.later, l.matrices[j], 64);
            e.failed = !blendBoneMatrix(l.matrices[j], p.matrices[j], w, e.blended);
            *slot = static_cast<std::int32_t>(table.entries.size());
            table.entries.push_back(e);
        }
    }

    // Needs a pass of its own because a conflict may surface at the last part. It covers unmatched
    // parts too: one that shares a matrix with a matched part gets the same blend, so the two stay
    // joined. Each admitted matrix raises exactly one of the counters.
    for (const FigurePart& p : E.parts) {
        for (int j = 0; j < p.matrixCount; ++j) {
            if (!admitted(p, j)) {
                continue;
            }
            const BlendEntry* e = table.find(p.matrices[j]);
            if (e == nullptr) {
                stats.unpaired += 1;
            } else if (e->conflict) {
                stats.conflict += 1;
            } else if (e->failed) {
                stats.blendFailed += 1;
            } else if (!writable(p, j, sendCopy)) {
                stats.notPatchable += 1;
            } else {
                std::memcpy(sendCopy.data() + p.offsets[j], e->blended, 64);
                stats.partMatricesWritten += 1;
            }
        }
    }

    if (figBonesDiagnostics()) {
        diagnose(E, table, sendCopy, stats);
    }

    const std::uint64_t objects = patchObjectMatrices(sendCopy, E, L, w, stats);

    const ZeroBlock& first = E.cameraBlocks[0];
    // Only blocks whose first 128 bytes equal those of the first camera block are replaced; a
    // block with other contents keeps its own.
    for (const ZeroBlock& block : E.cameraBlocks) {
        if (block.patchable && roomFor(sendCopy, block.offset, 128) &&
            std::memcmp(block.data, first.data, 128) == 0) {
            std::memcpy(sendCopy.data() + block.offset, camera.data, 128);
            stats.cameraBlocksWritten += 1;
        }
    }
    // These blocks hold what a camera block has from byte 64 on, so both 64-byte pieces are
    // compared with the pieces at 64 and 128. The count of 8 vectors guarantees the 128 bytes
    // compared. Only the first piece is replaced.
    for (const ZeroBlock& block : E.zeroBlocks) {
        if (block.patchable && block.count >= 8 && roomFor(sendCopy, block.offset, 64) &&
            std::memcmp(block.data, first.data + 64, 64) == 0 &&
            std::memcmp(block.data + 64, first.data + 128, 64) == 0) {
            std::memcpy(sendCopy.data() + block.offset, camera.data + 64, 64);
            stats.zeroBlocksWritten += 1;
        }
    }
    return std::uint64_t(stats.partMatricesWritten) + objects;
}

// Pairs each record of E with the nearest record of L that has the same key, then writes the
// blends. Records left out for want of a clear partner keep their bytes and count as kept.
std::uint64_t patchObjectMatrices(std::vector<std::uint8_t>& sendCopy, const FigureScan& E,
                                  const FigureScan& L, float w, PatchStats& stats) {
    // A key still equal to figHashSeed means that no vertices were hashed after the matrix, so
    // there is nothing to recognise the object by.
    const auto takes = [](const ObjectMatrixRecord& r) {
        return r.patchable && r.key != figHashSeed && allFinite(r.matrix);
    };
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> later;
    for (std::uint32_t i = 0; i < L.objectMatrices.size(); ++i) {
        if (takes(L.objectMatrices[i])) {
            later[L.objectMatrices[i].key].push_back(i);
        }
    }
    struct Entry {
        std::uint64_t key;
        float later[16];
        float earlier[16];
        float blended[16];
        bool failed;
        bool conflict;
    };
    std::vector<Entry> entries;
    // Entry indexes by key, in the order the entries were made.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> entriesByKey;
    std::vector<std::int32_t> entryOf(E.objectMatrices.size(), -1);
    for (std::uint32_t qi = 0; qi < E.objectMatrices.size(); ++qi) {
        const ObjectMatrixRecord& q = E.objectMatrices[qi];
        if (!takes(q)) {
            continue;
        }
        const auto it = later.find(q.key);
        if (it == later.end()) {
            continue;
        }
        // Distances are squared, so 90000 is a limit of 300 units. A second below zero means no
        // rival yet.
        double bestDistance = 90000.0;
        long best = -1;
        double second = -1.0;
        for (std::uint32_t li : it->second) {
            const ObjectMatrixRecord& c = L.objectMatrices[li];
            // An exact copy of the current best is no rival; counted as one, it would tie and make
            // the pairing look ambiguous.
            if (best >= 0 && sameBytes(c.matrix, L.objectMatrices[best].matrix)) {
                continue;
            }
            double largest = 0.0;
            // The first twelve elements must each agree within 0.2. The translation in 12 to 14 is
            // measured separately below.
            for (int k = 0; k < 12; ++k) {
                largest = std::fmax(largest, std::fabs(double(c.matrix[k]) - q.matrix[k]));
            }
            if (!(largest <= 0.2)) {
                continue;
            }
            double d = 0.0;
            for (int k = 12; k < 15; ++k) {
                const double diff = double(c.matrix[k]) - q.matrix[k];
                d += diff * diff;
            }
            // A new best pushes the old one down to second. A candidate beyond the limit cannot be
            // best but still counts as a rival.
            if (d <= bestDistance) {
                if (best >= 0) {
                    second = bestDistance;
                }
                bestDistance = d;
                best = li;
            } else if (second < 0.0 || d < second) {
                second = d;
            }
        }
        // Accepts the best only if it has no rival or the rival is more than twice as far, which
        // is 4 in squares. Squared distances 25 and 100 are refused, 25 and 101 pass.
        if (best < 0 || !(second < 0.0 || second > 4.0 * bestDistance)) {
            continue;
        }
        const ObjectMatrixRecord& l = L.objectMatrices[best];
        long found = -1;
        std::vector<std::uint32_t>& sameKey = entriesByKey[q.key];
        for (std::uint32_t k : sameKey) {
            if (sameBytes(entries[k].later, l.matrix)) {
                found = static_cast<long>(k);
                break;
            }
        }
        if (found < 0) {
            Entry e{};
            e.key = q.key;
            std::memcpy(e.later, l.matrix, 64);
            std::memcpy(e.earlier, q.matrix, 64);
            e.failed = !blendBoneMatrix(l.matrix, q.matrix, w, e.blended) || !allFinite(e.blended);
            e.conflict = false;
            entries.push_back(e);
            found = static_cast<long>(entries.size()) - 1;
            sameKey.push_back(static_cast<std::uint32_t>(found));
        } else if (!sameBytes(entries[found].earlier, q.matrix)) {
            entries[found].conflict = true;
        }
        entryOf[qi] = static_cast<std::int32_t>(found);
    }
    std::uint64_t written = 0;
    for (std::uint32_t i = 0; i < E.objectMatrices.size(); ++i) {
        const ObjectMatrixRecord& r = E.objectMatrices[i];
        const Entry* e = entryOf[i] >= 0 ? &entries[entryOf[i]] : nullptr;
        // The object did not change between the scans, so there is nothing to write and neither
        // counter moves.
        if (e != nullptr && !e->conflict && sameBytes(r.matrix, e->later)) {
            continue;
        }
        if (e != nullptr && !e->conflict && !e->failed && r.patchable &&
            roomFor(sendCopy, r.offset, 64)) {
            std::memcpy(sendCopy.data() + r.offset, e->blended, 64);
            stats.objectMatricesWritten += 1;
            written += 1;
        } else {
            stats.objectMatricesKept += 1;
        }
    }
    return written;
}

} // namespace veskar2
