/*
 * Tests the pairing of figure parts between two sends by two matchers, a general one and a fast
 * one, which must return the same indices and the same statistics. Random scenes compare the
 * matchers with each other, also with all cell keys forced to collide, and a table of small cases
 * states the right answer outright. A result holds one entry per query: the index of its
 * candidate, or -1 with the reason counted in MatchStats. All calls use a distance of 100 and a
 * ratio of 2, on which the distances in the cases depend.
 */
#include "vu1/figure/figure_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

using veskar2::FigurePart;
using veskar2::MatchStats;

// A part of `vertices` points around (x, y, z) through a translation-only
// matrix; `mirror` flips the matrix's x axis.
FigurePart part(std::uint64_t identity, std::uint64_t program, float x, float y, float z,
                int vertices = 3, bool mirror = false, int matrices = 1) {
    FigurePart p;
    p.identityKey = identity;
    p.programKey = program;
    p.matrixCount = static_cast<std::uint8_t>(matrices);
    // All matrices of a part are equal, so its position doesn't depend on which of them a vertex
    // uses.
    for (int k = 0; k < matrices; ++k) {
        float* m = p.matrices[k];
        m[0] = mirror ? -1.0f : 1.0f;
        m[5] = m[10] = m[15] = 1.0f;
        m[12] = x;
        m[13] = y;
        m[14] = z;
    }
    p.vertexCount = static_cast<std::uint8_t>(vertices);
    // Three vertices become (0,0,1), (1,2,1) and (2,1,1), with the mean (1,1,1). The centroid
    // therefore lies at the translation plus one on each axis, or minus one on x when mirrored.
    for (int i = 0; i < vertices; ++i) {
        p.localVertices[i][0] = float(i);
        p.localVertices[i][1] = float(2 * i % 3);
        p.localVertices[i][2] = 1.0f;
    }
    p.computeCentroid();
    return p;
}

// Compares the raw bytes, so every counter is covered. describe() names the counters for the
// failure message.
bool sameStats(const MatchStats& a, const MatchStats& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string describe(const MatchStats& s) {
    return "parts " + std::to_string(s.parts) + " matched " + std::to_string(s.matched) +
           " noVertices " + std::to_string(s.noVertices) + " noCandidate " +
           std::to_string(s.noCandidate) + " ambiguous " + std::to_string(s.ambiguous) +
           " claimedTwice " + std::to_string(s.claimedTwice) + " mirror " +
           std::to_string(s.mirror);
}

struct Scene {
    std::vector<FigurePart> candidates;
    std::vector<FigurePart> queries;
};

// Creates up to 40 candidates and derives the queries from them with a little jitter, so most
// queries have a true partner. The remaining chances are there to produce each way of failing: few
// keys crowd the scene, and copies, far shifts and mirroring spoil single pairs.
Scene randomScene(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(0, 40);
    std::uniform_int_distribution<int> key(1, 3);
    std::uniform_int_distribution<int> vertices(0, 6);
    std::uniform_real_distribution<float> spread(-400.0f, 400.0f);
    std::normal_distribution<float> jitter(0.0f, 20.0f);
    std::uniform_int_distribution<int> percent(0, 99);
    Scene s;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        // The first draw is 0 or 4 in two of seven cases and gives a part without vertices.
        // Otherwise the count is 1 to 3.
        const int v = vertices(rng) % 4 == 0 ? 0 : 1 + vertices(rng) % 3;
        const FigurePart c = part(key(rng), key(rng) % 2 + 1, spread(rng), spread(rng),
                                  spread(rng) * 0.1f, v, percent(rng) < 5, 1 + percent(rng) % 8);
        s.candidates.push_back(c);
        // About 8 in 100 candidates get two queries, which then compete for the same candidate.
        const int copies = percent(rng) < 80 ? (percent(rng) < 10 ? 2 : 1) : 0;
        for (int k = 0; k < copies; ++k) {
            // A shift of 130 normally puts the query beyond the matching distance of 100 from its
            // source.
            const float far = percent(rng) < 10 ? 130.0f : 0.0f;
            FigurePart q = part(c.identityKey, c.programKey, c.matrices[0][12] + jitter(rng) + far,
                                c.matrices[0][13] + jitter(rng), c.matrices[0][14], c.vertexCount,
                                percent(rng) < 5, c.matrixCount);
            s.queries.push_back(q);
        }
    }
    // Without the shuffle, queries would stand in the order of their candidates, and a matcher
    // relying on that order could pass.
    std::shuffle(s.queries.begin(), s.queries.end(), rng);
    return s;
}

TEST(FigureMatch, FastAndGeneralMatchersAgreeOnRandomScenes) {
    std::mt19937_64 rng(61);
    MatchStats total;
    for (int round = 0; round < 4000; ++round) {
        const Scene s = randomScene(rng);
        MatchStats a, b;
        const auto ra = veskar2::matchFigureParts(s.candidates, s.queries, 100.0f, 2.0f, a);
        const auto rb = veskar2::matchFigurePartsFast(s.candidates, s.queries, 100.0f, 2.0f, b);
        ASSERT_EQ(ra, rb) << "round " << round;
        ASSERT_TRUE(sameStats(a, b)) << describe(a) << " | " << describe(b);
        // The counters are summed over all rounds, because the checks below would mean little if
        // the scenes only ever gave easy matches.
        total.matched += a.matched;
        total.ambiguous += a.ambiguous;
        total.claimedTwice += a.claimedTwice;
        total.mirror += a.mirror;
        total.noCandidate += a.noCandidate;
        total.noVertices += a.noVertices;
    }
    // The scenes reach every outcome.
    EXPECT_GT(total.matched, 1000u);
    EXPECT_GT(total.ambiguous, 100u);
    EXPECT_GT(total.claimedTwice, 10u);
    EXPECT_GT(total.mirror, 100u);
    EXPECT_GT(total.noCandidate, 10u);
    EXPECT_GT(total.noVertices, 100u);
}

// Every cell key equal: each lookup lists the candidates of every cell,
// identity and program. Nothing may pair across them.
TEST(FigureMatch, CollidingCellKeysPairNothingOfAnotherIdentityOrCell) {
    std::mt19937_64 rng(6161);
    for (int round = 0; round < 400; ++round) {
        const Scene s = randomScene(rng);
        MatchStats plainStats;
        const auto plain =
            veskar2::matchFigureParts(s.candidates, s.queries, 100.0f, 2.0f, plainStats);
        // The switch takes no matcher or scene, so it acts on every matcher call until it is
        // turned off again. The plain result had to be computed before it.
        veskar2::setFigureCellKeyCollisionsForTest(true);
        MatchStats a, b;
        const auto ra = veskar2::matchFigureParts(s.candidates, s.queries, 100.0f, 2.0f, a);
        const auto rb = veskar2::matchFigurePartsFast(s.candidates, s.queries, 100.0f, 2.0f, b);
        // Turned off before the first ASSERT: a failing ASSERT leaves the test at once, and later
        // tests would run with colliding keys.
        veskar2::setFigureCellKeyCollisionsForTest(false);
        for (std::size_t q = 0; q < ra.size(); ++q) {
            // Entries of -1 have no candidate to look up.
            if (ra[q] >= 0) {
                ASSERT_EQ(s.candidates[ra[q]].identityKey, s.queries[q].identityKey);
                ASSERT_EQ(s.candidates[ra[q]].programKey, s.queries[q].programKey);
            }
        }
        ASSERT_EQ(ra, plain) << "round " << round;
        ASSERT_EQ(rb, plain) << "round " << round;
        ASSERT_TRUE(sameStats(a, plainStats)) << describe(a) << " | " << describe(plainStats);
        ASSERT_TRUE(sameStats(b, plainStats)) << describe(b) << " | " << describe(plainStats);
    }
}

// One row of the table: want holds an expected index or -1 for each query, and check looks at the
// counter that explains it.
struct MatchCase {
    const char* name;
    std::vector<FigurePart> candidates;
    std::vector<FigurePart> queries;
    std::vector<std::int32_t> want;
    std::function<void(const MatchStats&)> check;
};

// A match needs a best candidate within 100 and no other one nearer than twice that distance.
// Twins at 0 and 30 leave a query at 12 ambiguous, as 18 is less than 2 * 12, while one at 31 has
// distances 1 and 31 and matches. The second candidate counts even beyond 100: distances 80 and
// 150 are ambiguous because 150 is less than 160.
std::vector<MatchCase> matchCases() {
    // The coordinates of 3e12 in the last case exceed the 32-bit integer range even after division
    // by 100, so cell numbers can't simply be cast to int.
    return {
        {"TwinsSideBySideAreAmbiguous",
         {part(1, 1, 0, 0, 0), part(1, 1, 30, 0, 0)},
         {part(1, 1, 12, 0, 0), part(1, 1, 31, 0, 0)},
         {-1, 1},
         [](const MatchStats& s) { EXPECT_EQ(s.ambiguous, 1u); }},
        {"TwinsFarEnoughApartBothMatch",
         {part(1, 1, 0, 0, 0), part(1, 1, 90, 0, 0)},
         {part(1, 1, 5, 0, 0), part(1, 1, 91, 0, 0)},
         {0, 1},
         [](const MatchStats& s) { EXPECT_EQ(s.matched, 2u); }},
        {"OnlySameShapeCandidate150AwayIsNoCandidate",
         {part(1, 1, 150, 0, 0), part(2, 1, 0, 0, 0)},
         {part(1, 1, 0, 0, 0)},
         {-1},
         [](const MatchStats& s) { EXPECT_EQ(s.noCandidate, 1u); }},
        {"LoneCandidateWithAFarTwinIsAccepted",
         {part(1, 1, 5, 0, 0), part(1, 1, 1000, 0, 0)},
         {part(1, 1, 0, 0, 0)},
         {0},
         [](const MatchStats& s) { EXPECT_EQ(s.matched, 1u); }},
        {"TwinOutsideTheCellsNearerThanTwiceTheBestIsAmbiguous",
         {part(1, 1, 80, 0, 0), part(1, 1, -150, 0, 0)},
         {part(1, 1, 0, 0, 0)},
         {-1},
         [](const MatchStats& s) { EXPECT_EQ(s.ambiguous, 1u); }},
        {"MirroredFigureIsNotMatched",
         {part(1, 1, 0, 0, 0, 3, false, 3)},
         {part(1, 1, 1, 0, 0, 3, true, 3)},
         {-1},
         [](const MatchStats& s) { EXPECT_EQ(s.mirror, 1u); }},
        {"TwoQueriesClaimingOneCandidateBothLoseIt",
         {part(1, 1, 0, 0, 0)},
         {part(1, 1, 1, 0, 0), part(1, 1, -1, 0, 0)},
         {-1, -1},
         [](const MatchStats& s) {
             // Both queries are 1 away from the only candidate. Neither is preferred, and the
             // counter counts the losing queries, not the candidate.
             EXPECT_EQ(s.claimedTwice, 2u);
             EXPECT_EQ(s.matched, 0u);
         }},
        {"OtherIdentityProgramOrVertexCountIsNoCandidate",
         {part(2, 1, 0, 0, 0), part(1, 2, 0, 0, 0), part(1, 1, 0, 0, 0, 4)},
         {part(1, 1, 0, 0, 0)},
         {-1},
         [](const MatchStats& s) { EXPECT_EQ(s.noCandidate, 1u); }},
        {"QueryWithoutVertices",
         {part(1, 1, 0, 0, 0)},
         {part(1, 1, 0, 0, 0, 0)},
         {-1},
         [](const MatchStats& s) {
             EXPECT_EQ(s.noVertices, 1u);
             // A query without vertices still counts as a part, so the total covers all queries.
             EXPECT_EQ(s.parts, 1u);
         }},
        {"NoCandidates",
         {},
         {part(1, 1, 0, 0, 0), part(1, 1, 5, 0, 0)},
         {-1, -1},
         [](const MatchStats& s) { EXPECT_EQ(s.noCandidate, 2u); }},
        {"NoQueries",
         {part(1, 1, 0, 0, 0)},
         {},
         {},
         [](const MatchStats& s) { EXPECT_EQ(s.parts, 0u); }},
        {"CentroidsPastTheIntegerRange",
         {part(1, 1, 3e12f, 0, 0), part(1, 1, -3e12f, 0, 0)},
         {part(1, 1, 3e12f, 0, 0)},
         {0},
         [](const MatchStats& s) { EXPECT_EQ(s.matched, 1u); }},
    };
}

TEST(FigureMatch, EdgeCases) {
    for (const MatchCase& c : matchCases()) {
        // Adds the case's name to each failure inside the loop, since all cases share these lines.
        SCOPED_TRACE(c.name);
        MatchStats a, b;
        EXPECT_EQ(veskar2::matchFigureParts(c.candidates, c.queries, 100.0f, 2.0f, a), c.want);
        EXPECT_EQ(veskar2::matchFigurePartsFast(c.candidates, c.queries, 100.0f, 2.0f, b), c.want);
        EXPECT_TRUE(sameStats(a, b)) << describe(a) << " | " << describe(b);
        // Checking the general matcher's counters is enough, because the line above compares them
        // with the fast one's.
        c.check(a);
    }
}

} // namespace
