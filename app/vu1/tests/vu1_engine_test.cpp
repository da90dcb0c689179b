// The VU1 engine as the program binds it: every engine choice with every
// worker mode, the VU0 switch and a qnvu that does not start, each giving
// its lines and the same GIF packets and VU1 memory as the toolkit's
// interpreter for the demo's sends; the refusals; the wait reasons; the
// VU0 verify mode.

#include "vu1_engine_testing.h"
#include "vu1_worker.h"

#include "veskar2/vu1_engine.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/vif.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_vu1_data.h"

namespace {

using namespace veskar2;

// Guards `recorded`: packets arrive on the worker thread in the worker modes and on the game
// thread otherwise, while the test body reads and clears the list.
std::mutex recordLock;
// One entry per delivered packet, in delivery order: the packet's bytes followed by one byte for
// its GIF path. Comparing two lists therefore compares the paths too, and `back()` of an entry
// gives its path.
std::vector<std::vector<std::uint8_t>> recorded;
// Called on the delivering thread before a packet is recorded.
void (*beforeRecord)(std::uint8_t path) = nullptr;

void recordPacket(std::uint64_t, std::uint8_t path, const std::uint8_t* packet, std::uint32_t n) {
    // Runs before the lock is taken, because the hook may spin until the other thread delivers a
    // packet. Under the lock, that other delivery could not get in and both threads would hang.
    if (beforeRecord != nullptr)
        beforeRecord(path);
    std::lock_guard<std::mutex> lock(recordLock);
    recorded.emplace_back(packet, packet + n);
    recorded.back().push_back(path);
}

// Frame 0 is the demo's first send and has its own length. The same `frame == 0` flag must go to
// the word count and to the writer, or the buffer would not match what is written into it.
std::vector<std::uint8_t> demoSend(int frame) {
    std::vector<std::uint8_t> bytes(demo_vif1_word_count(frame == 0) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(bytes.data()), frame, frame == 0);
    return bytes;
}

bool contains(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// What one run leaves behind, copied out so that it can be compared after the runtime is gone.
struct DemoRun {
    bool prepared = false;
    std::string out, err;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> vu1Data;
    std::string summary;
    bool workerRan = false;
};

// Keeps the engine's process-wide state from leaking between tests. A test calls prepare(), then
// installVu1(), then sends. One that runs several cases ends each with shutdownVu1() and drops the
// runtime, so the next prepare() starts afresh.
class Vu1EngineTest : public testing::Test {
protected:
    void SetUp() override {
        GsHooks hooks{};
        hooks.onGifPacket = &recordPacket;
        setGsHooks(hooks);
        std::lock_guard<std::mutex> lock(recordLock);
        recorded.clear();
    }
    void TearDown() override {
        // Skipped when the test has already shut down and dropped its runtime. Otherwise the
        // engine stops first, while the memory it works on still exists.
        if (runtime != nullptr)
            shutdownVu1();
        runtime.reset();
        resetVu1ForTest();
        setGsHooks(GsHooks{});
        for (const char* name : {"PLEXO_VU1_THREAD", "PLEXO_VU0_JIT", "PLEXO_VU0_VERIFY"})
            ::unsetenv(name);
    }

    // Leaves installVu1() to the caller, so a test can change things in between. `failure` is the
    // reason qnvu gives for not starting, null for a normal start. An ASSERT that fails here
    // returns from this function only, not from the calling test.
    void prepare(int engine, const char* mode, const char* jit, const char* failure) {
        ::setenv("PLEXO_VU1_THREAD", mode, 1);
        ::setenv("PLEXO_VU0_JIT", jit, 1);
        // The order matters: the switches are in the environment and the old state is gone before
        // prepareVu1() runs, and the forced failure is set after the reset. The runtime comes
        // last, since its memory takes up the external VU memory that is set by then.
        resetVu1ForTest();
        failQnvuStartForTest(failure);
        prepared = prepareVu1(engine);
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
    }

    // A send as the DMA controller hands it over.
    void send(std::vector<std::uint8_t> bytes) {
        PS2Memory& memory = runtime->memory();
        // False from the hook means that no one took the send, so the toolkit's own VIF1 path runs
        // it on this thread.
        if (!callVif1SendHook(memory, bytes))
            memory.processVif1Data(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    // Output is captured from before prepare(), so a failed start shows up in `err`. The run goes
    // on after such a failure, which is how the fallback gets tested.
    DemoRun runDemo(int engine, const char* mode, const char* jit, const char* failure) {
        DemoRun r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        prepare(engine, mode, jit, failure);
        r.prepared = prepared;
        installVu1(*runtime);
        for (int frame = 0; frame < 4; ++frame)
            send(demoSend(frame));
        // Has to be read before the shutdown, which stops the worker.
        r.workerRan = vu1WorkerForTest().running();
        // Comes before the output and the packets are read: in the worker modes kicks can still be
        // under way until then, and the worker's closing statistics are expected in `err`.
        shutdownVu1();
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        r.summary = vu1SummaryLine();
        {
            std::lock_guard<std::mutex> lock(recordLock);
            r.packets = recorded;
            // Emptied here because one test calls runDemo() many times, and each run must hold its
            // own packets only.
            recorded.clear();
        }
        // Copied while the runtime still exists, since the pointer comes from its memory.
        r.vu1Data.assign(runtime->memory().vu1Data(),
                         runtime->memory().vu1Data() + PS2Memory::vu1MemorySize);
        runtime.reset();
        return r;
    }

    bool prepared = false;
    std::unique_ptr<PS2Runtime> runtime;
};

TEST_F(Vu1EngineTest, EveryChoiceGivesItsLinesAndTheToolkitsPackets) {
    // Engine 2 is the toolkit's interpreter, 0 the recompiler and 1 qnvu's interpreter. The
    // reference run uses no worker.
    const DemoRun reference = runDemo(2, "0", "1", nullptr);
    // One packet for each of the four frames. Without this check, a run that delivers nothing
    // would match an equally empty reference.
    ASSERT_EQ(reference.packets.size(), 4u);
    EXPECT_EQ(reference.out, "[vu1] engine: toolkit interpreter\n");
    int cases = 0;
    for (int engine = 0; engine < 3; ++engine) {
        for (const char* mode : {"0", "1", "2"}) {
            for (const char* jit : {"1", "0"}) {
                for (const char* failure : {static_cast<const char*>(nullptr), "no code cache"}) {
                    SCOPED_TRACE(testing::Message()
                                 << "engine " << engine << " mode " << mode << " PLEXO_VU0_JIT "
                                 << jit << (failure ? " failing" : ""));
                    const DemoRun r = runDemo(engine, mode, jit, failure);
                    ++cases;
                    // A forced failure only matters to the engines that need qnvu. Engine 0 with a
                    // failure becomes effective engine 2 and prints just the toolkit line; engine
                    // 2 with a failure still counts as prepared.
                    const bool fails = failure != nullptr && engine != 2;
                    const int effective = fails ? 2 : engine;
                    // Only the recompiler gets a worker. Engine 1 in mode "2" runs on the game
                    // thread and prints a single line, while engine 0 in mode "2" with the VU0
                    // switch on prints three.
                    const bool worker = effective == 0 && mode[0] != '0';
                    EXPECT_EQ(r.prepared, !fails);
                    EXPECT_EQ(contains(r.err, "[vu1] microVU could not start (no code cache): "
                                              "using the toolkit's interpreter\n"),
                              fails);
                    std::string lines;
                    if (effective == 2) {
                        lines = "[vu1] engine: toolkit interpreter\n";
                    } else {
                        if (effective == 0 && jit[0] == '1')
                            lines += "[vu0] engine: Orvex microVU0 (qnvu)\n";
                        if (worker)
                            lines += std::string("[vu1] worker thread: mode ") + mode +
                                     (mode[0] == '2' ? " (safe: waits before every UNPACK)" : "") +
                                     "\n";
                        lines += effective == 0 ? "[vu1] engine: Orvex microVU (qnvu)\n"
                                                : "[vu1] engine: Orvex VU interpreter (qnvu)\n";
                    }
                    EXPECT_EQ(r.out, lines);
                    EXPECT_EQ(r.workerRan, worker);
                    // Compared with `worker` instead of expected true, so the line must also be
                    // absent when no worker ran.
                    EXPECT_EQ(contains(r.err, "[vu1] worker stream: sends 4, MB 0, backpressure "
                                              "waits 0\n"),
                              worker);
                    EXPECT_EQ(contains(r.err, std::string("[vu1] worker stats: mode ") + mode +
                                                  ", programs 4, "),
                              worker);
                    // `rfind(head, 0)` returns 0 only when the text starts with the head; the
                    // cycle count after it is left open.
                    EXPECT_EQ(r.summary.rfind(effective == 2 ? "[vu1] toolkit interpreter"
                                                             : "[vu1] programs=4 vu_cycles=",
                                              0),
                              0u)
                        << r.summary;
                    EXPECT_EQ(r.packets, reference.packets);
                    EXPECT_EQ(r.vu1Data, reference.vu1Data);
                }
            }
        }
    }
    // 3 engines x 3 modes x 2 VU0 switches x 2 start outcomes.
    EXPECT_EQ(cases, 36);
}

TEST_F(Vu1EngineTest, ARuntimeOnItsOwnMemoryKeepsTheToolkit) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ::setenv("PLEXO_VU1_THREAD", "0", 1);
    resetVu1ForTest();
    ASSERT_TRUE(prepareVu1(0));
    // Takes back the external memory after prepareVu1() and before the runtime is made, so the
    // runtime initializes on its own. prepare() would leave no gap for this, which is why its
    // steps are repeated here.
    setExternalVu1Memory(nullptr, nullptr);
    setExternalVu0Memory(nullptr, nullptr);
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
    installVu1(*runtime);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The runtime's own first-start line may come before it.
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "[vu1] the runtime is not using the engine's VU1 memory: keeping the "
                         "toolkit's interpreter\n"));
    // A successful prepareVu1() is not enough: installVu1() still turns the engine down when the
    // memory does not match.
    EXPECT_FALSE(vu1QnvuActive());
    EXPECT_EQ(vu1SummaryLine(), "[vu1] toolkit interpreter");
}

TEST_F(Vu1EngineTest, VU0CallsStayWithTheToolkitWithoutQnvusMemory) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    prepare(0, "0", "1", nullptr);
    // The runtime from prepare() already uses qnvu's memory, so it is replaced. Only the VU0
    // memory is taken back: the VU1 engine still installs, and the VU0 line is missing although
    // its switch is on.
    runtime.reset();
    setExternalVu0Memory(nullptr, nullptr);
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
    installVu1(*runtime);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vu1] engine: Orvex microVU (qnvu)\n");
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "[vu0] the runtime is not using qnvu's VU0 memory: keeping the "
                         "toolkit's interpreter\n"));
}

TEST_F(Vu1EngineTest, AnMscalOnTheGameThreadIsRefusedFiveTimesAloud) {
    testing::internal::CaptureStdout();
    prepare(0, "1", "1", nullptr);
    installVu1(*runtime);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    // The word 0x14000000 in little-endian bytes: VIF command 0x14, MSCAL, at address 0. It goes
    // straight to processVif1Data(), past the send hook that would hand it to the worker.
    const std::vector<std::uint8_t> start = {0, 0, 0, 0x14};
    for (int i = 0; i < 7; ++i)
        runtime->memory().processVif1Data(start.data(), 4);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // The first search takes the full line, the later ones its head from one character further on,
    // so each line is counted once.
    for (std::size_t at = err.find("[vu1] MSCAL on the game thread in thread mode (not routed "
                                   "through the worker)\n");
         at != std::string::npos; at = err.find("[vu1] MSCAL", at + 1))
        ++lines;
    EXPECT_EQ(lines, 5u);
    // Start at 9 so that a 0 afterwards shows the counter was really written, and that no refused
    // start ran a program.
    std::uint64_t programs = 9, ns = 9;
    vu1ReadProgramCounters(programs, ns);
    EXPECT_EQ(programs, 0u);
}

TEST_F(Vu1EngineTest, UnpackWaitsOnlyInSafeMode) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        testing::internal::CaptureStdout();
        prepare(0, mode, "1", nullptr);
        installVu1(*runtime);
        testing::internal::GetCapturedStdout();
        send(demoSend(0));
        vu1WaitHook(8);
        if (mode[0] == '2') {
            // Index 8 is the UNPACK wait. Mode 2 counts it, mode 1 returns without counting.
            EXPECT_EQ(vu1WaitCounts().calls[8], 1u);
            // The wait drained the worker: the send's data is in VU1 memory.
            EXPECT_TRUE(vu1WorkerIdle());
            float x;
            // The input address counts quadwords, hence the 16; the first float there is the x of
            // the first corner.
            std::memcpy(&x, runtime->memory().vu1Data() + DEMO_VU1_INPUT * 16, 4);
            EXPECT_EQ(x, DEMO_ORIGIN_X + demo_vu1_corners[0][0]);
        } else {
            EXPECT_EQ(vu1WaitCounts().calls[8], 0u);
        }
        // A wait raised on the worker itself returns at once.
        vu1WorkerForTest().runTaskAndDrain([] { vu1WaitHook(3); });
        // The task has finished by now, so the count is settled. A worker that waited for itself
        // would never get to the end of its queue.
        EXPECT_EQ(vu1WaitCounts().calls[3], 0u);
        testing::internal::CaptureStderr();
        shutdownVu1();
        testing::internal::GetCapturedStderr();
        runtime.reset();
    }
}

// The worker holds the first send's kick back until the game thread either
// waits for it or has delivered its own register write: the kick must reach
// the GS first, as on the console, where a later PATH3 transfer waits for
// PATH1.
std::latch* kickDue = nullptr;
// Written by the worker through setBlockedSince(); nonzero tells the holding loops that the game
// thread is waiting.
std::atomic<std::uint64_t> gameThreadBlocked{0};
std::atomic<bool> registerDelivered{false};
std::atomic<bool> kickHeld{false};

void holdFirstKick(std::uint8_t path) {
    if (path == 3) {
        registerDelivered.store(true);
        return;
    }
    // `exchange` comes last, so only a PATH1 packet with a latch set uses up the single hold. With
    // `kickDue` null nothing is held, but PATH3 deliveries are still marked, which the chain test
    // relies on.
    if (path != 1 || kickDue == nullptr || kickHeld.exchange(true))
        return;
    kickDue->count_down();
    // The second condition keeps a missing wait from hanging the test: the register write then
    // gets through, the loop ends and the order check fails instead.
    while (gameThreadBlocked.load() == 0 && !registerDelivered.load())
        std::this_thread::yield();
}

TEST_F(Vu1EngineTest, AHostRegisterWriteFollowsTheKickOfAnEarlierSend) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        std::latch due{1};
        kickDue = &due;
        gameThreadBlocked.store(0);
        registerDelivered.store(false);
        kickHeld.store(false);
        testing::internal::CaptureStdout();
        prepare(0, mode, "1", nullptr);
        installVu1(*runtime);
        testing::internal::GetCapturedStdout();
        vu1WorkerForTest().setBlockedSince(&gameThreadBlocked);
        beforeRecord = holdFirstKick;
        send(demoSend(0));
        // From here the kick is known to be in delivery on the worker, so the register write below
        // really meets an unfinished send.
        due.wait();
        const std::uint64_t frame = 0x1234;
        runtime->gs().writeRegister(0x4C, frame); // FRAME_1, as a buffer swap writes it
        beforeRecord = nullptr;
        testing::internal::CaptureStderr();
        shutdownVu1();
        testing::internal::GetCapturedStderr();
        vu1WorkerForTest().setBlockedSince(nullptr);
        // The latch lives for one pass of the loop, so the pointer must not outlast it.
        kickDue = nullptr;
        runtime.reset();
        std::vector<std::vector<std::uint8_t>> packets;
        {
            std::lock_guard<std::mutex> lock(recordLock);
            packets.swap(recorded);
        }
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].back(), 1u) << "the kick of the earlier send comes first";
        EXPECT_EQ(packets[1].back(), 3u);
        std::uint64_t written = 0;
        // The packet is a 16-byte GIF tag followed by the data quadword, whose low 8 bytes hold
        // the register's value.
        std::memcpy(&written, packets[1].data() + 16, 8);
        EXPECT_EQ(written, frame);
        // Index 7 is the register write's wait; it must have blocked once, so the order did not
        // come about by luck.
        EXPECT_EQ(vu1WaitCounts().blocked[7], 1u);
    }
}

// A GIF and a VIF1 transfer sent by one DMA pass: run in the thread, the
// send's kick flushes the packet batch, PATH1 first, so the chain's PATH3
// packet follows it. The worker is held by a task until the game thread
// either waits for it or has delivered that packet.
TEST_F(Vu1EngineTest, AChainsPath3PacketFollowsTheKickOfItsVif1Send) {
    std::vector<std::uint8_t> vif = demoSend(0);
    vif.resize((vif.size() + 15) / 16 * 16, 0); // VIF NOPs up to whole quadwords
    // A packed tag with NLOOP 1, EOP and one register, 0xE (A+D). The quadword after it writes
    // 0x1234 to GS register 0x4C.
    const std::uint64_t adTag[2] = {0x1000000000008001ull, 0xE};
    const std::uint64_t adData[2] = {0x1234, 0x4C};
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        gameThreadBlocked.store(0);
        registerDelivered.store(false);
        testing::internal::CaptureStdout();
        prepare(0, mode, "1", nullptr);
        installVu1(*runtime);
        testing::internal::GetCapturedStdout();
        PS2Memory& memory = runtime->memory();
        std::memcpy(memory.rdram() + 0x100000, vif.data(), vif.size());
        std::memcpy(memory.rdram() + 0x110000, adTag, 16);
        std::memcpy(memory.rdram() + 0x110010, adData, 16);
        Vu1Worker& worker = vu1WorkerForTest();
        worker.setBlockedSince(&gameThreadBlocked);
        beforeRecord = holdFirstKick; // marks the PATH3 packet's delivery
        std::latch taskRunning{1};
        // runTaskAndDrain() returns only after the task, and the task waits for the game thread to
        // move on. Called on the game thread itself, it would never return.
        std::thread holder([&] {
            worker.runTaskAndDrain([&] {
                taskRunning.count_down();
                while (gameThreadBlocked.load() == 0 && !registerDelivered.load())
                    std::this_thread::yield();
            });
        });
        taskRunning.wait();
        // The GIF transfer is queued first on purpose: the expected order, PATH1 before PATH3, is
        // not the order of queueing.
        memory.queueNormalTransfer(0x1000A000, 0x110000, 2);               // GIF
        memory.queueNormalTransfer(0x10009000, 0x100000, vif.size() / 16); // VIF1
        memory.runDmaChain();
        holder.join();
        beforeRecord = nullptr;
        testing::internal::CaptureStderr();
        shutdownVu1();
        testing::internal::GetCapturedStderr();
        worker.setBlockedSince(nullptr);
        runtime.reset();
        std::vector<std::vector<std::uint8_t>> packets;
        {
            std::lock_guard<std::mutex> lock(recordLock);
            packets.swap(recorded);
        }
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].back(), 1u) << "the send's kick comes first";
        EXPECT_EQ(packets[1].back(), 3u);
    }
}

// ---- VU0 verify -----------------------------------------------------------------

void placeVu0Program() {
    using namespace vuasm;
    // Adds vf1 and vf2 into vf3 on all four lanes. The E bit ends the program after one more
    // instruction, hence the closing NOP pair.
    place(qnvuVu0MicroMemory(), 0,
          {{nopLower(), add(XYZW, 3, 1, 2)}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    // The program was written straight into micro memory, so qnvu has to be told, or it could run
    // code compiled from the old contents. The range spans VU0's whole 4 KB.
    qnvuVu0MicroMemoryChanged(0, 0x1000);
}

struct VerifyRun {
    std::string err;
    Vu0Counters counters;
    R5900Context ctx;
};

// Runs the program at address 0 `calls` times on one context. It reads vf1 and vf2 and writes vf3,
// so repeating it gives the same result: x = 1.5 + 2.25 = 3.75, w = 0 - 4 = -4.
VerifyRun verifyCalls(PS2Runtime& runtime, int calls) {
    VerifyRun r;
    r.ctx.vf[1].f[0] = 1.5f;
    r.ctx.vf[2].f[0] = 2.25f;
    r.ctx.vf[2].f[3] = -4.0f;
    testing::internal::CaptureStderr();
    for (int i = 0; i < calls; ++i)
        PS2Runtime::callVu0Micro(&runtime, runtime.memory().rdram(), &r.ctx, 0);
    r.err = testing::internal::GetCapturedStderr();
    r.counters = vu0Counters();
    return r;
}

// Sets the verify limit to 3 calls before prepare(), which leaves that variable alone; the base
// TearDown() clears it.
class Vu0VerifyTest : public Vu1EngineTest {
protected:
    void SetUp() override {
        Vu1EngineTest::SetUp();
        ::setenv("PLEXO_VU0_VERIFY", "3", 1);
        testing::internal::CaptureStdout();
        prepare(0, "0", "1", nullptr);
        installVu1(*runtime);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[vu0] engine: Orvex microVU0 (qnvu) with verify\n"
                  "[vu1] engine: Orvex microVU (qnvu)\n");
        placeVu0Program();
    }
    void TearDown() override {
        // The edit is global, so it would otherwise alter the reference of later tests.
        setVu0ReferenceEditForTest(nullptr);
        Vu1EngineTest::TearDown();
    }
};

// With a limit of 3, the fourth call still runs and counts in `calls` but is not checked, and the
// closing line is not repeated.
TEST_F(Vu0VerifyTest, ThreeCallsAreCheckedAndReportedOnce) {
    const VerifyRun r = verifyCalls(*runtime, 4);
    EXPECT_EQ(r.err, "[vu0:verify] done: 3 calls, 0 mismatches\n");
    EXPECT_EQ(r.counters.calls, 4u);
    EXPECT_EQ(r.counters.verified, 3u);
    EXPECT_EQ(r.counters.mismatches, 0u);
    EXPECT_EQ(r.ctx.vf[3].f[0], 3.75f) << "qnvu's result stays";
    EXPECT_EQ(r.ctx.vf[3].f[3], -4.0f);
}

TEST_F(Vu0VerifyTest, ADifferenceIsReported) {
    // Flips the lowest bit of vf3's y in the reference result, 0 becoming 0x00000001. So tiny a
    // difference must count, as one register.
    setVu0ReferenceEditForTest([](R5900Context& reference) { reference.vf[3].u32[1] ^= 1; });
    const VerifyRun r = verifyCalls(*runtime, 1);
    EXPECT_EQ(r.err.rfind("[vu0:verify] mismatch #1 start=0x0 vf_regs=1 vi=0 acc=0 q=0 mac=0x", 0),
              0u)
        << r.err;
    EXPECT_TRUE(contains(r.err, " data_qwords=0 (interp/jit)\n"));
    EXPECT_EQ(r.counters.mismatches, 1u);
}

TEST_F(Vu0VerifyTest, RsExponentBitsDoNotCount) {
    // 0x7F800000 covers bits 23 to 30, the exponent. The 23 bits below, which hold R's random
    // value, stay equal, so the call must pass.
    setVu0ReferenceEditForTest([](R5900Context& reference) { reference.vuR.u32[0] ^= 0x7F800000; });
    const VerifyRun r = verifyCalls(*runtime, 1);
    EXPECT_EQ(r.counters.mismatches, 0u) << r.err;
}

} // namespace
