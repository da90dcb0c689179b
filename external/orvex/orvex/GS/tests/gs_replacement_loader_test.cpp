// Names and folders, the replacement index, the loader thread with its
// queue and lifecycle, background and immediate loads, and dumps.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "platform/log.h"
#include "replacement_loader_wait.h"
#include "temp_folder.h"

using namespace GSTextureReplacements;
using OrvexGs::GSConfig;

namespace {

// Packs the three sizes the way TEX0 holds them: format from bit 20, log2 of the width from bit
// 26, log2 of the height from bit 30. keyOf(0, 8, 7, h) is therefore a 256 x 128 texture. The
// fields are not masked, so a tw above 15 would spill into th.
HashCacheKey keyOf(std::uint32_t psm, std::uint32_t tw, std::uint32_t th, std::uint64_t hash,
                   std::uint64_t clut = 0, std::uint32_t rw = 0, std::uint32_t rh = 0) {
    HashCacheKey key;
    key.tex0Bits =
        (std::uint64_t{psm} << 20) | (std::uint64_t{tw} << 26) | (std::uint64_t{th} << 30);
    key.textureHash = hash;
    key.clutHash = clut;
    key.regionWidth = rw;
    key.regionHeight = rh;
    return key;
}

// The last number of a name packs the format in bits 0-5, TW in bits 6-9 and TH in bits 10-13. For
// 256 x 128 that is 8 << 6 | 7 << 10 = 0x1E00, and format 0x13 makes it 0x1E13. The 5e13 row shows
// that bit 14 is dropped when a name is read. The long region form holds four 16-bit edges: 0x0010
// to 0x0020 across gives a width of 16, 0 to 0x00a0 down gives a height of 160.
TEST(ReplacementNames, FileNameForms) {
    struct Case {
        const char* file;
        bool parses;
        std::uint64_t hash, clut;
        std::uint32_t rw, rh, bits;
    };
    const Case cases[] = {
        {"1234-00001e00.png", true, 0x1234, 0, 0, 0, 0x1E00},
        {"1234-0-00001e13.png", true, 0x1234, 0, 0, 0, 0x1E13},
        {"1234-0-00005e13.png", true, 0x1234, 0, 0, 0, 0x1E13},
        {"1234-00001e00.PNG", true, 0x1234, 0, 0, 0, 0x1E00},
        {"1234-00001e00-mip1.png", false, 0, 0, 0, 0, 0},
        {"1234-00001e00", false, 0, 0, 0, 0, 0},
        {"1234-r00a0000000200010-00001e00.png", true, 0x1234, 0, 16, 160, 0x1E00},
        {"abc-def-r00a0000000200010-00001e13.dds", true, 0xABC, 0xDEF, 16, 160, 0x1E13},
        {"ff-r16x8-00001e00.png", true, 0xFF, 0, 16, 8, 0x1E00},
        {"ff-7-r16x8-00001e14.png", true, 0xFF, 7, 16, 8, 0x1E14},
        {"nothex.png", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::optional<TextureName> name = NameFromFileName(c.file);
        // An assertion rather than an expectation, because the lines below read through the
        // optional.
        ASSERT_EQ(name.has_value(), c.parses);
        if (!name) {
            continue;
        }
        EXPECT_EQ(name->textureHash, c.hash);
        EXPECT_EQ(name->clutHash, c.clut);
        EXPECT_EQ(name->regionWidth, c.rw);
        EXPECT_EQ(name->regionHeight, c.rh);
        EXPECT_EQ(name->formatBits, c.bits);
        // Names with a mip suffix are refused above, so a parsed name can only stand for level 0.
        EXPECT_EQ(name->mipLevel, 0u);
    }
    // A PSMCT32 256x128 texture and a PSMT8 one whose palette hash is 0.
    EXPECT_EQ(DumpFileName(NameFromKey(keyOf(0, 8, 7, 0x1234), 0), 0), "1234-00001e00.png");
    // A palette format writes its palette hash even when it is 0. Without the extra field the name
    // would read as one of a format without a palette.
    EXPECT_EQ(DumpFileName(NameFromKey(keyOf(0x13, 8, 7, 0x1234), 0), 0), "1234-0-00001e13.png");
    // The palette hash of a format without a palette is not part of the name.
    EXPECT_EQ(NameFromKey(keyOf(0, 8, 7, 0x1234, 99), 0), NameFromKey(keyOf(0, 8, 7, 0x1234), 0));
}

TEST(ReplacementNames, EveryDumpNameParsesBack) {
    for (std::uint32_t psm : {0u, 0x13u}) {
        for (std::uint32_t region : {0u, 1u}) {
            for (std::uint32_t level : {0u, 3u}) {
                HashCacheKey key =
                    keyOf(psm, 9, 4, 0xFEDCBA9876543210ull, 0xABCDEF, region * 40, region * 12);
                // Sets TA0 to 0x80, the AEM bit at 15 and TA1 to 0x7F, so the round trip also runs
                // with TEXA bits that are not zero.
                key.texaBits = 0x80 | (1u << 15) | (std::uint64_t{0x7F} << 32);
                const TextureName name = NameFromKey(key, level);
                const std::string file = DumpFileName(name, level);
                SCOPED_TRACE(file);
                const std::optional<TextureName> back = NameFromFileName(file);
                // DumpFileName adds a mip suffix above level 0, and NameFromFileName takes no such
                // file as a replacement of its own. For level 3 the refusal is therefore the
                // expected result.
                if (level != 0) {
                    EXPECT_FALSE(back.has_value());
                    continue;
                }
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(*back, name);
                // Names that compare equal must also hash equally, or a name read from disk would
                // not be found in a hashed container under the name made from a key.
                EXPECT_EQ(TextureNameHash{}(*back), TextureNameHash{}(name));
            }
        }
    }
    // A key built back from a name gives the same name.
    HashCacheKey key = keyOf(2, 5, 6, 77);
    // The palette hash has to stay 0 here: format 2 has no palette, so the name drops that hash
    // and a key carrying one could not come back equal.
    key.texaBits = 0x40 | (1u << 15) | (std::uint64_t{0x90} << 32);
    EXPECT_EQ(KeyFromName(NameFromKey(key, 0)), key);
}

// ---- Folders, index, loader, dumps ----

// Holds jobs on the loader thread until released.
class JobGate {
public:
    // Only raises the flag. A job that has already passed arrive() is not stopped; the next one to
    // reach it is.
    void hold() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_held = false;
        }
        // Wakes every waiter, since the loader thread and a test may wait on this one condition
        // variable with different predicates. A single wake-up could go to the wrong one.
        m_signal.notify_all();
    }
    // Runs on the loader thread as the job hook. It counts the job first and then blocks while the
    // gate is held, so a test that sees the count knows the job has left the queue but has not
    // done its work yet. With the gate open it passes straight through.
    void arrive() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_arrived++;
        m_signal.notify_all();
        m_signal.wait(lock, [&] { return !m_held; });
    }
    // The count covers the gate's whole life; hold() and release() do not reset it. A later wait
    // in the same test must include the jobs that came before.
    void waitArrived(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_signal.wait(lock, [&] { return m_arrived >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_held = false;
    int m_arrived = 0;
};

void waitIdle() {
    vxtest::waitForReplacementLoader();
}

// Global because the log callback is a plain function without a context pointer. The mutex is
// needed since the loader thread can log while a test counts lines.
std::vector<std::string> g_logLines;
std::mutex g_logMutex;
void captureLine(int, int, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.emplace_back(text);
}

class ReplacementSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        // The whole configuration is saved here and put back in TearDown, so tests may change
        // GSConfig freely.
        saved = GSConfig;
        OrvexGs::g_gs_device = &device;
        device.SetFeatures(OrvexGs::GSDeviceFeatures::kBc1To3 | OrvexGs::GSDeviceFeatures::kBc7);
        SetTexturesFolder(folder.path().string());
        replacements = folder.path() / "SLUS-29713" / "replacements";
        dumps = folder.path() / "SLUS-29713" / "dumps";
        SetLoaderJobHook([this] { gate.arrive(); });
        // Stands in for the hash cache: it records the key and the alpha range, then gives the
        // texture back to the device's pool, as nobody else here would. The vector has no lock, so
        // it is to be read only on the thread that calls TakeLoaded.
        SetHashCacheInjector([this](const HashCacheKey& key, OrvexGs::GSTexture* texture,
                                    std::uint8_t lo, std::uint8_t hi) {
            injected.push_back({key, lo, hi});
            device.ReturnToPool(texture);
        });
        g_logLines.clear();
        logSetHostOutput(4, captureLine);
    }
    void TearDown() override {
        // The gate opens before Stop(), because Stop() waits for the running job and a job still
        // blocked in arrive() would hang the teardown. The hook is removed only after the thread
        // has ended, since it captures this fixture.
        gate.release();
        Stop();
        SetLoaderJobHook(nullptr);
        SetHashCacheInjector(nullptr);
        logSetHostOutput(0, nullptr);
        GSConfig = saved;
        OrvexGs::g_gs_device = nullptr;
        SetTexturesFolder({});
    }
    // Writes a 4 x 4 image with all 64 bytes set to the given value, so its lowest and highest
    // alpha are both that value. It also creates the folders above the file. A failed assertion
    // leaves only this helper, not the calling test.
    void writeRgbaPng(const std::filesystem::path& p, std::uint8_t alpha) {
        std::filesystem::create_directories(p.parent_path());
        std::vector<std::uint8_t> texels(4 * 4 * 4, alpha);
        ASSERT_TRUE(WriteRgbaPng(p.string(), 4, 4, texels.data(), 16));
    }
    // Counts the captured lines that contain the text; a line containing it twice counts once.
    std::size_t logCount(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        std::size_t n = 0;
        for (const std::string& l : g_logLines) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    struct Injected {
        HashCacheKey key;
        std::uint8_t lo, hi;
    };
    vxtest::TempFolder folder;
    vxtest::FakeGSDevice device;
    OrvexGs::GSConfigOptions saved;
    std::filesystem::path replacements, dumps;
    JobGate gate;
    std::vector<Injected> injected;
};

TEST_F(ReplacementSystem, RescanIndex) {
    GSConfig.loadTextureReplacements = true;
    // Of the five files two are indexed: this one, whose extension matches in any case, and the
    // one in the subfolder. The mip level, the file without an extension and the .txt are passed
    // over.
    writeRgbaPng(replacements / "1234-00001e00.PNG", 255);
    writeRgbaPng(replacements / "1234-00001e00-mip1.png", 255);
    writeRgbaPng(replacements / "sub" / "5678-0-00001e13.png", 255);
    writeRgbaPng(replacements / "1234-00001e00", 255);
    writeRgbaPng(replacements / "9-00001e00.txt", 255);
    Start();
    EXPECT_TRUE(LoaderThreadRunning());
    EXPECT_EQ(GameSerial(), "SLUS-29713");
    EXPECT_EQ(IndexedCount(), 2u);
    EXPECT_TRUE(AnyLoaded());
    EXPECT_TRUE(Has(keyOf(0, 8, 7, 0x1234)));
    // A palette format is asked for under palette hash 0.
    EXPECT_TRUE(Has(keyOf(0x13, 8, 7, 0x5678, 0x99)));
    // One hash bit away from an indexed file, so a match on the size and format alone would show
    // up here.
    EXPECT_FALSE(Has(keyOf(0, 8, 7, 0x1235)));
    // The captured lines are not cleared within the test, so this zero is the baseline for the
    // single warning expected at the end.
    EXPECT_EQ(logCount("TextureReplacementDirCaseMismatch"), 0u);
    Stop();
    EXPECT_FALSE(LoaderThreadRunning());
    EXPECT_FALSE(AnyLoaded());
    EXPECT_EQ(GameSerial(), "");

    // Replacements off: no thread, and the rescan stops at once.
    GSConfig.loadTextureReplacements = false;
    Start();
    EXPECT_FALSE(LoaderThreadRunning());
    EXPECT_EQ(IndexedCount(), 0u);
    Stop();

    // A wrongly cased serial folder is warned about once.
    GSConfig.loadTextureReplacements = true;
    std::filesystem::create_directories(folder.path() / "slus-29713" / "replacements");
    Start();
    EXPECT_EQ(logCount("TextureReplacementDirCaseMismatch"), 1u);
    // The warning does not change the result: the rightly cased folder is still scanned and gives
    // its two files.
    EXPECT_EQ(IndexedCount(), 2u);
}

TEST_F(ReplacementSystem, QueueOrderAndStopWithQueuedJobs) {
    // Dumping alone is enough to have Start() run the loader thread; no replacement files are
    // involved.
    GSConfig.dumpReplaceableTextures = true;
    Start();
    gate.hold();
    std::vector<std::string> order;
    std::mutex orderLock;
    auto job = [&](std::string n) {
        // The name is captured by value because the parameter ends with the call, long before the
        // job runs. The vector and its lock are captured by reference and belong to the test body.
        return [&, n] {
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(n);
        };
    };
    PostLoaderJob(job("first"), false);
    // Waits until "first" has been taken off the queue. Otherwise the count below could be 5, and
    // the urgent jobs could overtake it.
    gate.waitArrived(1);
    PostLoaderJob(job("N1"), false);
    PostLoaderJob(job("P1"), true);
    PostLoaderJob(job("N2"), false);
    PostLoaderJob(job("P2"), true);
    // Only waiting jobs count. The one blocked at the gate is no longer in the queue.
    EXPECT_EQ(QueuedJobCount(), 4u);
    gate.release();
    waitIdle();
    // Jobs posted with true go before those posted with false, and each group keeps its own order
    // of posting. P2 therefore follows P1 instead of jumping ahead of it.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "P1", "P2", "N1", "N2"}));

    // Stopping with jobs queued: the running one completes, the rest never run.
    order.clear();
    gate.hold();
    PostLoaderJob(job("running"), false);
    // The gate's count still holds the jobs from the first half, so the number waited for includes
    // them.
    gate.waitArrived(7);
    PostLoaderJob(job("queued1"), false);
    PostLoaderJob(job("queued2"), true);
    // Let go once the stop has begun (the loader thread is no longer
    // recorded), so however the threads are scheduled the stop is seen
    // before the running job ends.
    std::thread releaser([&] {
        // Polls from a second thread, because the test's own thread is inside Stop(), waiting for
        // the job that this thread has to let go.
        while (LoaderThreadRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gate.release();
    });
    Stop();
    // The helper uses the gate and must be joined before the test body ends; destroying a joinable
    // std::thread ends the program.
    releaser.join();
    EXPECT_EQ(order, (std::vector<std::string>{"running"}));
    EXPECT_EQ(QueuedJobCount(), 0u);
}

TEST_F(ReplacementSystem, BackgroundLoadAndVsyncHandOver) {
    GSConfig.loadTextureReplacements = true;
    // With this switch on, Find() does not read the file itself. It posts a job, returns null and
    // reports the texture as pending.
    GSConfig.replacementSwitchA = true;
    writeRgbaPng(replacements / "1234-00001e00.png", 0x30);
    Start();
    gate.hold();
    const HashCacheKey key = keyOf(0, 8, 7, 0x1234);
    bool pending = false;
    std::uint8_t range[2] = {};
    EXPECT_EQ(Find(key, false, pending, range), nullptr);
    EXPECT_TRUE(pending);
    // Once the job has arrived the queue is empty again, so the zero count below can only stay
    // zero if the second lookup posts nothing.
    gate.waitArrived(1);
    // While the job runs, further lookups queue nothing new.
    EXPECT_EQ(Find(key, false, pending, range), nullptr);
    EXPECT_TRUE(pending);
    EXPECT_EQ(QueuedJobCount(), 0u);
    gate.release();
    waitIdle();
    // A finished job only puts the image in memory. The injector is not called before
    // TakeLoaded().
    EXPECT_TRUE(injected.empty());
    // Between the job's end and the vsync a lookup is served from memory.
    OrvexGs::GSTexture* texture = Find(key, false, pending, range);
    ASSERT_NE(texture, nullptr);
    EXPECT_FALSE(pending);
    // The file was filled with 0x30 throughout, so both ends of the alpha range have that value.
    EXPECT_EQ(range[0], 0x30);
    EXPECT_EQ(range[1], 0x30);
    device.ReturnToPool(texture);
    // Hands the finished demand loads to the injector and clears their pending entries. The lookup
    // served from memory just before does not cancel the hand-over.
    TakeLoaded();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].key, key);
    EXPECT_EQ(injected[0].lo, 0x30);
    EXPECT_EQ(injected[0].hi, 0x30);
    EXPECT_EQ(PendingCount(), 0u);
    // 4 x 4 texels of 4 bytes each: the image stays in memory after it has been injected.
    EXPECT_EQ(LoadedMemoryBytes(), 64u);
    // A second call finds nothing left to hand over, so a texture is injected once per load.
    TakeLoaded();
    EXPECT_EQ(injected.size(), 1u);
}

TEST_F(ReplacementSystem, PreloadThenLookupBecomesDemandLoad) {
    GSConfig.loadTextureReplacements = true;
    writeRgbaPng(replacements / "1234-00001e00.png", 0x50);
    writeRgbaPng(replacements / "99-00001e00.png", 0x60);
    Start();
    gate.hold();
    // An empty job that occupies the loader thread at the gate, so that everything posted after it
    // stays in the queue and can be counted.
    PostLoaderJob([] {}, false);
    gate.waitArrived(1);
    PreloadAllReplacements();
    EXPECT_EQ(QueuedJobCount(), 2u);
    bool pending = false;
    std::uint8_t range[2] = {};
    EXPECT_EQ(Find(keyOf(0, 8, 7, 0x1234), false, pending, range), nullptr);
    EXPECT_TRUE(pending);
    // A preload of this image is already waiting, yet the lookup adds a third job. A lookup that
    // joined the preload would leave the count at 2.
    EXPECT_EQ(QueuedJobCount(), 3u);
    gate.release();
    waitIdle();
    TakeLoaded();
    // Only the demand load is injected; the preloaded image waits in memory.
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].key.textureHash, 0x1234u);
    // Three loads were queued for two files; the second load of the same image does not add
    // another entry.
    EXPECT_EQ(LoadedCount(), 2u);
    OrvexGs::GSTexture* texture = Find(keyOf(0, 8, 7, 0x99), false, pending, range);
    ASSERT_NE(texture, nullptr);
    // The preloaded image is served on the first lookup, with its alpha range already known.
    EXPECT_EQ(range[1], 0x60);
    device.ReturnToPool(texture);
}

TEST_F(ReplacementSystem, ImmediateLoadAndBcAlphaRange) {
    GSConfig.loadTextureReplacements = true;
    // With the switch off, Find() returns the texture from the same call. Pending starts as true
    // below to show that the call clears it.
    GSConfig.replacementSwitchA = false;
    writeRgbaPng(replacements / "1234-00001e00.png", 0x10);
    // An 8x8 BC1 image: alpha 255 throughout.
    std::vector<std::uint8_t> dds(128, 0);
    // Writes one 32-bit word at a byte offset of the header. Words not written stay zero, the mip
    // count among them, so the image has its base level only.
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(dds.data() + at, &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(8, 0x1007);
    put(12, 8);
    put(16, 8);
    put(76, 32);
    put(80, 4);
    put(84, 0x31545844);
    // An 8 x 8 image is 2 x 2 blocks of 8 bytes, hence 32. Both end colours of a block are then
    // equal, which selects the BC1 mode whose index 3 is transparent. The index byte 0x5A splits
    // into the pairs 01 01 10 10, so index 3 does not occur and alpha is 255 everywhere.
    dds.resize(128 + 32, 0x5A);
    // The folder exists because writeRgbaPng created it. The stream is a temporary, closed at the
    // end of this statement and so complete on disk before Start() scans.
    std::ofstream(replacements / "77-00001e00.dds", std::ios::binary)
        .write(reinterpret_cast<const char*>(dds.data()), static_cast<std::streamsize>(dds.size()));
    Start();
    bool pending = true;
    std::uint8_t range[2] = {};
    OrvexGs::GSTexture* texture = Find(keyOf(0, 8, 7, 0x1234), false, pending, range);
    ASSERT_NE(texture, nullptr);
    EXPECT_FALSE(pending);
    EXPECT_EQ(range[0], 0x10);
    device.ReturnToPool(texture);
    texture = Find(keyOf(0, 8, 7, 0x77), true, pending, range);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetFormat(), OrvexGs::GSTexture::Format::Bc1);
    // Mipmaps were asked for, but the file has no further levels and the texture keeps its single
    // one.
    EXPECT_EQ(texture->GetMipmapLevels(), 1);
    EXPECT_EQ(range[0], 255);
    EXPECT_EQ(range[1], 255);
    device.ReturnToPool(texture);
    // The compressed image without levels asked for with mipmaps: one warning.
    texture = Find(keyOf(0, 8, 7, 0x77), true, pending, range);
    device.ReturnToPool(texture);
    EXPECT_LE(logCount("Disabling autogenerated mipmaps"), 2u);
    EXPECT_EQ(logCount("DisablingReplacementAutoGeneratedMipmap"), logCount("OSD [Disabling"));
    // BC memory counts 4 bytes a texel.
    EXPECT_EQ(LoadedMemoryBytes(), 64u + 256u);
}

// A PNG whose header says width x height and whose image data is noise: it
// decodes to nothing, so a size refused before decoding is told apart from a
// failed decode by the log.
void writePngHeaderOnly(const std::filesystem::path& p, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    const auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(static_cast<std::uint32_t>(data.size()));
        // Taken after the length has been written, because a PNG chunk's CRC covers the type and
        // the data but not the length. With right CRCs the file is not turned down as damaged
        // before its size is looked at.
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        be32(static_cast<std::uint32_t>(
            crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start))));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            ihdr.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    // The rest of IHDR: 8 bits a channel, colour type 6 (RGBA), then the standard compression and
    // filter methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    // 0xA5 cannot begin a zlib stream: its low four bits are 5, where deflate needs 8. Any attempt
    // to decode the image therefore fails and leaves a log line.
    chunk("IDAT", std::vector<std::uint8_t>(64, 0xA5));
    chunk("IEND", {});
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Replacements past eight times their texture on a side, or past 8192, are
// refused from their header: a 4 x 4 texture takes up to 32 x 32, a
// 1024 x 1024 one up to 8192 x 8192.
TEST_F(ReplacementSystem, ReplacementsPastTheirTexturesUpscaledSizeAreRefused) {
    GSConfig.loadTextureReplacements = true;
    GSConfig.replacementSwitchA = false;
    // The argument is the log2 of the side. 2 gives 4 * 8 = 32 and 10 gives 1024 * 8 = 8192; 15
    // would give 262144 and is cut to 8192.
    EXPECT_EQ(ReplacementSideLimit(2), 32u);
    EXPECT_EQ(ReplacementSideLimit(10), 8192u);
    EXPECT_EQ(ReplacementSideLimit(15), 8192u);
    const auto writePng = [&](const char* file, std::uint32_t w, std::uint32_t h) {
        // The width is widened to size_t before multiplying, so the product is not formed in 32
        // bits.
        std::vector<std::uint8_t> texels(std::size_t{w} * h * 4, 0x40);
        ASSERT_TRUE(WriteRgbaPng((replacements / file).string(), w, h, texels.data(), w * 4));
    };
    std::filesystem::create_directories(replacements);
    // formatBits: TW at bits 6-9, TH at 10-13.
    writePng("a1-00000880.png", 32, 32); // 4 x 4 texture
    // One texel too wide, and the next file one too high, so each side is checked by itself. The
    // name's 0x880 is 2 << 6 | 2 << 10.
    writePng("a2-00000880.png", 33, 32);
    writePng("a3-00000880.png", 32, 33);
    writePng("a4-00002a80.png", 8192, 1); // 1024 x 1024 texture
    // One row high, which reaches the width limit with about 32 KiB of texels.
    writePng("a5-00002a80.png", 8193, 1);
    // Decoded, this size would take 16384 * 16384 * 4 bytes, a full GiB, so only the header is
    // written.
    writePngHeaderOnly(replacements / "a6-00002a80.png", 16384, 16384);
    writePngHeaderOnly(replacements / "a7-00002a80.png", 9000, 9000);
    // A 64 x 64 BC1 image for the 4 x 4 texture.
    std::vector<std::uint8_t> dds(128, 0);
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(dds.data() + at, &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(8, 0x1007);
    put(12, 64);
    put(16, 64);
    put(76, 32);
    put(80, 4);
    put(84, 0x31545844);
    // 64 texels are 16 blocks on a side, at 8 bytes a block. The data is complete, so the size is
    // the only thing that can get this image refused.
    dds.resize(128 + 16 * 16 * 8, 0x5A);
    std::ofstream(replacements / "a8-00000880.dds", std::ios::binary)
        .write(reinterpret_cast<const char*>(dds.data()), static_cast<std::streamsize>(dds.size()));
    Start();
    struct Case {
        std::uint64_t hash;
        std::uint32_t tw, th;
        bool kept;
    };
    const Case cases[] = {{0xA1, 2, 2, true},    {0xA2, 2, 2, false},   {0xA3, 2, 2, false},
                          {0xA4, 10, 10, true},  {0xA5, 10, 10, false}, {0xA6, 10, 10, false},
                          {0xA7, 10, 10, false}, {0xA8, 2, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        bool pending = true;
        std::uint8_t range[2] = {};
        OrvexGs::GSTexture* texture = Find(keyOf(0, c.tw, c.th, c.hash), false, pending, range);
        EXPECT_EQ(texture != nullptr, c.kept);
        if (texture != nullptr) {
            device.ReturnToPool(texture);
        }
    }
    // One line each for a2, a3, a5, a6, a7 and a8.
    EXPECT_EQ(logCount("larger than the"), 6u);
    // Nothing was decoded of the refused files: no reader failed on the
    // noise after the headers.
    EXPECT_EQ(logCount("Failed to load replacement texture"), 0u);
    EXPECT_EQ(LoadedCount(), 2u);
}

// The decoded images are kept within their byte limit, oldest dropped
// first and read again from disk when asked for; one image past the limit
// on its own is not kept.
TEST_F(ReplacementSystem, DecodedImagesStayWithinTheirByteLimit) {
    GSConfig.loadTextureReplacements = true;
    GSConfig.replacementSwitchA = false;
    std::filesystem::create_directories(replacements);
    // 64 * 64 * 4 = 16384 bytes. The limit set below is three of these, 49152, while the 128 x 128
    // image needs 65536 and cannot fit even alone.
    constexpr std::uint64_t kImage = 64 * 64 * 4;
    for (int i = 1; i <= 5; i++) {
        std::vector<std::uint8_t> texels(kImage, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(WriteRgbaPng((replacements / (std::to_string(i) + "-00001e00.png")).string(),
                                 64, 64, texels.data(), 64 * 4));
    }
    std::vector<std::uint8_t> big(128 * 128 * 4, 9);
    ASSERT_TRUE(
        WriteRgbaPng((replacements / "9-00001e00.png").string(), 128, 128, big.data(), 128 * 4));
    SetLoadedBytesLimitForTest(3 * kImage);
    Start();
    const auto find = [&](std::uint64_t hash) {
        bool pending = true;
        std::uint8_t range[2] = {};
        OrvexGs::GSTexture* texture = Find(keyOf(0, 8, 7, hash), false, pending, range);
        const bool found = texture != nullptr;
        if (found) {
            device.ReturnToPool(texture);
        }
        // Image i is filled with the byte i, so the low end of the alpha range tells whether the
        // right image came back and not merely some image.
        return found && range[0] == (hash & 0xFF);
    };
    for (std::uint64_t hash = 1; hash <= 5; hash++) {
        EXPECT_TRUE(find(hash)) << hash;
        EXPECT_LE(LoadedMemoryBytes(), 3 * kImage);
        // Grows 1, 2, 3 and then stays: loading image 4 drops image 1, and loading image 5 drops
        // image 2.
        EXPECT_EQ(LoadedCount(), std::min<std::size_t>(hash, 3));
    }
    // The first went first and comes back from disk.
    EXPECT_TRUE(find(1));
    EXPECT_EQ(LoadedCount(), 3u);
    EXPECT_FALSE(find(9));
    EXPECT_EQ(logCount("more than the"), 1u);
    // The refused image pushes nothing out; the three kept before it are still there.
    EXPECT_EQ(LoadedCount(), 3u);
    // The limit outlives the fixture, so it is put back by hand for the tests that follow.
    SetLoadedBytesLimitForTest(kLoadedBytesLimit);
}

TEST_F(ReplacementSystem, DumpsOffKeepsThreadAndDropsWork) {
    GSConfig.loadTextureReplacements = true;
    GSConfig.dumpReplaceableTextures = true;
    Start();
    OrvexGs::GSLocalMemory mem;
    const HashCacheKey key = keyOf(0, 3, 3, 0xAB);
    gate.hold();
    // Keeps the loader thread busy at the gate, so the dump posted below is still queued when the
    // option changes.
    PostLoaderJob([] {}, false);
    gate.waitArrived(1);
    OrvexGs::GIFRegTEX0 tex0;
    tex0.PSM = 0;
    tex0.TW = 3;
    tex0.TH = 3;
    tex0.TBW = 1;
    DumpTexture(key, tex0, OrvexGs::GIFRegTEXA(), SourceRegion{}, mem, 0);
    EXPECT_EQ(QueuedJobCount(), 1u);
    // OnConfigChange() takes the old options and compares them with GSConfig, so the copy has to
    // be made before the change.
    const OrvexGs::GSConfigOptions previous = GSConfig;
    GSConfig.dumpReplaceableTextures = false;
    OnConfigChange(previous);
    // Loading is still on and needs the thread; only the waiting dump is dropped.
    EXPECT_TRUE(LoaderThreadRunning());
    EXPECT_EQ(QueuedJobCount(), 0u);
    gate.release();
    waitIdle();
    // 8 x 8 gives 3 << 6 | 3 << 10 = 0xCC0 in the name.
    EXPECT_FALSE(std::filesystem::exists(dumps / "ab-00000cc0.png"));
    // Dumped names were forgotten, so the name may be dumped again.
    GSConfig.dumpReplaceableTextures = true;
    OnConfigChange(previous);
    DumpTexture(key, tex0, OrvexGs::GIFRegTEXA(), SourceRegion{}, mem, 0);
    waitIdle();
    EXPECT_TRUE(std::filesystem::exists(dumps / "ab-00000cc0.png"));
    // Both off: the thread stops.
    const OrvexGs::GSConfigOptions before = GSConfig;
    GSConfig.dumpReplaceableTextures = false;
    GSConfig.loadTextureReplacements = false;
    OnConfigChange(before);
    EXPECT_FALSE(LoaderThreadRunning());
}

TEST_F(ReplacementSystem, ReplacementsAndPreloadSwitchedOnTogether) {
    writeRgbaPng(replacements / "1-00001e00.png", 1);
    writeRgbaPng(replacements / "2-00001e00.png", 2);
    Start();
    EXPECT_FALSE(LoaderThreadRunning());
    // Held before the options change, so neither preload can finish before the counts below are
    // read.
    gate.hold();
    const OrvexGs::GSConfigOptions previous = GSConfig;
    GSConfig.loadTextureReplacements = true;
    GSConfig.replacementSwitchB = true;
    OnConfigChange(previous);
    EXPECT_TRUE(LoaderThreadRunning());
    EXPECT_EQ(IndexedCount(), 2u);
    // The rescan preloaded already; the second request finds both pending.
    EXPECT_EQ(PendingCount(), 2u);
    gate.waitArrived(1);
    // One job at the gate and one waiting make two for two files. A second preload that posted
    // again would leave more.
    EXPECT_EQ(QueuedJobCount(), 1u);
    gate.release();
    waitIdle();
    EXPECT_EQ(LoadedCount(), 2u);
    // Replacements off again: index and images are forgotten.
    const OrvexGs::GSConfigOptions on = GSConfig;
    GSConfig.loadTextureReplacements = false;
    OnConfigChange(on);
    EXPECT_FALSE(LoaderThreadRunning());
    EXPECT_FALSE(AnyLoaded());
    EXPECT_EQ(LoadedCount(), 0u);
}

TEST_F(ReplacementSystem, DumpsOncePerNameWithRegion) {
    GSConfig.dumpReplaceableTextures = true;
    GSConfig.loadTextureReplacements = true;
    writeRgbaPng(replacements / "cd-00000cc0.png", 255);
    // The dumps have to work without the folder being there beforehand.
    std::filesystem::remove_all(dumps);
    Start();
    ASSERT_EQ(IndexedCount(), 1u);
    OrvexGs::GSLocalMemory mem;
    // PSMT4 with a 10x10 region at (3, 5).
    OrvexGs::GIFRegTEX0 tex0;
    tex0.PSM = 0x14;
    tex0.TW = 5;
    tex0.TH = 5;
    tex0.TBW = 1;
    SourceRegion region;
    // Four 16-bit edges: 3 to 13 across and 5 to 15 down, each end exclusive, which makes the 10 x
    // 10 given in the key.
    region.bits = 3 | (13u << 16) | (std::uint64_t{5} << 32) | (std::uint64_t{15} << 48);
    const HashCacheKey key = keyOf(0x14, 5, 5, 0xEE, 0, 10, 10);
    DumpTexture(key, tex0, OrvexGs::GIFRegTEXA(), region, mem, 0);
    // The same name and level again, which must not give a second file. The call after it asks for
    // level 1 and does, since levels count separately.
    DumpTexture(key, tex0, OrvexGs::GIFRegTEXA(), region, mem, 0);
    DumpTexture(key, tex0, OrvexGs::GIFRegTEXA(), region, mem, 1);
    // A name with a replacement is never dumped.
    OrvexGs::GIFRegTEX0 plain;
    plain.TW = 3;
    plain.TH = 3;
    plain.TBW = 1;
    DumpTexture(keyOf(0, 3, 3, 0xCD), plain, OrvexGs::GIFRegTEXA(), SourceRegion{}, mem, 0);
    waitIdle();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dumps)) {
        files.push_back(e.path().filename().string());
    }
    // A directory is listed in no fixed order. Sorted, the mip file comes first because '-' is
    // less than '.'.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    // The number is 0x14 | 5 << 6 | 5 << 10 = 0x1554. The 0 before the region is the palette hash,
    // written as the format has a palette.
    EXPECT_EQ(files[0], "ee-0-r10x10-00001554-mip1.png");
    EXPECT_EQ(files[1], "ee-0-r10x10-00001554.png");
    EXPECT_TRUE(std::filesystem::exists(replacements));
    // The dump is exactly the region's size.
    LoadedTexture t;
    ASSERT_TRUE(ReadPngImage((dumps / files[1]).string(), t, false));
    EXPECT_EQ(t.width, 10u);
    EXPECT_EQ(t.height, 10u);
}

} // namespace
