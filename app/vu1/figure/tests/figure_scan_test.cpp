/*
 * Feeds hand-built VIF1 code streams to FigureScan and checks what it records: figure parts,
 * object matrices, camera and zero blocks, and how the walk ended. A table pairs a builder, which
 * writes codes into an encoder, with a check that sees the scan and the raw bytes, so recorded
 * offsets can be compared with the data they point at. The parameterised test runs a row through a
 * fresh scan and then through a rescan of the same record. Figure parts need a start at micro
 * address 0 earlier in the stream, while object matrices and camera blocks are recorded without
 * one.
 */
#include "vu1/figure/figure_scan.h"

#include "figure_scene.h"
#include "vif1_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using veskar2::figHashSeed;
using veskar2::FigureScan;
using vxtest::Mat;
using vxtest::Vif1Encoder;

std::vector<float> floats(const Mat& m) {
    return std::vector<float>(m.begin(), m.end());
}

// Gives a different matrix for each index, so a mix-up in order shows in a byte comparison. For
// example, index 2 is 20 degrees about z at (2, 4, 6).
Mat boneAt(int i) {
    return vxtest::rotationMat(0, 0, 1, 10.0 * i, i, 2 * i, 3 * i);
}

// A program at micro address 0 and its start: parts may follow.
void start(Vif1Encoder& v) {
    v.mpg(0, vxtest::sceneProgram());
    v.mscal(0);
}

// Sends one matrix of four quadwords per address, so matrices that touch in memory have addresses
// 4 apart. The bone index restarts at 0 on each call, hence two calls with {35} send the same
// bytes.
void bones(Vif1Encoder& v, std::initializer_list<std::uint32_t> addresses,
           Vif1Encoder::UnpackFlags flags = {}) {
    int i = 0;
    for (std::uint32_t a : addresses) {
        v.unpackFloats(Vif1Encoder::V4_32, a, floats(boneAt(i++)), flags);
    }
}

// Sends the vertices as one flagged V3-32 unpack, a form the scan counts as vertices of the part
// before it. Vertex i is (i, i + 1, i + 2).
void vertices(Vif1Encoder& v, int count) {
    std::vector<float> data;
    for (int i = 0; i < count; ++i) {
        data.insert(data.end(), {float(i), float(i + 1), float(i + 2)});
    }
    v.unpackFloats(Vif1Encoder::V3_32, 200, data, {.flg = true});
}

// Reduces a scan to the number of matrices per part, in scan order, so a test can state how a run
// was split in one line.
std::vector<std::uint32_t> partSizes(const FigureScan& s) {
    std::vector<std::uint32_t> sizes;
    for (const auto& p : s.parts) {
        sizes.push_back(p.matrixCount);
    }
    return sizes;
}

// The check runs twice for a row, once after the first scan and once after the rescan, so it must
// depend on nothing but its arguments.
struct ScanCase {
    const char* name;
    std::function<void(Vif1Encoder&)> build;
    std::function<void(const FigureScan&, const std::vector<std::uint8_t>&)> check;
};

const std::vector<ScanCase>& scanCases() {
    // A function-local static is built on first use. That matters because the suite registration
    // below asks for the size during static initialisation, and the reference returned stays valid
    // for the whole run.
    static const std::vector<ScanCase> cases = {
        {"SendEndingInsideDataIsTruncatedAndKeepsEarlierParts",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             vertices(v, 2);
             v.mscal(0);
             bones(v, {35});
             // The cut falls in the data of the second matrix, so the last unpack is incomplete
             // and must not become a part.
             v.dropLast(8);
         },
         [](const FigureScan& s, const auto&) {
             EXPECT_EQ(s.truncated, 1);
             EXPECT_EQ(s.unknownCodes, 0u);
             ASSERT_EQ(s.parts.size(), 1u);
             EXPECT_EQ(s.parts[0].vertexTotal, 2u);
         }},
        {"NonVif1CodeStopsTheWalk",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             v.code(0x12, 0, 0);
             v.mscal(0);
             // This matrix follows a new start and would form a second part if the walk went on.
             // Stopping at the code is reported through unknownCodes and not as truncation.
             bones(v, {35});
         },
         [](const FigureScan& s, const auto&) {
             EXPECT_EQ(s.unknownCodes, 1u);
             EXPECT_EQ(s.truncated, 0);
             EXPECT_EQ(s.parts.size(), 1u);
         }},
        {"MatricesFrom35To63FormOnePartOfEight",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35, 39, 43, 47, 51, 55, 59, 63});
         },
         [](const FigureScan& s, const auto& send) {
             // An ASSERT is used because the lines below index parts[0], which must exist.
             ASSERT_EQ(partSizes(s), std::vector<std::uint32_t>{8});
             const auto& p = s.parts[0];
             EXPECT_EQ(p.startsAt35or75, 1);
             EXPECT_EQ(p.patchable, 1);
             for (int k = 0; k < 8; ++k) {
                 // The first comparison ties the recorded offset to the bytes in the send, the
                 // second shows that the matrices keep the order in which they were sent.
                 EXPECT_EQ(std::memcmp(send.data() + p.offsets[k], p.matrices[k], 64), 0) << k;
                 EXPECT_EQ(std::memcmp(boneAt(k).data(), p.matrices[k], 64), 0) << k;
             }
         }},
        {"NinthMatrixStartsANewPart",
         [](Vif1Encoder& v) {
             start(v);
             // 67 is 63 + 4 and so touches the run before it; the limit of eight matrices alone
             // causes the split.
             bones(v, {35, 39, 43, 47, 51, 55, 59, 63, 67});
         },
         [](const FigureScan& s, const auto&) {
             EXPECT_EQ(partSizes(s), (std::vector<std::uint32_t>{8, 1}));
         }},
        {"ThirtyOneThirtyFiveThirtyNineFormOnePartOfThreeAndFortyThreeStartsAnother",
         [](Vif1Encoder& v) {
             start(v);
             // These four addresses touch as well, but a run starting at 31 ends after three, so
             // 43 opens a new part.
             bones(v, {31, 35, 39, 43});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(partSizes(s), (std::vector<std::uint32_t>{3, 1}));
             // The flag looks at the first address of the part, 31, and not at the 35 inside it.
             EXPECT_EQ(s.parts[0].startsAt35or75, 0);
             EXPECT_EQ(s.parts[1].startsAt35or75, 0);
         }},
        {"GapInAddressesStartsANewPart",
         [](Vif1Encoder& v) {
             start(v);
             // After 79 the next touching address would be 83, so 87 leaves a gap of four
             // quadwords.
             bones(v, {75, 79, 87});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(partSizes(s), (std::vector<std::uint32_t>{2, 1}));
             EXPECT_EQ(s.parts[0].startsAt35or75, 1);
         }},
        {"BoneAfterVertexDataStartsANewPart",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             vertices(v, 3);
             // Address 39 would join the matrix at 35 if no vertices stood between them. Vertices
             // close the part they belong to, and later matrices start with a vertex count of 0.
             v.unpackFloats(Vif1Encoder::V4_32, 39, floats(boneAt(5)));
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(partSizes(s), (std::vector<std::uint32_t>{1, 1}));
             EXPECT_EQ(s.parts[0].vertexTotal, 3u);
             EXPECT_EQ(s.parts[0].vertexCount, 3);
             EXPECT_EQ(s.parts[1].vertexTotal, 0u);
         }},
        {"MaskedUnpackIsNotPatchable",
         [](Vif1Encoder& v) {
             start(v);
             // A mask of 0 lets the data through unchanged on VIF1, so the mask flag on the unpack
             // is already enough to rule out patching. The part is still recorded.
             v.stmask(0);
             bones(v, {35}, {.mask = true});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 1u);
             EXPECT_EQ(s.parts[0].patchable, 0);
         }},
        {"AddModeUnpackIsNotPatchable",
         [](Vif1Encoder& v) {
             start(v);
             // The mode stays set for the unpacks that follow, so it reaches the part, the camera
             // block and the object matrix. What lands in VU memory is then not simply the bytes
             // in the send, and so rewriting those bytes would not set the matrix.
             v.stmod(1);
             bones(v, {35});
             // 48 floats are 12 quadwords, long enough at address 0 to be recorded as a camera
             // block.
             std::vector<float> cam(48, 0.0f);
             v.unpackFloats(Vif1Encoder::V4_32, 0, cam);
             v.unpackFloats(Vif1Encoder::V4_32, 21, floats(boneAt(1)));
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 1u);
             EXPECT_EQ(s.parts[0].patchable, 0);
             ASSERT_EQ(s.cameraBlocks.size(), 1u);
             EXPECT_EQ(s.cameraBlocks[0].patchable, 0);
             ASSERT_EQ(s.objectMatrices.size(), 1u);
             EXPECT_EQ(s.objectMatrices[0].patchable, 0);
         }},
        {"SkippingWriteCycleIsNotPatchable",
         [](Vif1Encoder& v) {
             start(v);
             // Two vectors are written and two addresses skipped, so the four rows go to 35, 36,
             // 39 and 40 and do not form a matrix in one piece.
             v.stcycl(4, 2);
             bones(v, {35});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 1u);
             EXPECT_EQ(s.parts[0].patchable, 0);
         }},
        {"FillingWriteCycleReadsLessDataAndIsNotPatchable",
         [](Vif1Encoder& v) {
             start(v);
             v.stcycl(2, 4); // 4 vectors written from 2 read
             bones(v, {35});
             // The write cycle also stays set across a start, so it must go back to 1, 1 for the
             // second matrix to count as plain.
             v.stcycl(1, 1);
             v.mscal(0);
             bones(v, {35});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 2u);
             EXPECT_EQ(s.parts[0].patchable, 0);
             // If the scan stepped over four vectors instead of the two that are read, it would
             // lose its place in the codes after them. A second, patchable part shows that the
             // length was right.
             EXPECT_EQ(s.parts[1].patchable, 1);
             EXPECT_EQ(s.truncated, 0);
         }},
        {"MpgAtOrAbove2048KeepsTheProgramKey",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             // MPG addresses count 8-byte instructions, so 256 is byte 2048, the first position
             // that no longer affects the key.
             v.mpg(256, {0x1234});
             v.mscal(0);
             bones(v, {35});
             v.mpg(255, {0x1234}); // byte 2040: below 2048
             v.mscal(0);
             bones(v, {35});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 3u);
             EXPECT_NE(s.parts[0].programKey, 0u);
             EXPECT_EQ(s.parts[0].programKey, s.parts[1].programKey);
             EXPECT_NE(s.parts[1].programKey, s.parts[2].programKey);
             // The three runs are the one in start and the two mscal(0) calls after the uploads;
             // an upload by itself is not a run.
             EXPECT_EQ(s.entry0Runs, 3u);
         }},
        {"MpgWrappingPast16KiBForcesANewProgramKey",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             v.mpg(2047, {0x1, 0x2}); // ends past byte 16384, wraps to 0
             v.mscal(0);
             bones(v, {35});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 2u);
             // The start address lies far above 2048, so judging by that alone would keep the old
             // key. The wrapped second instruction overwrites the beginning of the program.
             EXPECT_NE(s.parts[0].programKey, s.parts[1].programKey);
         }},
        {"MscalAwayFromZeroGivesNoParts",
         [](Vif1Encoder& v) {
             v.mpg(0, vxtest::sceneProgram());
             // A start at 8 opens no part, so the matrix after it is ignored. The mscalf(0) counts
             // like mscal(0), and mscnt neither counts as a run at 0 nor closes the part.
             v.mscal(8);
             bones(v, {35});
             v.mscalf(0);
             bones(v, {35});
             v.mscnt();
             bones(v, {39});
         },
         [](const FigureScan& s, const auto&) {
             // The matrices at 35 and 39 join into one part although the mscnt lies between them.
             EXPECT_EQ(partSizes(s), (std::vector<std::uint32_t>{2}));
             EXPECT_EQ(s.entry0Runs, 1u);
         }},
        {"ObjectMatrixTakesItsKeyFromTheFollowingFlaggedUnpacks",
         [](Vif1Encoder& v) {
             v.unpackFloats(Vif1Encoder::V4_32, 21, floats(boneAt(2)));
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(9, 1.0f), {.flg = true});
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(6, 2.0f), {.flg = true});
             // The same matrix and the same two vertex groups are sent again, so the keys must
             // agree. The key gathered for the first record has to end where this matrix begins,
             // or the two would differ.
             v.unpackFloats(Vif1Encoder::V4_32, 21, floats(boneAt(2)));
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(9, 1.0f), {.flg = true});
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(6, 2.0f), {.flg = true});
         },
         [](const FigureScan& s, const auto& send) {
             ASSERT_EQ(s.objectMatrices.size(), 2u);
             const auto& r = s.objectMatrices[0];
             EXPECT_EQ(r.patchable, 1);
             EXPECT_NE(r.key, figHashSeed);
             EXPECT_EQ(r.key, s.objectMatrices[1].key);
             EXPECT_EQ(std::memcmp(send.data() + r.offset, r.matrix, 64), 0);
         }},
        {"UnpackToAddress22DropsThePendingObjectRecord",
         [](Vif1Encoder& v) {
             v.unpackFloats(Vif1Encoder::V4_32, 21, floats(boneAt(2)));
             // The matrix at 21 covers 21 to 24, so this write overwrites its second row. The
             // record stays in the list but gathers nothing from the flagged data after it, and
             // its key remains the seed.
             v.unpackFloats(Vif1Encoder::V4_32, 22, std::vector<float>(4, 0.0f));
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(9, 1.0f), {.flg = true});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.objectMatrices.size(), 1u);
             EXPECT_EQ(s.objectMatrices[0].key, figHashSeed);
         }},
        {"SkippingCycleLandsAVectorOn21AndDropsTheRecord",
         [](Vif1Encoder& v) {
             v.unpackFloats(Vif1Encoder::V4_32, 21, floats(boneAt(2)));
             v.stcycl(4, 1); // vector 1 goes to address 10 + 4 = 14, vector 3 to 22
             // The four vectors land on 10, 14, 18 and 22, and 22 lies inside the matrix at 21 to
             // 24. Counting plain addresses from 10 to 13 would miss the overlap.
             v.unpackFloats(Vif1Encoder::V4_32, 10, std::vector<float>(16, 0.0f));
             v.stcycl(1, 1);
             v.unpackFloats(Vif1Encoder::V3_32, 100, std::vector<float>(9, 1.0f), {.flg = true});
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.objectMatrices.size(), 1u);
             EXPECT_EQ(s.objectMatrices[0].key, figHashSeed);
         }},
        {"CameraAndZeroBlocksByLength",
         [](Vif1Encoder& v) {
             std::vector<float> rows(4 * 24);
             for (std::size_t i = 0; i < rows.size(); ++i) {
                 rows[i] = float(i);
             }
             v.unpackFloats(Vif1Encoder::V4_32, 0, {rows.begin(), rows.begin() + 4 * 7});
             v.unpackFloats(Vif1Encoder::V4_32, 0, {rows.begin(), rows.begin() + 4 * 8});
             v.unpackFloats(Vif1Encoder::V4_32, 0, {rows.begin(), rows.begin() + 4 * 12});
             v.unpackFloats(Vif1Encoder::V4_32, 0, {rows.begin(), rows.begin() + 4 * 21});
             v.unpackFloats(Vif1Encoder::V4_32, 0, rows);
             v.unpackFloats(Vif1Encoder::V4_32, 0, {rows.begin(), rows.begin() + 4 * 12},
                            {.flg = true});
         },
         [](const FigureScan& s, const auto& send) {
             // The lengths sent are 7, 8, 12, 21 and 24 quadwords, then a flagged 12. Zero blocks
             // come from 8, 12 and 21: 7 is too short, 24 too long, and the flagged one does not
             // count.
             ASSERT_EQ(s.zeroBlocks.size(), 3u);
             ASSERT_EQ(s.cameraBlocks.size(), 3u);
             EXPECT_EQ(s.zeroBlocks[0].count, 8u);
             EXPECT_EQ(s.zeroBlocks[1].count, 12u);
             EXPECT_EQ(s.zeroBlocks[2].count, 21u);
             // The third camera block is the 24-quadword unpack, recorded with its first 21. The 7
             // and 8 are too short for a camera block.
             EXPECT_EQ(s.cameraBlocks[2].count, 21u);
             EXPECT_EQ(s.cameraBlocks[2].patchable, 1);
             const auto& c = s.cameraBlocks[0];
             EXPECT_EQ(c.count, 12u);
             EXPECT_EQ(std::memcmp(send.data() + c.offset, c.data, 12 * 16), 0);
             // 336 bytes are 21 quadwords. A shorter block must leave the rest at zero, so that no
             // stale bytes appear after a rescan.
             for (int i = 12 * 16; i < 336; ++i) {
                 EXPECT_EQ(c.data[i], 0) << i;
             }
         }},
        {"VerticesAnnouncedByV2AndSentAsFlaggedV4",
         [](Vif1Encoder& v) {
             start(v);
             bones(v, {35});
             v.unpackFloats(Vif1Encoder::V2_32, 300, {0.0f, 0.0f, 0.0f, 0.0f}); // announces 2
             std::vector<float> data;
             for (int i = 0; i < 8; ++i) {
                 data.insert(data.end(), {float(i), 1.0f, 2.0f, 9.0f});
             }
             // Two V4 vectors match the two announced, so they count as vertices. This uses up the
             // announcement, and the eight vectors after it are not counted.
             v.unpackFloats(Vif1Encoder::V4_32, 200, {data.begin(), data.begin() + 8},
                            {.flg = true});
             v.unpackFloats(Vif1Encoder::V4_32, 200, data, {.flg = true}); // announced now 0
             vertices(v, 7);
         },
         [](const FigureScan& s, const auto&) {
             ASSERT_EQ(s.parts.size(), 1u);
             // Two from the V4 unpack and seven from the V3 one make nine, while the part stores
             // just the first six.
             EXPECT_EQ(s.parts[0].vertexTotal, 2u + 7u);
             EXPECT_EQ(s.parts[0].vertexCount, 6);
             EXPECT_EQ(s.parts[0].localVertices[1][0], 1.0f);
             // Slot 2 holds the first vertex of the V3 unpack, placed directly after the two V4
             // ones.
             EXPECT_EQ(s.parts[0].localVertices[2][0], 0.0f);
         }},
        {"DirectAndOtherCodesAreSkipped",
         [](Vif1Encoder& v) {
             start(v);
             // Taken as a code, four of these bytes would be an MSCAL to a non-zero address. The
             // scan must step over the 32 bytes as data to reach the matrices below.
             v.direct(std::vector<std::uint8_t>(32, 0x14)); // bytes that look like MSCAL
             const std::uint32_t row[4] = {1, 2, 3, 4};
             v.strow(row);
             v.stcol(row);
             v.flush();
             v.code(0x07, 0, 0, true);
             bones(v, {35, 39});
         },
         [](const FigureScan& s, const auto&) {
             EXPECT_EQ(partSizes(s), (std::vector<std::uint32_t>{2}));
             EXPECT_EQ(s.unknownCodes, 0u);
             EXPECT_EQ(s.truncated, 0);
         }},
    };
    return cases;
}

// The parameter is an index into scanCases and not the row itself, so it stays a plain number that
// the name generator can look up.
class FigureScanEdges : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FigureScanEdges, Case) {
    const ScanCase& c = scanCases()[GetParam()];
    Vif1Encoder v;
    c.build(v);
    const auto micro = vxtest::sceneMicroMemory();
    // The same micro memory is passed to both scans, so a difference between them can come only
    // from state left in the record.
    FigureScan scan = veskar2::makeFigureScan(v.bytes.data(), v.bytes.size(), micro.data());
    c.check(scan, v.bytes);
    // A second scan into the same record gives the same result.
    scan.scan(v.bytes.data(), v.bytes.size(), micro.data());
    c.check(scan, v.bytes);
}

// GoogleTest requires unique names made of letters and digits here, so a new row needs such a
// name.
INSTANTIATE_TEST_SUITE_P(Table, FigureScanEdges,
                         ::testing::Range<std::size_t>(0, scanCases().size()),
                         [](const auto& info) {
                             return std::string(scanCases()[info.param].name);
                         });

TEST(FigureScan, PartKeysTellShapesApartAndCentroidsFollowTheAnchor) {
    vxtest::Scene scene;
    scene.camera = vxtest::cameraBlock(vxtest::identityMat(), vxtest::identityMat());
    vxtest::ScenePart a;
    a.bones = {vxtest::rotationMat(0, 0, 1, 0, 100, 0, 0)};
    a.vertices = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Same vertices as part a but another bone, so the equal identity keys below show that the
    // pose does not enter the key.
    vxtest::ScenePart b = a;
    b.bones = {vxtest::rotationMat(0, 0, 1, 90, 0, 50, 0)};
    vxtest::ScenePart c = a;
    // One more vertex is enough to change the key.
    c.vertices.push_back({1, 1, 1});
    vxtest::ScenePart eight;
    for (int k = 0; k < 8; ++k) {
        // The bones stand at x 0, 10 and so on up to 70. The lone vertex is the origin, so the
        // centroid falls exactly on the bone that carries it and reveals which one is the anchor.
        eight.bones.push_back(vxtest::rotationMat(1, 0, 0, 0, 10 * k, 0, 0));
    }
    eight.vertices = {{0, 0, 0}};
    scene.parts = {a, b, c, eight};
    const auto send = vxtest::encodeScene(scene);
    auto scan = veskar2::makeFigureScan(send.data(), send.size(), nullptr);
    ASSERT_EQ(scan.parts.size(), 4u);
    ASSERT_EQ(scan.cameraBlocks.size(), 1u);
    EXPECT_EQ(scan.parts[0].identityKey, scan.parts[1].identityKey);
    EXPECT_NE(scan.parts[0].identityKey, scan.parts[2].identityKey);
    for (auto& p : scan.parts) {
        // Must run before the centroid and worldVertices are read below.
        p.computeCentroid();
    }
    // The bone moves the x values 1, 0, 0 to 101, 100, 100, whose mean is 100 + 1/3.
    EXPECT_FLOAT_EQ(scan.parts[0].centroid[0], 100 + 1.0f / 3);
    EXPECT_FLOAT_EQ(scan.parts[0].centroid[1], 1.0f / 3);
    // (1,0,0) turned 90 degrees about z goes to (0,1,0).
    EXPECT_NEAR(scan.parts[1].worldVertices[0][0], 0.0f, 1e-6);
    // The turned vertex has y = 1, and the bone's move of 50 makes it 51.
    EXPECT_NEAR(scan.parts[1].worldVertices[0][1], 51.0f, 1e-5);
    // 70 is the x of the last of the eight bones, so with eight matrices the vertices follow
    // matrix 7 and not matrix 0.
    EXPECT_FLOAT_EQ(scan.parts[3].centroid[0], 70.0f);
}

} // namespace
