/*
 * Tests the record kept of send pairs that end up without a single patch: one line on stderr and a
 * binary dump of both sends with their micro memory. One test runs the real worker, reads the dump
 * back and repeats the matching and patching on it, expecting the worker's own numbers. The others
 * call the dumper directly to pin down which pairs of a run are reported, how many dumps stay on
 * disk, and what is printed when no dump can be made. The dumper needs an image from keepImage()
 * before record() can write a dump.
 */
#include "vu1/figure/fig_none_dumper.h"

#include "vu1/figure/fig_helper_worker.h"

#include "figure_scene.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using veskar2::FigNoneDumper;
using veskar2::FigureScan;

// Figures whose every part has two bones from address 35: none of them is
// blended, so no pair gets a patch.
std::vector<std::uint8_t> unpatchableSend(int k) {
    vxtest::Scene s;
    // The camera turns by k degrees about y, so the sends for k = 1 and k = 2 differ by one
    // degree, which the report shows as cam_moved=1.
    s.camera = vxtest::cameraBlock(vxtest::rotationMat(0, 1, 0, k, 0, 0, 0), vxtest::identityMat());
    for (int i = 0; i < 4; ++i) {
        vxtest::ScenePart p;
        p.bones = {vxtest::rotationMat(0, 0, 1, 2.0 * k, 300.0 * i, 0, 0),
                   vxtest::rotationMat(0, 0, 1, 2.0 * k + 1, 300.0 * i, 10, 0)};
        p.vertices = {{0, 0, float(i)}, {1, 0, 0}};
        s.parts.push_back(p);
    }
    return vxtest::encodeScene(s);
}

// The four blocks of a dump, in the order in which they lie in the file.
struct Vxnf {
    std::vector<std::uint8_t> earlierMicro, earlierSend, laterMicro, laterSend;
};

// Reads a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. The caller must make sure that four bytes exist at the offset.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Parses a 20-byte header, the tag VXNF and four 32-bit lengths at offsets 4, 8, 12 and 16,
// followed by the blocks without gaps. A file that can't be opened reads as empty and gives false.
bool readVxnf(const std::filesystem::path& path, Vxnf& out) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    if (b.size() < 20 || std::memcmp(b.data(), "VXNF", 4) != 0) {
        return false;
    }
    std::size_t at = 20;
    std::vector<std::uint8_t>* parts[4] = {&out.earlierMicro, &out.earlierSend, &out.laterMicro,
                                           &out.laterSend};
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t n = u32(b, 4 + 4 * i);
        // The offset never passes the size, so the subtraction can't wrap, while adding n to the
        // offset first could on a 32-bit size_t.
        if (b.size() - at < n) {
            return false;
        }
        parts[i]->assign(b.begin() + at, b.begin() + at + n);
        at += n;
    }
    // Bytes left over after the fourth block also make the dump invalid.
    return at == b.size();
}

// Scans a send and fills in each part's centroid, so that the parts are ready for matching.
FigureScan scanOf(const std::vector<std::uint8_t>& send, const std::vector<std::uint8_t>& micro) {
    FigureScan s = veskar2::makeFigureScan(send.data(), send.size(), micro.data());
    for (auto& p : s.parts) {
        p.computeCentroid();
    }
    return s;
}

TEST(FigNoneDumper, DumpReadBackGivesTheSameFiguresOffline) {
    vxtest::TempFolder dir;
    FigNoneDumper dumper(dir.path().string());
    veskar2::FigHelperWorker w;
    // The dumper is attached before the worker starts, so the first job already runs with it.
    w.setNoneDumper(&dumper);
    w.start();
    veskar2::fighelper::BufPool pool;
    for (std::uint64_t n : {1, 2}) {
        veskar2::FigHelperJob* job = w.takeFreeJob();
        job->number = n;
        job->send = pool.acquire();
        const auto send = unpatchableSend(int(n));
        job->send->assign(send.begin(), send.end());
        std::memset(job->microMemory, 0, sizeof job->microMemory);
        // Marks the micro memory with the job's number, which later tells the earlier image from
        // the later one in the dump.
        job->microMemory[9000] = static_cast<std::uint8_t>(n);
        testing::internal::CaptureStderr();
        w.post(job);
        // Waiting here keeps the worker's output inside the capture, and has job 1 finished before
        // job 2 is posted to be paired with it.
        while (w.pendingJobs() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (n == 2) {
            // Four parts of two bones each give a_bones=8. All four match, yet none can be
            // patched, and that is what starts a run. The pair is numbered 1 although the later
            // job is number 2.
            EXPECT_EQ(err.rfind("[fignone] seq=1 run=1 parts=4/4 a_bones=8 matched=4 ", 0), 0u)
                << err;
            EXPECT_NE(err.find(" cameras=1/1 cam_moved=1 "), std::string::npos) << err;
            EXPECT_NE(err.find(" dump=0\n"), std::string::npos) << err;
        }
    }
    auto pair = w.takeResult();
    w.stop();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->patches, 0u);
    ASSERT_EQ(dumper.files().size(), 1u);
    EXPECT_EQ(dumper.files()[0], (dir.path() / "none-1.bin").string());

    Vxnf d;
    ASSERT_TRUE(readVxnf(dumper.files()[0], d));
    // 16384 bytes is the whole of VU1 micro memory. The check is an ASSERT because the next lines
    // index byte 9000.
    ASSERT_EQ(d.earlierMicro.size(), 16384u);
    EXPECT_EQ(d.earlierMicro[9000], 1);
    EXPECT_EQ(d.laterMicro[9000], 2);
    EXPECT_EQ(d.earlierSend, unpatchableSend(1));
    EXPECT_EQ(d.laterSend, unpatchableSend(2));
    const FigureScan E = scanOf(d.earlierSend, d.earlierMicro);
    const FigureScan L = scanOf(d.laterSend, d.laterMicro);
    veskar2::MatchStats match;
    // The later parts are the candidates and the earlier ones the queries, so the result has one
    // entry for each earlier part. Distance, ratio and the blend position 0.5 must equal the
    // worker's for the statistics to agree.
    const auto m = veskar2::matchFigurePartsFast(L.parts, E.parts, 100.0f, 2.0f, match);
    std::vector<std::uint8_t> copy = d.earlierSend;
    veskar2::PatchStats patch;
    EXPECT_EQ(veskar2::patchInBetweenSend(copy, E, L, m, 0.5f, patch), 0u);
    // Comparing the raw bytes takes in every counter, including one added later.
    EXPECT_EQ(std::memcmp(&match, &pair->match, sizeof match), 0);
    EXPECT_EQ(std::memcmp(&patch, &pair->patch, sizeof patch), 0);
    EXPECT_EQ(copy, *pair->patched);
}

TEST(FigNoneDumper, RunsReportTheirFirstPairAndEveryThirtiethAfter) {
    vxtest::TempFolder dir;
    FigNoneDumper dumper(dir.path().string());
    const auto micro = vxtest::sceneMicroMemory();
    dumper.keepImage(micro.data(), micro.size());
    const auto send = unpatchableSend(0);
    const FigureScan scan = scanOf(send, micro);
    testing::internal::CaptureStderr();
    // The 61 consecutive numbers form a single run. Its pairs 1, 30 and 60 are reported, which are
    // numbers 10, 10 + 29 = 39 and 10 + 59 = 69.
    for (std::uint64_t n = 10; n <= 70; ++n) {
        dumper.record(n, scan, scan, {}, {}, send, send, micro.data(), micro.size());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> heads;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        const std::string line = err.substr(start, end - start);
        // Cutting the line before the parts count leaves just the number and the run position to
        // compare.
        heads.push_back(line.substr(0, line.find(" parts=")));
        EXPECT_NE(line.find(" cam_moved=0 "), std::string::npos);
        start = end + 1;
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"[fignone] seq=10 run=1", "[fignone] seq=39 run=30",
                                               "[fignone] seq=69 run=60"}));
    EXPECT_EQ(dumper.files().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "none-69.bin"));
}

TEST(FigNoneDumper, The81stDumpDeletesTheFirst) {
    vxtest::TempFolder dir;
    FigNoneDumper dumper(dir.path().string());
    const auto micro = vxtest::sceneMicroMemory();
    dumper.keepImage(micro.data(), micro.size());
    const std::vector<std::uint8_t> send(64, 0);
    const FigureScan scan;
    testing::internal::CaptureStderr();
    for (std::uint64_t k = 0; k < 81; ++k) {
        // Steps of two leave a gap after each number, so every call starts a new run and gets its
        // own dump. Consecutive numbers would give only a few.
        dumper.record(2 * k, scan, scan, {}, {}, send, send, micro.data(), micro.size());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Dumps are counted from 0, so the 81st is dump=80. The count goes on rising although only 80
    // files remain.
    EXPECT_NE(err.find(" dump=80\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none-0.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "none-2.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "none-160.bin"));
    EXPECT_EQ(dumper.files().size(), 80u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 80);
}

TEST(FigNoneDumper, UnwritableFolderOrMissingImageGivesNoDump) {
    vxtest::TempFolder dir;
    // A regular file stands where the dumper's parent folder would be, so the folder below it
    // can't be created.
    std::ofstream(dir.path() / "file") << "x";
    const auto micro = vxtest::sceneMicroMemory();
    const std::vector<std::uint8_t> send(64, 0);
    const FigureScan scan;
    FigNoneDumper unwritable((dir.path() / "file" / "sub").string());
    unwritable.keepImage(micro.data(), micro.size());
    // This dumper has a usable folder but gets no keepImage() call, so it has no earlier micro
    // memory to write.
    FigNoneDumper noImage(dir.path().string());
    testing::internal::CaptureStderr();
    unwritable.record(1, scan, scan, {}, {}, send, send, micro.data(), micro.size());
    noImage.record(1, scan, scan, {}, {}, send, send, micro.data(), micro.size());
    const std::string err = testing::internal::GetCapturedStderr();
    // The line is printed even when the dump fails, with dump=-1 in place of an index. Both lines
    // say run=1 because each dumper counts its own runs.
    EXPECT_EQ(err,
              "[fignone] seq=1 run=1 parts=0/0 a_bones=0 matched=0 no_vertices=0 no_candidate=0 "
              "ambiguous=0 claimed_twice=0 mirror=0 | kept unpaired=0 not_patchable=0 conflict=0 "
              "blend_failed=0 | cameras=0/0 cam_moved=0 zero_blocks=0 entry0_runs=0 "
              "unknown_codes=0 truncated=0 bytes=64 dump=-1\n"
              "[fignone] seq=1 run=1 parts=0/0 a_bones=0 matched=0 no_vertices=0 no_candidate=0 "
              "ambiguous=0 claimed_twice=0 mirror=0 | kept unpaired=0 not_patchable=0 conflict=0 "
              "blend_failed=0 | cameras=0/0 cam_moved=0 zero_blocks=0 entry0_runs=0 "
              "unknown_codes=0 truncated=0 bytes=64 dump=-1\n");
    EXPECT_TRUE(unwritable.files().empty());
    // The one entry is the blocking file itself, so the failed attempts left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
