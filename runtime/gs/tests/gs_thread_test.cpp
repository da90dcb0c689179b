// The batched and threaded CPU backend against the serial path: every scene,
// drawn synchronously and through the GS thread with the process's worker
// count (ctest runs this with PLEXO_GS_THREADS at 1, 2, 4 and 8), must leave
// local memory, the serial page window and the display frame exactly as a
// draw-by-draw run does. Then the command queue and the GS thread, the
// batching decisions, and the statistics.

#include "raster_scenes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace veskar2;
using namespace raster_scenes;

// Every draw rasterized at once over all rows, as with a single worker.
class SerialBackend : public GSRasterBackend {
public:
    // Public because run() keeps a pointer to it and reads its memory, window and counters
    // directly; the wrapper itself holds no state.
    GSCpuBackend inner;

    void initialize(uint8_t* m, uint32_t size) override { inner.initialize(m, size); }
    void resetState() override { inner.resetState(); }
    // Calls DrawPrimitiveNow directly and so goes around the batching in GSCpuBackend::draw. The
    // test ahead of it drops draws that come before initialize has given the backend its memory,
    // and draws without vertices.
    void draw(const GSRasterPrim& prim) override {
        if (inner.localMemory() != nullptr && prim.vertexCount != 0)
            inner.DrawPrimitiveNow(prim, nullptr);
    }
    void textureState(const TextureState& t, const TexClut& c) override {
        inner.textureState(t, c);
    }
    void beginTransfer(const GSTransferSetup& s) override { inner.beginTransfer(s); }
    void transferData(const uint8_t* d, uint32_t n) override { inner.transferData(d, n); }
    void sync() override { inner.sync(); }
    void textureFlush() override { inner.textureFlush(); }
    void waitIdle(uint8_t r) override { inner.waitIdle(r); }
    DisplayFrame& buildDisplayFrame(DisplayFrame& out, const DisplayRecord& r) override {
        return inner.buildDisplayFrame(out, r);
    }
    bool clearFramebuffer(const GSContext& c, uint32_t rgba) override {
        return inner.clearFramebuffer(c, rgba);
    }
    uint32_t readLocalToHost(uint8_t* d, uint32_t n) override {
        return inner.readLocalToHost(d, n);
    }
    uint32_t readPixel(uint32_t p, uint32_t b, uint32_t w, uint32_t x, uint32_t y) override {
        return inner.readPixel(p, b, w, x, y);
    }
    void writePixel(uint32_t p, uint32_t b, uint32_t w, uint32_t x, uint32_t y,
                    uint32_t v) override {
        inner.writePixel(p, b, w, x, y, v);
    }
    void copyLocalMemory(std::vector<uint8_t>& out) override { inner.copyLocalMemory(out); }
    TransferStatus& transferStatus(TransferStatus& out) override {
        return inner.transferStatus(out);
    }
};

// serial draws through SerialBackend, sync batches on the calling thread, and async hands the same
// work to the GS thread.
enum class Mode { serial, sync, async };

// What one run leaves behind. expectSame compares the memory, the window and the frame; the
// counters at the end depend on how the draws were batched, so they are left to the Batching
// tests.
struct Outcome {
    std::vector<uint8_t> memory;
    uint32_t page = 0;
    bool serving = false;
    // The page the serial window holds a copy of; empty unless serving is true.
    std::vector<uint8_t> copy;
    DisplayFrame frame;
    // Indexed by the gs::flush constants.
    std::array<uint64_t, 14> flushes{};
    // Batches by the way they ran: 0 tracked, 1 untracked, 2 serial.
    std::array<uint64_t, 3> modes{};
    uint64_t alone = 0;
};

struct Case {
    // Becomes part of a gtest parameter name, so it has to be unique and made of letters, digits
    // and underscores. caseNamed also looks cases up by it, so a rename must reach those callers.
    std::string name;
    // Called once for each run of the case, so it must write the same stream every time or the
    // runs could not be compared.
    std::function<void(Stream&)> draw;
    // Frame-buffer clears of context 1 after the stream, with these colours.
    std::vector<uint32_t> clears;
};

// gtest finds this by argument-dependent lookup. Without it a failure message would show the raw
// bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

DisplayRecord displayRecord() {
    DisplayRecord r;
    r.pmode = gs_manual::pmode(true, false, false, false, false, 0);
    r.dispfb1 = gs_manual::dispfb(0, frameWidth, gs::PSMCT32);
    r.display1 = gs_manual::display(0, 0, 0, 0, 255, 255);
    return r;
}

// Each call builds its own memory image, registers and front end, so two runs of one case start
// from the same state and can differ only through the mode.
Outcome run(const Case& scene, Mode mode) {
    const std::vector<uint8_t> setup = setupStream();
    Stream s;
    defaultState(s);
    scene.draw(s);
    s.flush();

    // vram and priv are declared ahead of gs so that they outlive it: the front end is given raw
    // pointers to both.
    std::vector<uint8_t> vram = startImage();
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    // Not an owner. The front end takes the backend over in setBackend, and this pointer stays
    // usable because gs lives to the end of the function.
    GSCpuBackend* backend;
    if (mode == Mode::serial) {
        auto owned = std::make_unique<SerialBackend>();
        backend = &owned->inner;
        gs.setBackend(std::move(owned));
    } else {
        auto owned = std::make_unique<GSCpuBackend>();
        backend = owned.get();
        // The thread and its view of the registers are set up before the front end receives the
        // backend, so the whole scene goes through the queue.
        if (mode == Mode::async) {
            owned->setAsync(true);
            owned->setGuestMemory(priv);
        }
        gs.setBackend(std::move(owned));
    }
    gs.processGifPacket(setup.data(), uint32_t(setup.size()));
    gs.processGifPacket(s.bytes.data(), uint32_t(s.bytes.size()));
    for (uint32_t colour : scene.clears)
        gs.clearFramebuffer(false, colour);
    // In async mode the draws may still be queued here. Reason 0 waits for all of them, so the
    // state read below is the final one.
    backend->waitIdle(0);
    Outcome out;
    backend->copyLocalMemory(out.memory);
    {
        // These fields are read straight from the backend, not through a method that could lock,
        // so the lock is taken here. It is the same lock the GS thread needs to run a command.
        std::lock_guard<std::mutex> guard(backend->backendMutex());
        const TexturePageWindow& w = backend->serialWindow();
        out.page = w.currentPage;
        out.serving = w.servingCopy;
        // The copy pointer is followed only while the window serves from it, and it covers exactly
        // one page.
        if (w.servingCopy)
            out.copy.assign(w.copy, w.copy + gs::pageBytes);
        out.flushes = backend->flushCounts;
        out.modes = backend->modeCounts;
        out.alone = backend->aloneCount;
    }
    backend->buildDisplayFrame(out.frame, displayRecord());
    return out;
}

// Counts differing bytes and reports once, where one expectation per byte could print millions of
// lines. The loop stops at the shorter memory, so a wrong size shows up as a failed size check and
// not as a read past the end.
void expectSame(const Outcome& serial, const Outcome& actual) {
    size_t differences = 0, first = 0;
    for (size_t i = 0; i < serial.memory.size() && i < actual.memory.size(); ++i)
        if (serial.memory[i] != actual.memory[i] && differences++ == 0)
            first = i;
    EXPECT_EQ(actual.memory.size(), serial.memory.size());
    EXPECT_EQ(differences, 0u) << "first difference at 0x" << std::hex << first;
    EXPECT_EQ(actual.page, serial.page);
    EXPECT_EQ(actual.serving, serial.serving);
    // Compared with == inside EXPECT_TRUE so that a failure prints the short message and not the
    // contents.
    EXPECT_TRUE(actual.copy == serial.copy) << "the serial window's copy differs";
    EXPECT_EQ(actual.frame.width, serial.frame.width);
    EXPECT_EQ(actual.frame.height, serial.frame.height);
    EXPECT_TRUE(actual.frame.pixels == serial.frame.pixels) << "the display frame differs";
}

// Tiny sprites spread over the frame.
void manySprites(Stream& s, int count, bool textured) {
    // A 64 by 64 texture: the two sixes are the base-2 logarithms of its sides.
    s.reg(0x06, gs_manual::tex0(texCT32, 1, gs::PSMCT32, 6, 6));
    for (int i = 0; i < count; ++i) {
        s.prim(6, false, textured, false, false, true);
        // Positions stay at or below 247, so the 8-pixel sprite ends at 255 at the latest. Sprite
        // 1 sits at (37, 53) and sprite 7 at (11, 123). 37 and 53 share no factor with 248, so
        // positions repeat after 248 sprites: with 400, sprite 248 lands exactly on sprite 0 and
        // the draw order shows.
        const float x = float((i * 37) % 248);
        const float y = float((i * 53) % 248);
        s.rgba(uint32_t(i * 7) & 0xFF, 0x80, uint32_t(i * 3) & 0xFF, 0x80)
            .uv(uint32_t(i % 8) * 16, 0)
            .xyz(x, y, uint32_t(i));
        s.rgba(0x80, 0x80, 0x80, 0x80).uv(uint32_t(i % 8) * 16 + 128, 128).xyz(x + 8, y + 8, i);
    }
}

// A textured sprite over the given rectangle of the current frame.
void sprite(Stream& s, float x0, float y0, float x1, float y1, uint32_t u1 = 1024,
            uint32_t v1 = 1024, uint32_t u0 = 0, uint32_t v0 = 0) {
    // UV coordinates have four fraction bits, so the default of 1024 is 1024 / 16 = 64 texels, the
    // full side of the small textures.
    s.prim(6, false, true, false, false, true);
    s.rgba(0x80, 0x80, 0x80, 0x80).uv(u0, v0).xyz(x0, y0, 10);
    s.rgba(0x80, 0x80, 0x80, 0x80).uv(u1, v1).xyz(x1, y1, 10);
}

// Both corners carry the same colour and nothing is sampled, so this is a pure write to the frame.
void flatSprite(Stream& s, float x0, float y0, float x1, float y1, uint8_t r) {
    s.prim(6);
    s.rgba(r, 0x40, 0x20, 0x80).xyz(x0, y0, 5);
    s.rgba(r, 0x40, 0x20, 0x80).xyz(x1, y1, 5);
}

// Builds a new list on each call: first the shared scenes, then cases aimed at one batching
// decision each. Several are picked by name in the Batching tests, which rely on the exact
// rectangles and registers given here.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Scene& scene : scenes())
        out.push_back({scene.name, scene.draw, {}});
    out.push_back({"HundredsOfSprites", [](Stream& s) { manySprites(s, 400, true); }, {}});
    out.push_back({"HundredsOfFlatSprites", [](Stream& s) { manySprites(s, 400, false); }, {}});
    out.push_back({"TargetChanges",
                   [](Stream& s) {
                       for (int i = 0; i < 6; ++i) {
                           // The frame base alternates between two places, so each draw after the
                           // first has a different target from the one before it. The rectangles
                           // move down by 20 rows and are 90 high, so draws to the same target
                           // overlap.
                           s.reg(0x4C, gs_manual::frame(i & 1 ? 100 : 0, frameWidth, gs::PSMCT32));
                           flatSprite(s, 0, float(20 * i), 200, float(20 * i + 90), 40 * i);
                       }
                   },
                   {}});
    out.push_back({"SamplesItsOwnFrame",
                   [](Stream& s) {
                       flatSprite(s, 0, 0, 160, 160, 0xC0);
                       // The texture base and width equal those of the frame. The sprite writes
                       // pixels 30 to 230 while it samples texels 0 to 160 of the same pages, so
                       // the result depends on the order in which pixels are drawn.
                       s.reg(0x06, gs_manual::tex0(0, frameWidth, gs::PSMCT32, 8, 8, clut32));
                       sprite(s, 30, 30, 230, 230, 160 * 16, 160 * 16);
                   },
                   {}});
    out.push_back({"T8HOverItsOwnCT24Frame",
                   [](Stream& s) {
                       s.frame(gs::PSMCT24).zbuf(gs::PSMZ24);
                       // T8H takes its index from bits 24 to 31 of a word, and a CT24 write leaves
                       // those bits alone. The two share pages but no bits, which is why this
                       // overlap can be batched.
                       s.reg(0x06, gs_manual::tex0(0, frameWidth, gs::PSMT8H, 8, 8, clut32,
                                                   gs::PSMCT32, 0, 0, 1));
                       sprite(s, 0, 0, 255, 120, 256 * 16, 256 * 16);
                       // Each pixel samples byte 3 of its own word, then writes
                       // the low bytes of it.
                       sprite(s, 0, 100, 256, 256, 256 * 16, 256 * 16, 0, 100 * 16);
                   },
                   {}});
    out.push_back({"TextureReadsPendingWrites",
                   [](Stream& s) {
                       // Writes the whole frame, including the rows the next sprite samples; these
                       // writes have to land before that sprite reads them.
                       flatSprite(s, 0, 0, 255, 255, 0x30);
                       // Rows 0-63 only, so the frame of this draw stays off the
                       // pages its texture reads (rows 128-191).
                       s.reg(0x40, gs_manual::scissor(0, 255, 0, 63));
                       // The texture base counts 256-byte blocks, 32 to a page, so 16 * 32 is page
                       // 16. The frame is 4 pages wide and a page has 32 rows: 16 / 4 * 32 = row
                       // 128.
                       s.reg(0x06, gs_manual::tex0(16 * 32, frameWidth, gs::PSMCT32, 8, 6, clut32));
                       sprite(s, 0, 0, 255, 63, 256 * 16, 64 * 16);
                   },
                   {}});
    out.push_back({"ClutReloadsInABatch",
                   [](Stream& s) {
                       // Each sprite loads another palette, from CT32 and CT16 entries in turn, so
                       // a draw held in a batch must keep the palette it was issued with. Sprites
                       // are 70 wide at steps of 60, so neighbours share 10 columns and their
                       // order counts as well.
                       for (int i = 0; i < 4; ++i) {
                           s.reg(0x06, gs_manual::tex0(
                                           texT8, 2, gs::PSMT8, 6, 6, i & 1 ? clut16 : clut32,
                                           i & 1 ? gs::PSMCT16 : gs::PSMCT32, i & 1 ? 1 : 0, 0, 1));
                           if (i & 1)
                               s.reg(0x1C, gs_manual::texclut(4, 0, 0));
                           sprite(s, float(60 * i), 0, float(60 * i + 70), 255);
                       }
                   },
                   {}});
    out.push_back({"TexflushBetweenDraws",
                   [](Stream& s) {
                       s.reg(0x06, gs_manual::tex0(texCT16, 1, gs::PSMCT16, 6, 6));
                       sprite(s, 0, 0, 200, 200);
                       // Register 0x3F is TEXFLUSH; the write itself is the command and its value
                       // carries nothing.
                       s.reg(0x3F, 0);
                       s.reg(0x06, gs_manual::tex0(texCT32, 1, gs::PSMCT32, 6, 6));
                       sprite(s, 50, 50, 255, 255);
                   },
                   {}});
    out.push_back({"LargeClears",
                   [](Stream& s) { flatSprite(s, 10, 10, 100, 100, 0x99); },
                   {0x11223344u, 0x80FF00FFu}});
    // The stream draws nothing, so the clear is the only frame write. Set mask bits keep the old
    // contents: 0xF0 covers the upper four bits of each colour. A 16-bit pixel stores the upper
    // five, so one bit per colour, and alpha, stay open to the clear.
    out.push_back(
        {"MaskedClearOf16BitFrame",
         [](Stream& s) { s.reg(0x4C, gs_manual::frame(0, frameWidth, gs::PSMCT16, 0x00F0F0F0)); },
         {0x55AA55AAu}});
    out.push_back({"ScissorPastTheRowOfPages",
                   [](Stream& s) {
                       // FBW 1 and 128 columns: pixel (64, y) shares a word with a
                       // pixel 32 rows below.
                       s.reg(0x4C, gs_manual::frame(0, 1, gs::PSMCT32));
                       s.reg(0x40, gs_manual::scissor(0, 127, 0, 255));
                       s.reg(0x42, 0x44); // blend: (Cs - Cd) * As + Cd
                       // Blending reads the word before writing it. Where two rows share a word,
                       // the later row blends over the result of the earlier one, so splitting the
                       // rows between workers would change the picture.
                       s.prim(6, false, false, false, true);
                       s.rgba(0xF0, 0x10, 0x80, 0x60).xyz(0, 0, 1);
                       s.rgba(0xF0, 0x10, 0x80, 0x60).xyz(128, 256, 1);
                       s.prim(6, false, false, false, true);
                       s.rgba(0x10, 0xF0, 0x40, 0x30).xyz(0, 0, 1);
                       s.rgba(0x10, 0xF0, 0x40, 0x30).xyz(128, 256, 1);
                   },
                   {0x01020304u}});
    return out;
}

// The second value of the tuple selects the GS thread.
class SerialEquality : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(SerialEquality, MatchesTheDrawByDrawRun) {
    const Case& scene = std::get<0>(GetParam());
    const bool async = std::get<1>(GetParam());
    // The reference is drawn anew for each parameter, so a test can be run alone by name.
    const Outcome serial = run(scene, Mode::serial);
    const Outcome actual = run(scene, async ? Mode::async : Mode::sync);
    expectSame(serial, actual);
}

INSTANTIATE_TEST_SUITE_P(All, SerialEquality,
                         testing::Combine(testing::ValuesIn(cases()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                             // Gives names such as TargetChangesAsync, which can be used as a
                             // filter.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// Returns a copy, since the list lives only as long as the loop. An unknown name is recorded as a
// failure and yields an empty Case, whose draw function throws std::bad_function_call when run()
// calls it.
Case caseNamed(const std::string& name) {
    for (const Case& c : cases())
        if (c.name == name)
            return c;
    ADD_FAILURE() << "no case " << name;
    return {};
}

// ---- Batching decisions --------------------------------------------------------

// Batches need two or more raster workers: ctest runs these cases at 2, 4
// and 8 workers (PLEXO_GS_THREADS), whatever the machine.
class Batching : public testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so a run with one worker
    // gives this message and not a string of wrong counts.
    void SetUp() override {
        ASSERT_GE(GSCpuBackend::workerCount(), 2u)
            << "run with PLEXO_GS_THREADS of 2 or more: a batch needs two raster workers";
    }
};

TEST_F(Batching, EachFlushReasonHasItsCase) {
    struct Reason {
        const char* scene;
        uint8_t reason;
    };
    const Reason reasons[] = {
        {"TargetChanges", gs::flushTargetChange},
        {"SamplesItsOwnFrame", gs::flushDrawAlone},
        {"TextureReadsPendingWrites", gs::flushReadsPendingWrites},
        {"TexflushBetweenDraws", gs::flushTextureFlush},
        {"LargeClears", gs::flushOther},
    };
    for (const Reason& r : reasons) {
        const Outcome o = run(caseNamed(r.scene), Mode::sync);
        // At least one, since a case may end several batches for the same reason.
        EXPECT_GE(o.flushes[r.reason], 1u) << r.scene;
    }
    // Rows that share words run alone, each draw on the serial path.
    EXPECT_EQ(run(caseNamed("ScissorPastTheRowOfPages"), Mode::sync).alone, 2u);
}

// A frame written by a first draw; a second draw textures from those pages
// while its own frame stays elsewhere.
TEST_F(Batching, WritesToPendingTextureFlushAsWritesPendingReads) {
    // The first sprite samples rows 128 to 191 while the scissor keeps its writes to rows 0 to 63.
    // The flat sprite then covers all rows, including the sampled ones, so the sprite ahead of it
    // must have finished reading.
    const Case c{"WritesPendingReads",
                 [](Stream& s) {
                     s.reg(0x40, gs_manual::scissor(0, 255, 0, 63));
                     s.reg(0x06, gs_manual::tex0(16 * 32, frameWidth, gs::PSMCT32, 8, 6, clut32));
                     sprite(s, 0, 0, 255, 63, 256 * 16, 64 * 16);
                     s.reg(0x40, gs_manual::scissor(0, 255, 0, 255));
                     flatSprite(s, 0, 0, 255, 255, 0x30);
                 },
                 {}};
    const Outcome o = run(c, Mode::sync);
    EXPECT_EQ(o.flushes[gs::flushWritesPendingReads], 1u);
    expectSame(run(c, Mode::serial), o);
}

TEST_F(Batching, TheEightThousandOneHundredNinetySecondDrawFillsTheBatch) {
    const Case c{"Full",
                 [](Stream& s) {
                     for (int i = 0; i < 8192; ++i) {
                         // One-pixel untextured sprites on a single target: there is no texture
                         // read or target change to end the batch before the count does.
                         flatSprite(s, float(i % 200), float(i % 150), float(i % 200 + 1),
                                    float(i % 150 + 1), uint8_t(i));
                         // This closes a packet in the stream and leaves the batch open; otherwise
                         // the batch could never reach 8192 draws.
                         if (i % 1000 == 0)
                             s.flush(); // NLOOP has 15 bits
                     }
                 },
                 {}};
    const Outcome o = run(c, Mode::sync);
    EXPECT_EQ(o.flushes[gs::flushFull], 1u);
}

TEST_F(Batching, AHighTextureOverItsOwn24BitFrameIsTrackedNotAlone) {
    // Frame and texture name the same pages, yet neither sprite is sent to run alone, because the
    // sampled byte is not one the frame writes. Both sprites end up in the same batch.
    const Outcome o = run(caseNamed("T8HOverItsOwnCT24Frame"), Mode::sync);
    EXPECT_EQ(o.alone, 0u);
    EXPECT_EQ(o.modes[0], 1u); // one tracked batch
}

TEST_F(Batching, SmallSpritesRunSerially) {
    const Case c{"Small", [](Stream& s) { manySprites(s, 20, false); }, {}};
    // Twenty sprites of 8 by 8 pixels come to 1280 pixels at most, and the batch is run in the
    // serial mode even though several workers exist.
    const Outcome o = run(c, Mode::sync);
    EXPECT_EQ(o.modes[2], 1u);
    EXPECT_EQ(o.modes[0] + o.modes[1], 0u);
}

TEST(BandCut, WorkInTheFirstEightRowsClosesBandZeroAtRowEight) {
    uint64_t buckets[256] = {};
    // One bucket stands for eight rows, so all the work lies in rows 0 to 7.
    buckets[0] = 1000;
    std::vector<std::pair<int32_t, int32_t>> bands;
    GSCpuBackend::cutBands(buckets, 16, bands);
    ASSERT_EQ(bands.size(), 16u);
    // A band runs from its first row up to but not including its second. The outer limits are the
    // ends of the integer range, so no row falls outside the bands; the empty bands (8, 8) keep
    // the count at 16.
    EXPECT_EQ(bands[0], std::make_pair(INT32_MIN, 8));
    for (int i = 1; i < 15; ++i)
        EXPECT_EQ(bands[i], std::make_pair(8, 8)) << i;
    EXPECT_EQ(bands[15], std::make_pair(8, INT32_MAX));
    std::vector<uint32_t> order;
    GSCpuBackend::orderBandsByWork(buckets, bands, order);
    // The band with the most work comes first.
    EXPECT_EQ(order[0], 0u);
    EXPECT_EQ(order[1], 1u); // equal work keeps ascending index
}

// An untracked batch whose last sample comes before a CLUT load leaves the
// serial window where the load put it; without the load it moves to the
// sampled page.
TEST_F(Batching, UntrackedSampleMarkBeforeTheClutLoadKeepsTheWindow) {
    const auto scene = [](bool clutLoad) {
        // The second sprite is flat and samples nothing, so the last read through the window is
        // either the first sprite's or the palette load between the two.
        return Case{"Marks",
                    [clutLoad](Stream& s) {
                        s.reg(0x06, gs_manual::tex0(texCT32, 1, gs::PSMCT32, 6, 6));
                        sprite(s, 0, 0, 255, 200);
                        if (clutLoad)
                            s.reg(0x06, gs_manual::tex0(texT8, 2, gs::PSMT8, 6, 6, clut32,
                                                        gs::PSMCT32, 0, 0, 1));
                        flatSprite(s, 0, 0, 255, 255, 0x10);
                    },
                    {}};
    };
    const Outcome withLoad = run(scene(true), Mode::sync);
    // A single untracked batch: the palette load in the middle does not split it.
    EXPECT_EQ(withLoad.modes[1], 1u);
    // page is a byte offset, while clut32 counts 256-byte blocks. Dividing by the page size and by
    // 32 turns both into page numbers.
    EXPECT_EQ(withLoad.page / gs::pageBytes, clut32 / 32);
    expectSame(run(scene(true), Mode::serial), withLoad);
    const Outcome without = run(scene(false), Mode::sync);
    // The last sample is in the texture's second page (rows 32-63).
    EXPECT_EQ(without.page / gs::pageBytes, texCT32 / 32 + 1);
    expectSame(run(scene(false), Mode::serial), without);
}

TEST_F(Batching, TrackedRestoreServesTheWordsAsTheLastSampleSawThem) {
    const Outcome o = run(caseNamed("T8HOverItsOwnCT24Frame"), Mode::sync);
    ASSERT_TRUE(o.serving);
    // Fatal, because the comparison below reads a full page from the copy.
    ASSERT_EQ(o.copy.size(), gs::pageBytes);
    // The copy must differ from memory as it is now. Were they equal, a window that simply read
    // current memory would pass and the test would show nothing.
    EXPECT_NE(std::memcmp(o.copy.data(), o.memory.data() + o.page, gs::pageBytes), 0)
        << "the page was written after its last sample";
    expectSame(run(caseNamed("T8HOverItsOwnCT24Frame"), Mode::serial), o);
}

// ---- The queue and the GS thread -------------------------------------------------

struct AsyncBackend {
    // Members are destroyed in reverse order, so the backend goes first, while the memory and
    // registers it points to still exist.
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes);
    // The tests use slot 0 for PMODE, 7 for DISPFB1, 8 for DISPLAY1 and 16 for the vblank count.
    uint64_t priv[20] = {};
    std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
    AsyncBackend() {
        backend->initialize(vram.data(), gs::localMemoryBytes);
        backend->setAsync(true);
        backend->setGuestMemory(priv);
    }
};

std::unique_ptr<GSCommand> pixelCommand(uint32_t x, uint32_t value) {
    auto c = std::make_unique<GSCommand>();
    c->kind = GSCommand::writePixel;
    // The same order as the arguments of writePixel: format, base, width, x, y, value. A width of
    // 1 is 64 pixels, so x stays below 64 in row 0.
    const uint32_t f[6] = {gs::PSMCT32, 0, 1, x, 0, value};
    std::copy(f, f + 6, c->pixel);
    return c;
}

TEST(GsThread, TheSubmitAfterAFullQueueWaitsUntilTheThreadTakesIt) {
    AsyncBackend a;
    // Holding the backend lock stops the GS thread at its first command, which lets the test fill
    // the queue at leisure.
    std::unique_lock<std::mutex> stall(a.backend->backendMutex());
    a.backend->submitCommand(pixelCommand(0, 1));
    // The thread takes that command and waits for the backend lock.
    while (a.backend->queuedCommands() != 0)
        std::this_thread::yield();
    // The command already taken no longer counts, so these 2048 fill the queue exactly and the
    // next submit has to block.
    for (int i = 0; i < 2048; ++i)
        a.backend->submitCommand(pixelCommand(1, i));
    std::atomic<bool> done{false};
    std::thread late([&] {
        a.backend->submitCommand(pixelCommand(2, 7));
        done = true;
    });
    // Time for a submit that does not block to show itself. A slow machine can only hide such an
    // error, never cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // Must come before the join: the late submit returns only after the thread has moved on, and
    // the thread needs this lock.
    stall.unlock();
    late.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(a.backend->readPixel(gs::PSMCT32, 0, 1, 2, 0), 7u);
    // The 2048 commands wrote 0 to 2047 to the same pixel, so the last value proves that they ran
    // in order.
    EXPECT_EQ(a.backend->readPixel(gs::PSMCT32, 0, 1, 1, 0), 2047u);
}

// Behind a slow draw, image packets of 512 KiB queue up to 64 MiB and no
// further: the next submit waits until the thread has worked some off.
TEST(GsThread, ImagePacketsQueueUpTo64MiBAndTheNextSubmitWaits) {
    constexpr uint64_t limit = uint64_t{64} << 20;
    constexpr size_t packetBytes = 512 * 1024;
    // 64 MiB holds 128 packets of 512 KiB, so 160 cannot all be queued and the feeder has to
    // block.
    constexpr int packets = 160;
    AsyncBackend a;
    std::unique_lock<std::mutex> stall(a.backend->backendMutex());
    a.backend->submitCommand(pixelCommand(0, 1));
    while (a.backend->queuedCommands() != 0)
        std::this_thread::yield();
    std::atomic<int> submitted{0};
    std::thread feeder([&] {
        for (int i = 0; i < packets; ++i) {
            auto c = std::make_unique<GSCommand>();
            c->kind = GSCommand::transferData;
            c->data.assign(packetBytes, uint8_t(i));
            a.backend->submitCommand(std::move(c));
            // Counted after the submit returns, so a packet whose submit is still waiting is not
            // included.
            ++submitted;
        }
    });
    // The second condition ends the loop if the limit never holds anything back; the check on held
    // then fails where the test would otherwise hang.
    while (a.backend->queuedBytes() < limit && submitted.load() < packets)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int held = submitted.load();
    EXPECT_LT(held, packets);
    // At least 64 MiB less one packet, or 127 packets, got in before the feeder stopped.
    EXPECT_GE(uint64_t(held) * packetBytes, limit - packetBytes);
    // The packet that crosses the limit may go in whole, and the commands' own size counts too,
    // hence the allowance above 64 MiB.
    EXPECT_LE(a.backend->queuedBytes(), limit + packetBytes + 2 * sizeof(GSCommand));
    stall.unlock();
    feeder.join();
    a.backend->waitForGsThread();
    EXPECT_EQ(submitted.load(), packets);
    EXPECT_EQ(a.backend->queuedBytes(), 0u);
}

TEST(GsThread, AThrowingCommandIsLoggedAndLaterCommandsRun) {
    AsyncBackend a;
    testing::internal::CaptureStderr();
    auto bad = std::make_unique<GSCommand>();
    // A kind the thread cannot run, so it throws there.
    bad->kind = 9;
    a.backend->submitCommand(std::move(bad));
    a.backend->submitCommand(pixelCommand(3, 0xABCD));
    a.backend->waitForGsThread();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[GS] command 9 failed on the GS thread: "), std::string::npos) << err;
    EXPECT_EQ(a.backend->readPixel(gs::PSMCT32, 0, 1, 3, 0), 0xABCDu);
    // The failed command has to count as completed as well, or every later wait for the thread
    // would hang.
    EXPECT_EQ(a.backend->completedCommands(), a.backend->submittedCommands());
}

TEST(GsThread, WaitIdleForTheDisplayDoesNotWaitAndForFinishDoes) {
    AsyncBackend a;
    std::unique_lock<std::mutex> stall(a.backend->backendMutex());
    a.backend->submitCommand(pixelCommand(0, 5));
    // This thread holds the lock the command needs, so a wait here would never end.
    a.backend->waitIdle(2); // returns with the command still waiting
    EXPECT_LT(a.backend->completedCommands(), a.backend->submittedCommands());
    std::atomic<bool> done{false};
    std::thread finish([&] {
        a.backend->waitIdle(0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    stall.unlock();
    finish.join();
    EXPECT_EQ(a.backend->completedCommands(), a.backend->submittedCommands());
}

TEST(GsThread, VblanksWithoutWorkGiveOneCaptureWithTheLatestCount) {
    AsyncBackend a;
    a.priv[16] = 1;
    a.priv[16] = 2;
    a.backend->waitForGsThread();
    // A changed vblank count submits nothing by itself; it is noticed at the next submit.
    EXPECT_EQ(a.backend->submittedCommands(), 0u);
    a.priv[7] = gs_manual::dispfb(0, 1, gs::PSMCT32);
    a.backend->submitCommand(pixelCommand(0, 1));
    a.backend->waitForGsThread();
    // The capture and the pixel. Two vblanks passed, but the submit sees only the latest count and
    // queues one capture ahead of its own command.
    EXPECT_EQ(a.backend->submittedCommands(), 2u);
    DisplayRecord r;
    ASSERT_TRUE(a.backend->captureRecord(r));
    EXPECT_EQ(r.vsyncCount, 2u);
    // The register was written after the vblank count, so the capture takes the registers as they
    // stand at the submit.
    EXPECT_EQ(r.dispfb1, a.priv[7]);
}

TEST(GsThread, ADisplayRequestForTheCapturedVblankUsesTheCapture) {
    AsyncBackend a;
    a.priv[0] = gs_manual::pmode(true, false, false, false, false, 0);
    a.priv[7] = gs_manual::dispfb(0, 1, gs::PSMCT32);
    a.priv[8] = gs_manual::display(0, 0, 0, 0, 63, 63);
    a.backend->submitCommand(pixelCommand(0, 0x112233));
    // The next submit sees the new count and queues the capture ahead of its pixel, so the
    // captured picture still holds 0x112233.
    a.priv[16] = 1;
    a.backend->submitCommand(pixelCommand(0, 0x445566)); // after the capture
    a.backend->waitForGsThread();
    DisplayRecord request;
    request.vsyncCount = 1;
    DisplayFrame frame;
    a.backend->buildDisplayFrame(frame, request);
    ASSERT_FALSE(frame.pixels.empty());
    // Red is the lowest byte of the pixel: 0x33 of 0x112233, then green 0x22.
    EXPECT_EQ(frame.pixels[0], 0x33);
    EXPECT_EQ(frame.pixels[1], 0x22);
    request.vsyncCount = 2; // newer than the capture: local memory now
    a.backend->buildDisplayFrame(frame, request);
    // The request sets no display registers, so an empty frame is accepted; if there are pixels,
    // they must come from the second write, 0x445566.
    EXPECT_TRUE(frame.pixels.empty() || frame.pixels[0] == 0x66);
}

TEST(GsThread, AnAsynchronousLocalToHostTransferReturnsThePackedBytes) {
    std::vector<uint8_t> vram(gs::localMemoryBytes);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    auto owned = std::make_unique<GSCpuBackend>();
    owned->setAsync(true);
    owned->setGuestMemory(priv);
    gs.setBackend(std::move(owned));
    // 8 by 2 pixels at 3 bytes each are 48 bytes. The pattern has no repeated value among them, so
    // a byte in the wrong place is noticed.
    std::vector<uint8_t> pixels(8 * 2 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 11 + 1);
    const std::vector<uint8_t> up = gs_manual::uploadPacket(0, 1, gs::PSMCT24, 0, 0, 8, 2, pixels);
    gs.processGifPacket(up.data(), uint32_t(up.size()));
    // Four register writes: BITBLTBUF, TRXPOS, TRXREG and TRXDIR. The last one starts the
    // transfer, with 1 for local to host, so it must follow the others.
    gs_manual::GifWriter g;
    g.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(0, 1, gs::PSMCT24, 0, 0, 0))
        .ad(0x51, gs_manual::trxpos(0, 0, 0, 0))
        .ad(0x52, gs_manual::trxreg(8, 2))
        .ad(0x53, 1);
    gs.processGifPacket(g.bytes.data(), uint32_t(g.bytes.size()));
    std::vector<uint8_t> back(pixels.size());
    // No wait comes first, so the read has to wait for the queued upload and transfer itself. The
    // result is packed to 3 bytes a pixel although CT24 occupies whole words in local memory.
    EXPECT_EQ(gs.readLocalToHost(back.data(), uint32_t(back.size())), pixels.size());
    EXPECT_EQ(back, pixels);
}

TEST(GsThread, SwitchingTheThreadOffRunsWhatIsQueued) {
    AsyncBackend a;
    {
        // Held while submitting so that the thread cannot finish the commands as they arrive, and
        // released before setAsync, which needs the thread to get through them.
        std::lock_guard<std::mutex> stall(a.backend->backendMutex());
        for (uint32_t x = 0; x < 64; ++x)
            a.backend->submitCommand(pixelCommand(x, x + 100));
    }
    a.backend->setAsync(false);
    EXPECT_FALSE(a.backend->isAsync());
    for (uint32_t x = 0; x < 64; ++x)
        ASSERT_EQ(a.backend->readPixel(gs::PSMCT32, 0, 1, x, 0), x + 100) << x;
}

TEST(GsThread, WorkerCountFromTheVariableOrTheMachine) {
    struct Row {
        const char* variable;
        unsigned hardware;
        uint32_t count;
    };
    // A set variable is read as a number and limited to 1 to 16, whatever the machine; text that
    // is no number gives 1. Unset, the count is the hardware threads less two, limited to 1 to 8:
    // 4 gives 2 and 12 gives 8. Zero hardware threads, which the standard library may report, must
    // give 1 and not wrap around.
    const Row rows[] = {
        {"0", 12, 1},    {"-5", 12, 1},   {"four", 12, 1},  {"3", 1, 3},      {"99", 4, 16},
        {nullptr, 3, 1}, {nullptr, 4, 2}, {nullptr, 10, 8}, {nullptr, 12, 8}, {nullptr, 0, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(GSCpuBackend::workerCountFor(r.variable, r.hardware), r.count)
            << (r.variable ? r.variable : "unset") << " on " << r.hardware;
}

TEST(GsThread, WorkerPoolRunsEveryIndexOnce) {
    GSCpuBackend::RasterWorkers pool(GSCpuBackend::workerCount());
    // One job smaller than any pool of two or more, one in between and one far larger than the
    // pool.
    for (uint32_t count : {1u, 7u, 300u}) {
        std::vector<std::atomic<int>> hits(count);
        pool.runBands(count, [&](uint32_t i) { hits[i].fetch_add(1); });
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
    }
}

// The join waits only for the workers inside the job, so a worker woken
// late must find the job closed: after join returns, no participant may
// still be running it or enter it, whatever the pool size.
TEST(GsThread, WorkerPoolRunsNoJobAfterItsJoin) {
    for (uint32_t participants : {2u, 5u, 16u}) {
        GSCpuBackend::RasterWorkers pool(participants);
        std::atomic<bool> closed{false};
        std::atomic<uint32_t> late{0}, inside{0};
        for (uint32_t round = 0; round < 400; ++round) {
            // Counts run from 0 to 8, so the rounds include empty jobs and jobs with fewer indices
            // than participants, where some workers wake to find nothing left.
            const uint32_t count = round % 9;
            // Lives for one round only. A worker still in an old job would write to freed memory,
            // which is what the join has to prevent.
            std::vector<std::atomic<int>> hits(count);
            closed.store(false);
            pool.runBands(count, [&](uint32_t i) {
                inside.fetch_add(1);
                // closed is set only once runBands has returned, so seeing it here means the call
                // outlived its join.
                if (closed.load())
                    late.fetch_add(1);
                hits[i].fetch_add(1);
                inside.fetch_sub(1);
            });
            closed.store(true);
            EXPECT_EQ(inside.load(), 0u) << participants << " " << round;
            for (uint32_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 1) << participants << " " << round << " " << i;
        }
        EXPECT_EQ(late.load(), 0u) << participants;
    }
}

// ---- Statistics ---------------------------------------------------------------------

TEST(GsStats, WithoutTheVariableNothingIsCountedOrWritten) {
    // The flag holds for the whole process, so with the variable set the counters may rightly be
    // above zero.
    if (gsStatsEnabled())
        GTEST_SKIP() << "PLEXO_GS_STATS is set";
    testing::internal::CaptureStderr();
    run(caseNamed("HundredsOfSprites"), Mode::async);
    reportGsStats();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[gsstats]"), std::string::npos);
    GSStatsCounters& c = gsStats();
    // The counters are unsigned, so one sum of zero stands for zero in each of them.
    uint64_t sum = c.texturedDraws + c.aloneDraws + c.undoRecords;
    for (auto& v : c.primitives)
        sum += v;
    for (auto& v : c.pixelCounts)
        sum += v;
    for (auto& v : c.threadTime)
        sum += v;
    for (auto& v : c.flushes)
        sum += v;
    EXPECT_EQ(sum, 0u);
}

} // namespace
