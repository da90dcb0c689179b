/*
 * Pairs query parts with candidate parts of the same identity and program that lie close by,
 * giving each query a candidate index or -1. Candidates are indexed by the grid cell of their
 * centroid, and a query looks through its own cell and the neighbours, comparing vertices there. A
 * pair is then dropped if a rival is nearly as close, if one side is mirrored, or if several
 * queries want the same candidate. The two public matchers differ in their index and in how they
 * look for a rival outside those cells: one uses hash maps, the other a flat table with a filter
 * and shortcuts.
 */
#include "vu1/figure/figure_match.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

namespace veskar2 {

namespace {

// When set, all cells get the same key, so only the full cell comparison keeps them apart.
std::atomic<bool> g_collideCells{false};

struct Cell {
    std::uint64_t identity;
    std::uint64_t program;
    // Cell numbers are signed values held as unsigned, so that stepping to a neighbour wraps
    // instead of overflowing.
    std::uint32_t x, y, z;
    bool operator==(const Cell&) const = default;
};

std::uint32_t cellCoordinate(float v, float size) {
    const float f = std::floor(v / size);
    // With size 100, 250 falls in cell 2 and -50 in cell -1, stored as 0xFFFFFFFF. NaN and values
    // outside the 32-bit range share one cell number, because converting them to an integer would
    // be undefined.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) {
        return 0x80000000u;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(f));
}

Cell cellOf(const FigurePart& p, float size) {
    return {p.identityKey, p.programKey, cellCoordinate(p.centroid[0], size),
            cellCoordinate(p.centroid[1], size), cellCoordinate(p.centroid[2], size)};
}

std::uint64_t fnvCellKey(const Cell& c) {
    if (g_collideCells.load(std::memory_order_relaxed)) {
        return 0x5A5A5A5A5A5A5A5Aull;
    }
    // Fields are packed one by one because hashing the struct itself would take in padding bytes
    // of unspecified value.
    std::uint8_t b[28];
    std::memcpy(b, &c.identity, 8);
    std::memcpy(b + 8, &c.program, 8);
    std::memcpy(b + 16, &c.x, 4);
    std::memcpy(b + 20, &c.y, 4);
    std::memcpy(b + 24, &c.z, 4);
    return figHashBytes(figHashSeed, b, sizeof b);
}

// Spreads the key's bits over the whole word. Each step can be undone, so different inputs never
// give the same output.
std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t fastCellKey(const Cell& c) {
    if (g_collideCells.load(std::memory_order_relaxed)) {
        return 0x5A5A5A5A5A5A5A5Aull;
    }
    const std::uint64_t base =
        c.identity * 0x9E3779B97F4A7C15ull ^ c.program * 0xC2B2AE3D27D4EB4Full;
    // y and z fill separate halves of one word before multiplying. Different cells may still get
    // equal keys, which the search tolerates.
    return mix64(base ^ c.x * 0x165667B19E3779F9ull ^
                 (std::uint64_t(c.y) << 32 | c.z) * 0xD6E8FEB86659FD93ull);
}

// Mean distance between vertices of equal index. Both parts must have the same vertex count, and
// not zero; matchWith checks this before calling.
double vertexDistance(const FigurePart& a, const FigurePart& b) {
    double sum = 0.0;
    for (int i = 0; i < a.vertexCount; ++i) {
        const double dx = double(a.worldVertices[i][0]) - b.worldVertices[i][0];
        const double dy = double(a.worldVertices[i][1]) - b.worldVertices[i][1];
        const double dz = double(a.worldVertices[i][2]) - b.worldVertices[i][2];
        sum += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return sum / a.vertexCount;
}

double centroidDistance(const FigurePart& a, const FigurePart& b) {
    const double dx = double(a.centroid[0]) - b.centroid[0];
    const double dy = double(a.centroid[1]) - b.centroid[1];
    const double dz = double(a.centroid[2]) - b.centroid[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Reads the upper 3x3 of a matrix with four floats to a row, hence indices 0 to 2, 4 to 6 and 8 to
// 10.
bool negativeDeterminant(const float* m) {
    const double d = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                     double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                     double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    return d < 0.0;
}

// True when one of the first eight shared matrices flips handedness between the parts, a pair of
// matrices that blendBoneMatrix would refuse as well. Parts without matrices count as not
// mirrored.
bool mirrored(const FigurePart& q, const FigurePart& c) {
    const int n = std::min<int>(std::min<int>(q.matrixCount, c.matrixCount), 8);
    for (int k = 0; k < n; ++k) {
        if (negativeDeterminant(q.matrices[k]) != negativeDeterminant(c.matrices[k])) {
            return true;
        }
    }
    return false;
}

// Two entries are enough to answer "nearest except i", since at most one of them can be i. This
// relies on a candidate being added once per query, which holds because the cells visited are all
// different.
struct Near {
    double d[2] = {std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
    long index[2] = {-1, -1};
    void add(double dist, long i) {
        if (dist < d[0]) {
            d[1] = d[0];
            index[1] = index[0];
            d[0] = dist;
            index[0] = i;
        } else if (dist < d[1]) {
            d[1] = dist;
            index[1] = i;
        }
    }
    double excluding(long i) const { return index[0] != i ? d[0] : d[1]; }
};

// The search both matchers share; `lookup(key, cell, visit)` calls visit on
// each candidate index listed under the key, in list order. Every candidate
// found is checked against the cell it was looked up for, so a key that two
// cells share pairs nothing across them. `fallback(query, best)` returns the
// nearest other candidate of the query's identity and program.
template <typename KeyOf, typename Lookup, typename Fallback>
std::vector<std::int32_t> matchWith(const std::vector<FigurePart>& candidates,
                                    const std::vector<FigurePart>& queries, float cell,
                                    float ambiguity, MatchStats& stats, KeyOf keyOf, Lookup lookup,
                                    Fallback fallback, const std::vector<Cell>& candidateCells) {
    // Runs parallel to queries; values are indices into candidates, and -1 means no pair.
    std::vector<std::int32_t> result(queries.size(), -1);
    std::vector<std::uint32_t> claims(candidates.size(), 0);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
        const FigurePart& q = queries[qi];
        // Counters are added to and not reset, so a caller can gather totals over many frames.
        // Each query ends up in exactly one of the other counters.
        stats.parts += 1;
        if (q.vertexCount == 0) {
            stats.noVertices += 1;
            continue;
        }
        const Cell own = cellOf(q, cell);
        double best = inf;
        double second = inf;
        long bestIndex = -1;
        // The two nearest centroids met in the 27 cells, of any vertex count.
        Near near;
        for (std::uint32_t dx = 0; dx < 3; ++dx) {
            for (std::uint32_t dy = 0; dy < 3; ++dy) {
                for (std::uint32_t dz = 0; dz < 3; ++dz) {
                    // Offsets 0 to 2 less 1 give -1 to 1. From cell 0 the lower neighbour wraps to
                    // 0xFFFFFFFF, the same value cellCoordinate stores for cell -1.
                    const Cell at{own.identity, own.program, own.x + dx - 1, own.y + dy - 1,
                                  own.z + dz - 1};
                    lookup(keyOf(at), [&](std::uint32_t ci) {
                        if (!(candidateCells[ci] == at)) {
                            return;
                        }
                        const FigurePart& c = candidates[ci];
                        near.add(centroidDistance(q, c), ci);
                        if (c.vertexCount != q.vertexCount) {
                            return;
                        }
                        const double d = vertexDistance(q, c);
                        // On a tie the candidate seen first stays best and the other becomes
                        // second, so visiting order matters.
                        if (d < best) {
                            second = best;
                            best = d;
                            bestIndex = ci;
                        } else if (d < second) {
                            second = d;
                        }
                    });
                }
            }
        }
        // Neighbouring cells can hold parts almost two cells away along an axis, so the distance
        // itself needs a limit too.
        if (bestIndex < 0 || best > cell) {
            stats.noCandidate += 1;
            continue;
        }
        // No second candidate with this vertex count was met. The fallback then offers a centroid
        // distance, to parts of any vertex count, in place of a vertex distance.
        if (!std::isfinite(second)) {
            second = fallback(q, static_cast<std::uint32_t>(bestIndex), best, near);
        }
        // With ambiguity 2 and best 3, a rival at 5 rejects the pair and one at 7 does not. A best
        // of exactly 0 is never ambiguous, as no distance is below 0.
        if (second < double(ambiguity) * best) {
            stats.ambiguous += 1;
            continue;
        }
        if (mirrored(q, candidates[bestIndex])) {
            stats.mirror += 1;
            continue;
        }
        result[qi] = static_cast<std::int32_t>(bestIndex);
        claims[bestIndex] += 1;
    }
    for (auto& r : result) {
        // All queries that claimed the candidate lose it, not just the later ones: two claimants
        // add 2 to claimedTwice. This waits until every claim is in.
        if (r >= 0 && claims[r] > 1) {
            r = -1;
            stats.claimedTwice += 1;
        }
    }
    for (auto r : result) {
        if (r >= 0) {
            stats.matched += 1;
        }
    }
    return result;
}

std::vector<Cell> cellsOf(const std::vector<FigurePart>& candidates, float cell) {
    std::vector<Cell> cells(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        cells[i] = cellOf(candidates[i], cell);
    }
    return cells;
}

} // namespace

void setFigureCellKeyCollisionsForTest(bool on) {
    // Change this only between matches: an index built under one setting cannot be searched with
    // keys made under the other.
    g_collideCells.store(on, std::memory_order_relaxed);
}

std::vector<std::int32_t> matchFigureParts(const std::vector<FigurePart>& candidates,
                                           const std::vector<FigurePart>& queries, float cell,
                                           float ambiguity, MatchStats& stats) {
    const std::vector<Cell> cells = cellsOf(candidates, cell);
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> byKeys; // by identity ^ program
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        // A query without vertices is skipped in matchWith, so such candidates could never be
        // paired; leaving them out also stops them acting as rivals.
        if (candidates[i].vertexCount == 0) {
            continue;
        }
        grid[fnvCellKey(cells[i])].push_back(i);
        byKeys[candidates[i].identityKey * 31 ^ candidates[i].programKey].push_back(i);
    }
    const auto lookup = [&](std::uint64_t key, const auto& visit) {
        const auto it = grid.find(key);
        if (it != grid.end()) {
            for (std::uint32_t ci : it->second) {
                visit(ci);
            }
        }
    };
    const auto fallback = [&](const FigurePart& q, std::uint32_t bestIndex, double, const Near&) {
        double nearest = std::numeric_limits<double>::infinity();
        const auto it = byKeys.find(q.identityKey * 31 ^ q.programKey);
        if (it != byKeys.end()) {
            for (std::uint32_t ci : it->second) {
                const FigurePart& c = candidates[ci];
                // Different identity and program pairs can land on the same map key, so both
                // fields are compared again.
                if (ci != bestIndex && c.identityKey == q.identityKey &&
                    c.programKey == q.programKey) {
                    nearest = std::min(nearest, centroidDistance(q, c));
                }
            }
        }
        return nearest;
    };
    return matchWith(candidates, queries, cell, ambiguity, stats, fnvCellKey, lookup, fallback,
                     cells);
}

std::vector<std::int32_t> matchFigurePartsFast(const std::vector<FigurePart>& candidates,
                                               const std::vector<FigurePart>& queries, float cell,
                                               float ambiguity, MatchStats& stats) {
    const std::vector<Cell> cells = cellsOf(candidates, cell);
    std::size_t size = 16;
    // Keeps the table a power of two and at most half full. With 20 candidates the bound is 42 and
    // the size becomes 64.
    while (size < 2 * candidates.size() + 2) {
        size <<= 1;
    }
    struct Slot {
        std::uint64_t key;
        std::uint8_t used;
        std::uint32_t count;
        std::uint32_t start;
    };
    std::vector<Slot> table(size, Slot{0, 0, 0, 0});
    // One bit for each of 65536 values of the key's top 16 bits: ten pick the word, six the bit. A
    // clear bit proves that the key is absent, a set bit proves nothing.
    std::vector<std::uint64_t> filter(65536 / 64, 0);
    const std::size_t mask = size - 1;
    const auto find = [&](std::uint64_t key) -> Slot* {
        // Returns the slot holding the key, or the empty slot where it belongs. The loop ends
        // because the table always has empty slots.
        for (std::size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
            Slot& s = table[i];
            // A separate flag marks use because 0 is a possible key.
            if (!s.used) {
                return &s;
            }
            if (s.key == key) {
                return &s;
            }
        }
    };
    std::vector<std::uint64_t> keys(candidates.size(), 0);
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].vertexCount == 0) {
            continue;
        }
        const std::uint64_t key = fastCellKey(cells[i]);
        keys[i] = key;
        Slot* s = find(key);
        if (!s->used) {
            s->used = 1;
            s->key = key;
            filter[key >> 54] |= 1ull << ((key >> 48) & 63);
        }
        s->count += 1;
    }
    // Turns counts into start offsets: counts of 2, 1 and 3 give starts 0, 2 and 5. count goes
    // back to zero because the next pass uses it as the fill position and so restores it.
    std::uint32_t running = 0;
    for (Slot& s : table) {
        if (s.used) {
            s.start = running;
            running += s.count;
            s.count = 0;
        }
    }
    std::vector<std::uint32_t> index(running);
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].vertexCount == 0) {
            continue;
        }
        Slot* s = find(keys[i]);
        // Filling in ascending order lists a cell's candidates by index, the same order
        // matchFigureParts gets from push_back, so ties fall the same way.
        index[s->start + s->count] = i;
        s->count += 1;
    }
    const auto lookupCell = [&](std::uint64_t key, const auto& visit) {
        if ((filter[key >> 54] & (1ull << ((key >> 48) & 63))) == 0) {
            return;
        }
        const Slot* s = find(key);
        if (!s->used) {
            return;
        }
        for (std::uint32_t k = 0; k < s->count; ++k) {
            visit(index[s->start + k]);
        }
    };
    const auto lookup = [&](std::uint64_t key, const auto& visit) { lookupCell(key, visit); };
    // Candidates with vertices ordered by (identity, program, index), made
    // when a query first needs the walk through every candidate of its keys:
    // most frames settle every query within the cells.
    std::vector<std::uint32_t> byKeys;
    bool byKeysBuilt = false;
    const auto fallback = [&](const FigurePart& q, std::uint32_t bestIndex, double best,
                              const Near& near) {
        // Must order by identity and program exactly as the sort below does, or lower_bound would
        // land in the wrong place.
        const auto less = [&](std::uint32_t a, const FigurePart& key) {
            const FigurePart& pa = candidates[a];
            return pa.identityKey != key.identityKey ? pa.identityKey < key.identityKey
                                                     : pa.programKey < key.programKey;
        };
        // Only whether the nearest lies below ambiguity x best matters, and
        // such a candidate sits within a few cells of the query: look there
        // first, and through every candidate of the keys only when the cells
        // cannot tell.
        const double reach = double(ambiguity) * best;
        const Cell own = cellOf(q, cell);
        // A part nearer than reach is at most floor(reach / cell) + 1 cells away, and one more
        // ring allows for rounding. For reach 150 and cell 100 the span is 3. With ambiguity 2,
        // best is at most one cell, so the span never passes 4.
        const double span = std::floor(reach / double(cell)) + 2.0;
        const auto far = [](std::uint32_t v) {
            const auto s = static_cast<std::int32_t>(v);
            // Past 4194304 cells a float quotient moves in steps of half a cell or more, so cell
            // numbers say little about distance. The shared number for NaN and out-of-range values
            // is caught here too.
            return s < -(1 << 22) || s > (1 << 22);
        };
        const bool nearby = !far(own.x) && !far(own.y) && !far(own.z);
        // With cell 100 and best 40, reach is 80 and the distances already gathered decide the
        // matter. The factor 0.99 leaves room for rounding at cell borders.
        if (nearby && reach < 0.99 * double(cell)) {
            // Every centroid nearer than one cell lies in the 27 cells seen.
            const double nearest = near.excluding(bestIndex);
            // Something at or beyond reach may not be the true nearest, but matchWith only asks
            // whether the value is below reach, so infinity gives the same decision.
            return nearest < reach ? nearest : std::numeric_limits<double>::infinity();
        }
        // The first test keeps out negative and NaN values of reach; the limit on span caps the
        // walk at 9 cells along each axis.
        if (reach >= 0.0 && span <= 4.0 && nearby) {
            const auto r = static_cast<std::int32_t>(span);
            double nearest = std::numeric_limits<double>::infinity();
            for (std::int32_t dx = -r; dx <= r; ++dx) {
                for (std::int32_t dy = -r; dy <= r; ++dy) {
                    for (std::int32_t dz = -r; dz <= r; ++dz) {
                        const Cell at{own.identity, own.program, own.x + std::uint32_t(dx),
                                      own.y + std::uint32_t(dy), own.z + std::uint32_t(dz)};
                        lookupCell(fastCellKey(at), [&](std::uint32_t ci) {
                            if (ci != bestIndex && cells[ci] == at) {
                                nearest = std::min(nearest, centroidDistance(q, candidates[ci]));
                            }
                        });
                    }
                }
            }
            if (nearest < reach) {
                return nearest;
            }
            return std::numeric_limits<double>::infinity();
        }
        // Sorted once per call of the matcher, then reused by later queries that get this far.
        if (!byKeysBuilt) {
            byKeysBuilt = true;
            for (std::uint32_t i = 0; i < candidates.size(); ++i) {
                if (candidates[i].vertexCount != 0) {
                    byKeys.push_back(i);
                }
            }
            std::sort(byKeys.begin(), byKeys.end(), [&](std::uint32_t a, std::uint32_t b) {
                const FigurePart& pa = candidates[a];
                const FigurePart& pb = candidates[b];
                if (pa.identityKey != pb.identityKey) {
                    return pa.identityKey < pb.identityKey;
                }
                if (pa.programKey != pb.programKey) {
                    return pa.programKey < pb.programKey;
                }
                // std::sort does not keep the order of equal elements, so the index makes the
                // result definite.
                return a < b;
            });
        }
        double nearest = std::numeric_limits<double>::infinity();
        for (auto it = std::lower_bound(byKeys.begin(), byKeys.end(), q, less); it != byKeys.end();
             ++it) {
            const FigurePart& c = candidates[*it];
            // Parts with equal keys stand next to each other after the sort, so the first
            // different one ends the walk.
            if (c.identityKey != q.identityKey || c.programKey != q.programKey) {
                break;
            }
            if (*it != bestIndex) {
                nearest = std::min(nearest, centroidDistance(q, c));
            }
        }
        return nearest;
    };
    // The key function must be the one the table was filled with, or lookups would miss.
    return matchWith(candidates, queries, cell, ambiguity, stats, fastCellKey, lookup, fallback,
                     cells);
}

} // namespace veskar2
