/*
 * Checks how patchInBetweenSend rewrites matrices in a copy of an earlier VIF1 send so that they
 * lie between that send and a later one. Two scenes are encoded to bytes, scanned and matched into
 * a Pair; a test then patches the copy and reads it back through the offsets recorded by the
 * earlier scan. Those offsets fit the copy because patching keeps its layout. The match list is
 * indexed by earlier part and holds a later part's index, or a negative number for no match. Some
 * cases overwrite the match list or the scan by hand to force a situation directly.
 */
#include "vu1/figure/figure_patch.h"

#include "vu1/figure/figure_blend.h"
#include "vu1/figure/figure_match.h"

#include "figure_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace {

using veskar2::FigureScan;
using veskar2::PatchStats;
using vxtest::Mat;
using vxtest::Scene;
using vxtest::ScenePart;

// The centroids are computed here, right after the scan, so that the parts reach the matcher with
// them filled in.
FigureScan scanOf(const std::vector<std::uint8_t>& send) {
    FigureScan s = veskar2::makeFigureScan(send.data(), send.size(), nullptr);
    for (auto& p : s.parts) {
        p.computeCentroid();
    }
    return s;
}

// The turn is in degrees about the y axis and the move is along x. With the defaults two scenes
// share the same camera, so a test sees just the effect of its parts and objects.
Scene baseScene(double cameraTurn = 0, double cameraMove = 0) {
    Scene s;
    s.camera = vxtest::cameraBlock(vxtest::rotationMat(0, 1, 0, cameraTurn, cameraMove, 0, 0),
                                   vxtest::identityMat());
    return s;
}

// Bone b is turned 5 * b degrees further about z and sits b further along x, so the bones of one
// part differ from each other. For example, two bones with turn 8 and x 4 stand at 8 degrees, x 4
// and at 13 degrees, x 5. Two calls with the same turn and x give byte-identical bones, which the
// shared-bone cases rely on.
ScenePart figurePart(int bones, std::uint32_t first, double turn, double x,
                     std::vector<std::array<float, 3>> vertices = {{0, 0, 0}, {1, 0, 0}}) {
    ScenePart p;
    p.firstAddress = first;
    for (int b = 0; b < bones; ++b) {
        p.bones.push_back(vxtest::rotationMat(0, 0, 1, turn + 5 * b, x + b, 0, 0));
    }
    p.vertices = std::move(vertices);
    return p;
}

// E and L are the scans of earlierSend and laterSend. Offsets in E index earlierSend and its
// copies, offsets in L index laterSend; they must not be mixed.
struct Pair {
    std::vector<std::uint8_t> earlierSend, laterSend;
    FigureScan E, L;
    std::vector<std::int32_t> match;
};

// The matcher takes the later parts first and the earlier ones second, yet its result is read by
// earlier part index.
Pair makePair(const Scene& earlier, const Scene& later) {
    Pair p;
    p.earlierSend = vxtest::encodeScene(earlier);
    p.laterSend = vxtest::encodeScene(later);
    p.E = scanOf(p.earlierSend);
    p.L = scanOf(p.laterSend);
    veskar2::MatchStats stats;
    p.match = veskar2::matchFigurePartsFast(p.L.parts, p.E.parts, 100.0f, 2.0f, stats);
    return p;
}

// Copies the matrix out with memcpy because an offset into a byte vector need not suit a float
// pointer. The caller must make sure that 64 bytes remain after the offset.
Mat at(const std::vector<std::uint8_t>& send, std::uint32_t offset) {
    Mat m;
    std::memcpy(m.data(), send.data() + offset, 64);
    return m;
}

// Compares bytes rather than values, so a matrix that was rewritten with even the last bit changed
// counts as different.
bool sameMat(const Mat& a, const float* b) {
    return std::memcmp(a.data(), b, 64) == 0;
}

// The copy equals the send but for the camera blocks, which every pair that
// is not a cut rewrites.
bool sameButCamera(const Pair& p, const std::vector<std::uint8_t>& copy) {
    // The reference is cut to the length of the copy, so a shortened copy can be compared too. The
    // copy must not be longer than the earlier send.
    std::vector<std::uint8_t> a = copy,
                              b(p.earlierSend.begin(), p.earlierSend.begin() + copy.size());
    for (const auto& block : p.E.cameraBlocks) {
        // Zeroing the same 128 bytes on both sides takes the camera out of the comparison. The
        // second bound stops at the end of a shortened copy.
        for (std::size_t k = block.offset; k < block.offset + 128 && k < a.size(); ++k) {
            a[k] = b[k] = 0;
        }
    }
    return a == b;
}

TEST(PatchInBetweenSend, ChangesOnlyMatrixBytesOfMatchedPartsAndBlocks) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(108);
    std::uniform_real_distribution<double> pos(-2000, 2000);
    std::uniform_int_distribution<int> bones(1, 8);
    for (int round = 0; round < 50; ++round) {
        Scene e = baseScene(), l = baseScene(3, 10);
        e.objects = {vxtest::rotationMat(1, 0, 0, 10, 5, 5, 5)};
        l.objects = {vxtest::rotationMat(1, 0, 0, 12, 6, 5, 5)};
        for (int i = 0; i < 30; ++i) {
            const double x = pos(rng);
            const int n = bones(rng);
            // A third of the parts start at 35 and the rest at 99, because the start address takes
            // part in deciding which matrices are written.
            const std::uint32_t first = (i % 3 == 0) ? 35 : 99;
            // The part index is the z of the first vertex, so no two parts of a scene have the
            // same vertices and equal indices belong together.
            e.parts.push_back(figurePart(n, first, 0, x, {{0, 0, float(i)}, {1, 0, 0}}));
            l.parts.push_back(figurePart(n, first, 4, x + 3, {{0, 0, float(i)}, {1, 0, 0}}));
        }
        Pair p = makePair(e, l);
        // The two scans are compared with each other and not with 30, because where a run of
        // matrices splits into parts is the scanner's decision.
        ASSERT_EQ(p.E.parts.size(), p.L.parts.size());
        std::vector<std::uint8_t> copy = p.earlierSend;
        PatchStats stats;
        const auto written = veskar2::patchInBetweenSend(copy, p.E, p.L, p.match, 0.5f, stats);
        ASSERT_EQ(copy.size(), p.earlierSend.size());
        EXPECT_EQ(stats.cut, 0);
        EXPECT_GT(written, 0u);
        // One flag per byte of the copy, starting as forbidden. The loops below open the matrices
        // of matched parts, the camera blocks and the object matrices.
        std::vector<bool> allowed(copy.size(), false);
        const auto allow = [&](std::uint32_t offset, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                allowed[offset + k] = true;
            }
        };
        std::uint32_t matchedMatrices = 0;
        for (std::size_t i = 0; i < p.E.parts.size(); ++i) {
            if (p.match[i] < 0) {
                continue;
            }
            const auto& part = p.E.parts[i];
            for (int j = 0; j < part.matrixCount; ++j) {
                allow(part.offsets[j], 64);
                matchedMatrices += 1;
            }
        }
        for (const auto& b : p.E.cameraBlocks) {
            allow(b.offset, 128);
        }
        for (const auto& r : p.E.objectMatrices) {
            allow(r.offset, 64);
        }
        for (std::size_t k = 0; k < copy.size(); ++k) {
            // An allowed byte may also stay as it was, since a matched matrix can be left alone.
            // What fails is a changed byte outside the opened ranges.
            ASSERT_TRUE(copy[k] == p.earlierSend[k] || allowed[k]) << "byte " << k;
        }
        EXPECT_EQ(stats.objectMatricesWritten, 1u);
        EXPECT_EQ(stats.cameraBlocksWritten, 1u);
        // The return value counts part and object matrices; camera blocks have their own counter
        // and are not in it.
        EXPECT_EQ(written, stats.partMatricesWritten + stats.objectMatricesWritten);
        EXPECT_GT(stats.partMatricesWritten, 0u);
        // This is an upper bound and not an equality, because some matched matrices are left by
        // rule, such as several starting at 35.
        EXPECT_LE(stats.partMatricesWritten, matchedMatrices);
    }
}

TEST(PatchInBetweenSend, WeightOneKeepsTheEarlierAndZeroWritesTheLaterMatrices) {
    Scene e = baseScene(), l = baseScene(2, 30);
    e.parts = {figurePart(2, 31, 0, 0), figurePart(1, 35, 0, 500)};
    l.parts = {figurePart(2, 31, 8, 4), figurePart(1, 35, 6, 503)};
    Pair p = makePair(e, l);
    // The loops below use the same index i for both scans, which is right only while part i is
    // matched to part i.
    ASSERT_EQ(p.match, (std::vector<std::int32_t>{0, 1}));
    for (float w : {1.0f, 0.0f}) {
        std::vector<std::uint8_t> copy = p.earlierSend;
        PatchStats stats;
        // Three is two matrices from the part at 31 plus the single one at 35. Weight 1 still
        // counts them as written although the values stay the earlier ones.
        EXPECT_EQ(veskar2::patchInBetweenSend(copy, p.E, p.L, p.match, w, stats), 3u);
        for (std::size_t i = 0; i < p.E.parts.size(); ++i) {
            const auto& want = w == 1.0f ? p.E.parts[i] : p.L.parts[i];
            for (int j = 0; j < p.E.parts[i].matrixCount; ++j) {
                const Mat got = at(copy, p.E.parts[i].offsets[j]);
                for (int k = 0; k < 16; ++k) {
                    // Around x = 500 neighbouring floats are about 3e-5 apart, so this tolerance
                    // asks for the exact float there, while small rotation terms may be off by
                    // rounding.
                    EXPECT_NEAR(got[k], want.matrices[j][k], 1e-5) << w << " " << i << " " << j;
                }
            }
        }
        float view[16];
        std::memcpy(view, copy.data() + p.E.cameraBlocks[0].offset, 64);
        const auto& wantCam = w == 1.0f ? p.E.cameraBlocks[0] : p.L.cameraBlocks[0];
        float wantView[16];
        std::memcpy(wantView, wantCam.data, 64);
        for (int k = 0; k < 16; ++k) {
            EXPECT_NEAR(view[k], wantView[k], 1e-4) << "camera " << w << " " << k;
        }
    }
}

// One row of the edge case table. The scans in the Pair are made from the full sends, so with
// cutCopy set a recorded matrix may reach past the end of the copy.
struct PatchCase {
    const char* name;
    std::function<Pair()> make;
    std::function<void(Pair&, std::vector<std::uint8_t>&, std::uint64_t, const PatchStats&)> check;
    std::size_t cutCopy = 0; // bytes cut off the end of the copy
};

std::vector<PatchCase> patchCases() {
    return {
        {"EarlierWithoutCameraIsACut",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.parts = {figurePart(1, 35, 0, 0)};
             l.parts = {figurePart(1, 35, 5, 0)};
             Pair p = makePair(e, l);
             // The block is removed from the scan record while the send still holds its bytes, so
             // the cut must follow from the scan.
             p.E.cameraBlocks.clear();
             return p;
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(s.cut, 1);
             EXPECT_EQ(written, 0u);
             // On a cut the whole copy must match, camera included, which is why sameButCamera is
             // not used here.
             EXPECT_EQ(copy, p.earlierSend);
         }},
        {"LaterWithoutCameraIsACut",
         [] {
             Pair p = makePair(baseScene(), baseScene());
             p.L.cameraBlocks.clear();
             return p;
         },
         [](Pair& p, auto& copy, std::uint64_t, const PatchStats& s) {
             EXPECT_EQ(s.cut, 1);
             EXPECT_EQ(copy, p.earlierSend);
         }},
        {"CameraTurnOver20DegreesIsACut",
         [] {
             // The part turns by just 5 degrees, so the cut comes from the camera's 21.
             Scene e = baseScene(0), l = baseScene(21);
             e.parts = {figurePart(1, 35, 0, 0)};
             l.parts = {figurePart(1, 35, 5, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(s.cut, 1);
             EXPECT_EQ(written, 0u);
             EXPECT_EQ(s.partMatricesWritten, 0u);
             EXPECT_EQ(copy, p.earlierSend);
         }},
        {"EightMatricesGetOnlyTheOddOnesWritten",
         [] {
             Scene e = baseScene(), l = baseScene();
             // Both the 0 and the 10 degree figure have eight bones, so a matrix blended at weight
             // 0.5 differs from the earlier one.
             e.parts = {figurePart(8, 35, 0, 0)};
             l.parts = {figurePart(8, 35, 10, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 4u);
             EXPECT_EQ(s.partMatricesWritten, 4u);
             const auto& part = p.E.parts[0];
             for (int j = 0; j < 8; ++j) {
                 // Matrices 0, 2, 4 and 6 keep their bytes; 1, 3, 5 and 7 are the four written.
                 EXPECT_EQ(sameMat(at(copy, part.offsets[j]), part.matrices[j]), j % 2 == 0) << j;
             }
         }},
        {"ThreeMatricesAwayFrom35KeepMatrixOne",
         [] {
             Scene e = baseScene(), l = baseScene();
             // The three matrices lie at 31, 35 and 39, and the middle one is kept. A part of just
             // two from 31 has both written, as the weight test shows.
             e.parts = {figurePart(3, 31, 0, 0)};
             l.parts = {figurePart(3, 31, 10, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats&) {
             EXPECT_EQ(written, 2u);
             const auto& part = p.E.parts[0];
             EXPECT_FALSE(sameMat(at(copy, part.offsets[0]), part.matrices[0]));
             EXPECT_TRUE(sameMat(at(copy, part.offsets[1]), part.matrices[1]));
             EXPECT_FALSE(sameMat(at(copy, part.offsets[2]), part.matrices[2]));
         }},
        {"SeveralMatricesFrom35AreLeft",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.parts = {figurePart(2, 35, 0, 0)};
             l.parts = {figurePart(2, 35, 10, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 0u);
             // The counters are unsigned, so a sum of zero shows that being left by this rule is
             // not booked under any of the three.
             EXPECT_EQ(s.unpaired + s.conflict + s.notPatchable, 0u);
             EXPECT_TRUE(sameButCamera(p, copy));
         }},
        {"SharedBoneMatchedToDifferentMatricesIsAConflictForEach",
         [] {
             Scene e = baseScene(), l = baseScene();
             // Both parts have the same bone bytes, but the match below sends one to 5 degrees and
             // the other to 7. One earlier matrix would then get two different results, so neither
             // copy is written.
             e.parts = {figurePart(1, 99, 0, 0), figurePart(1, 99, 0, 0)};
             l.parts = {figurePart(1, 99, 5, 0), figurePart(1, 99, 7, 0)};
             Pair p = makePair(e, l);
             p.match = {0, 1};
             return p;
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 0u);
             EXPECT_EQ(s.conflict, 2u);
             EXPECT_TRUE(sameButCamera(p, copy));
         }},
        {"UnmatchedPartSharingAMatchedBoneIsPatchedToo",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.parts = {figurePart(1, 99, 0, 0), figurePart(1, 99, 0, 0),
                        figurePart(1, 99, 0, 900)};
             l.parts = {figurePart(1, 99, 5, 0)};
             Pair p = makePair(e, l);
             // Part 1 is unmatched but holds the same bone as part 0, so it takes over that pair
             // and the shared bone stays in step. Part 2 at x 900 shares nothing and is the one
             // unpaired matrix.
             p.match = {0, -1, -1};
             return p;
         },
         [](Pair&, auto&, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 2u);
             EXPECT_EQ(s.unpaired, 1u);
         }},
        {"MatrixWith63BytesLeftIsNotPatchable",
         [] {
             Scene e = baseScene(), l = baseScene();
             // With no vertices the matrix is the last data in the send, which lets a short cut
             // reach into it.
             e.parts = {figurePart(1, 99, 0, 0, {})};
             l.parts = {figurePart(1, 99, 5, 0, {})};
             Pair p = makePair(e, l);
             p.match = {0};
             return p;
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 0u);
             EXPECT_EQ(s.notPatchable, 1u);
             ASSERT_EQ(copy.size(), p.earlierSend.size() - 5);
             EXPECT_EQ(copy.size() - p.E.parts[0].offsets[0], 63u);
             EXPECT_TRUE(sameButCamera(p, copy));
         },
         // The send ends with MSCAL (4 bytes) after the matrix: cut 5.
         5},
        {"ObjectMatrixWithASecondCandidateAtFourTimesTheBestIsKept",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.objects = {vxtest::rotationMat(0, 0, 1, 0, 0, 0, 0)};
             // The distances are 10 and 20, squared 100 and 400. The second is exactly four times
             // the best, which is still too close to tell the two apart, so the matrix is kept.
             l.objects = {vxtest::rotationMat(0, 0, 1, 1, 10, 0, 0),
                          vxtest::rotationMat(0, 0, 1, 1, -20, 0, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 0u);
             EXPECT_EQ(s.objectMatricesKept, 1u);
             EXPECT_TRUE(
                 sameMat(at(copy, p.E.objectMatrices[0].offset), p.E.objectMatrices[0].matrix));
         }},
        {"ObjectMatrixWithASecondCandidateBeyondFourTimesTheBestIsBlended",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.objects = {vxtest::rotationMat(0, 0, 1, 0, 0, 0, 0)};
             l.objects = {vxtest::rotationMat(0, 0, 1, 1, 10, 0, 0),
                          vxtest::rotationMat(0, 0, 1, 1, -20.01, 0, 0)};
             return makePair(e, l);
         },
         [](Pair& p, auto& copy, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 1u);
             EXPECT_EQ(s.objectMatricesWritten, 1u);
             // Element 12 is the x translation: halfway from 0 to 10 is 5.
             EXPECT_NEAR(at(copy, p.E.objectMatrices[0].offset)[12], 5.0f, 1e-5);
         }},
        {"ObjectMatrixWithOtherKeyOrTurnedTooFarIsKept",
         [] {
             Scene e = baseScene(), l = baseScene();
             e.objects = {vxtest::rotationMat(0, 0, 1, 0, 0, 0, 0),
                          vxtest::rotationMat(0, 0, 1, 0, 0, 0, 0)};
             // Key 3 has no partner among the later keys 5 and 4, even though a later object lies
             // just 1 away. Key 4 has one in the same place, but it is turned by 30 degrees.
             e.objectKeys = {3, 4};
             l.objects = {vxtest::rotationMat(0, 0, 1, 1, 1, 0, 0),
                          vxtest::rotationMat(0, 0, 1, 30, 0, 0, 0)};
             l.objectKeys = {5, 4};
             return makePair(e, l);
         },
         [](Pair&, auto&, std::uint64_t written, const PatchStats& s) {
             EXPECT_EQ(written, 0u);
             EXPECT_EQ(s.objectMatricesKept, 2u);
         }},
    };
}

TEST(PatchInBetweenSend, EdgeCases) {
    for (const PatchCase& c : patchCases()) {
        // The cases share one test, so the trace is what names the failing row. A failed ASSERT
        // inside a check leaves that lambda alone and the loop goes on.
        SCOPED_TRACE(c.name);
        Pair p = c.make();
        std::vector<std::uint8_t> copy = p.earlierSend;
        copy.resize(copy.size() - c.cutCopy);
        PatchStats stats;
        const auto written = veskar2::patchInBetweenSend(copy, p.E, p.L, p.match, 0.5f, stats);
        c.check(p, copy, written, stats);
    }
}

TEST(PatchInBetweenSend, ZeroBlockHoldingTheCameraRowsIsRewritten) {
    Scene e = baseScene(), l = baseScene(4, 0);
    vxtest::Vif1Encoder ve, vl;
    vxtest::encodeScene(e, ve);
    vxtest::encodeScene(l, vl);
    // An 8-quadword unpack to 0 holding rows 4-11 of the camera.
    std::vector<float> rowsE(e.camera.begin() + 16, e.camera.end());
    std::vector<float> rowsL(l.camera.begin() + 16, l.camera.end());
    ve.unpackFloats(vxtest::Vif1Encoder::V4_32, 0, rowsE);
    vl.unpackFloats(vxtest::Vif1Encoder::V4_32, 0, rowsL);
    FigureScan E = scanOf(ve.bytes), L = scanOf(vl.bytes);
    // The camera unpack is itself recorded as zero block 0, so the appended one is zero block 1.
    ASSERT_EQ(E.zeroBlocks.size(), 2u);
    std::vector<std::uint8_t> copy = ve.bytes;
    PatchStats stats;
    // The scenes have no parts, so an empty match list fits.
    veskar2::patchInBetweenSend(copy, E, L, {}, 0.5f, stats);
    EXPECT_EQ(stats.cameraBlocksWritten, 1u);
    // The camera's own zero block record is not counted a second time here.
    EXPECT_EQ(stats.zeroBlocksWritten, 1u);
    // The block starts at camera row 4, so its first 64 bytes must equal the patched camera block
    // from byte 64 on. Otherwise two copies of the same rows would disagree within one send.
    EXPECT_EQ(std::memcmp(copy.data() + E.zeroBlocks[1].offset,
                          copy.data() + E.cameraBlocks[0].offset + 64, 64),
              0);
}

TEST(PatchInBetweenSend, BoneDiagnosticsCountMixedPartsAndHeldFigures) {
    veskar2::setFigBonesDiagnosticsForTest(true);
    // The totals outlive a single call, so the test compares differences and not absolute values.
    const auto before = veskar2::figBonesTotals();
    Scene e = baseScene(), l = baseScene();
    // Part 0 shares its first bone with part 1; part 1's second bone has no
    // pair, so part 1 is mixed and the figure of both is held.
    ScenePart a = figurePart(1, 99, 0, 0);
    // The first bone equals that of part 0 because turn and x are the same; the second stands at 5
    // degrees, x 1 and is found nowhere else.
    ScenePart b = figurePart(2, 31, 0, 0);
    ScenePart lone = figurePart(1, 35, 0, 700);
    e.parts = {a, b, lone};
    l.parts = {figurePart(1, 99, 5, 0)};
    Pair p = makePair(e, l);
    p.match = {0, -1, -1};
    std::vector<std::uint8_t> copy = p.earlierSend;
    PatchStats stats;
    veskar2::patchInBetweenSend(copy, p.E, p.L, p.match, 0.5f, stats);
    // Switched off before the checks so that later tests run without the diagnostics.
    veskar2::setFigBonesDiagnosticsForTest(false);
    EXPECT_EQ(stats.mixedParts, 1u);
    // Parts 0 and 1 are joined by their shared bone and count as one figure; the lone unmatched
    // part is the other.
    EXPECT_EQ(stats.wouldHoldFigures, 2u);
    EXPECT_EQ(stats.wouldHoldPicture, 1);
    const auto after = veskar2::figBonesTotals();
    EXPECT_EQ(after.calls, before.calls + 1);
    EXPECT_EQ(after.mixedParts, before.mixedParts + 1);
    EXPECT_EQ(after.wouldHoldFigures, before.wouldHoldFigures + 2);
    EXPECT_EQ(after.wouldHoldPictures, before.wouldHoldPictures + 1);
}

} // namespace
