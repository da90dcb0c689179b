#pragma once

// The movie player of tests/guest/movie.c, a MIPS program built with the
// cross compiler and translated by the guest chain, run on the EE kernel.
// Host routines installed over its guest functions play the CD's part
// (mpegResetForNewStream, mpegNoteStreamBytes) and look at each picture in
// its buffer as the program fetches it.

#include "movie_cd.h"
#include "movie_streams.h"
#include "resident_code_set.h"

#include "abi/function_table.h"
#include "abi/guest_context.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/movie/mpeg.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace movie_program {

using namespace veskar2;
using namespace movie_test;

constexpr int width = 640, height = 448;
constexpr uint32_t imageBytes = width * height * 4;
constexpr uint32_t doneMark = 0x600DF00Du;
// Four sectors a frame at most, as the CD delivers them.
constexpr uint32_t readPerFrame = 4 * 2048;

struct PictureNote {
    int32_t result = 0;
    uint32_t served = 0;
    uint64_t vblank = 0;
    int largestDifference = -1; // -1: no new picture
    bool restKept = true;       // the bytes past the allowed macroblocks untouched
};

struct EndNote {
    int32_t result = 0;
    bool producerEnded = false;
    uint64_t vblank = 0;
};

// What the host side of one run sees; one run at a time.
struct ProgramRun {
    std::vector<uint8_t> stream;
    const std::vector<uint8_t>* reference = nullptr;
    uint32_t ring = 0;
    uint32_t ringSize = 0;
    uint32_t image = 0;
    uint32_t macroblocks = 0;
    uint32_t delivered = 0;
    uint32_t servedSeen = 0;
    int cdStarts = 0;
    std::vector<PictureNote> pictures;
    std::vector<std::pair<uint32_t, uint32_t>> demuxCalls; // accepted, offered
    size_t queuedAtBackPressure = 0;
    std::vector<EndNote> ends;
};
inline ProgramRun current;

inline std::map<std::string, uint32_t> programSymbols() {
    std::map<std::string, uint32_t> symbols;
    std::istringstream lines(
        runText(std::string(VX_MIPS_NM) + " --defined-only " + q(VX_MOVIE_PROGRAM_ELF)));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name)
            symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    return symbols;
}

// An audio packet of the program stream, found by walking its packs.
struct AudioPacket {
    uint64_t offset = 0; // of its start code in the stream
    uint8_t id = 0;
    uint32_t length = 0;  // the PES length field
    uint64_t payload = 0; // payload offset within the packet
};

// The stream byte just past the pack header or packet that starts at `o`
// (ffmpeg's streams give every packet its length); 0 where none starts.
inline uint64_t itemEnd(const std::vector<uint8_t>& s, uint64_t o) {
    if (o + 4 > s.size() || s[o] != 0 || s[o + 1] != 0 || s[o + 2] != 1)
        return 0;
    const uint8_t id = s[o + 3];
    if (id == 0xB9)
        return o + 4;
    if (o + 6 > s.size())
        return 0;
    if (id == 0xBA)
        return o + ((s[o + 4] >> 6) == 1 && o + 14 <= s.size() ? 14 + (s[o + 13] & 7) : 12);
    return o + 6 + (uint32_t(s[o + 4]) << 8 | s[o + 5]);
}

inline std::vector<AudioPacket> audioPackets(const std::vector<uint8_t>& s) {
    std::vector<AudioPacket> packets;
    uint64_t o = 0;
    while (o + 6 <= s.size()) {
        const uint64_t end = itemEnd(s, o);
        if (end == 0) {
            ADD_FAILURE() << "no start code at stream byte " << o;
            break;
        }
        const uint8_t id = s[o + 3];
        if (id == 0xB9)
            break;
        if (id == 0xBD || (id >= 0xC0 && id <= 0xDF)) {
            EXPECT_EQ(s[o + 6] >> 6, 2) << "the MPEG-2 form of the PES header";
            packets.push_back({o, id, uint32_t(end - o - 6), 9u + s[o + 8]});
        }
        o = end;
    }
    return packets;
}

// The demux calls that returned fewer bytes than they were offered because a
// stream callback refused the packet there: the packet that starts where
// the call stopped lies whole within the bytes offered. (Calls whose bytes
// end inside a packet hand that packet back too; calls held back by queued
// pictures take nothing.)
inline size_t refusingDemuxCalls(const std::vector<uint8_t>& stream) {
    size_t refusing = 0;
    uint64_t read = 0;
    for (const auto& [accepted, offered] : current.demuxCalls) {
        const uint64_t end = itemEnd(stream, read + accepted);
        if (accepted > 0 && accepted < offered && end != 0 && end <= read + offered)
            ++refusing;
        read += accepted;
    }
    return refusing;
}

// A ring size that the ring's end cuts an audio payload with, so that the
// callbacks see payloads that go on at the ring's start.
inline uint32_t ringSizeCuttingAudio(const std::vector<uint8_t>& stream) {
    const std::vector<AudioPacket> packets = audioPackets(stream);
    for (uint32_t size = 60000; size > 32768; size -= 4) {
        for (const AudioPacket& a : packets) {
            const uint64_t first = a.offset + a.payload, last = a.offset + a.length + 5;
            if (first / size != last / size)
                return size;
        }
    }
    ADD_FAILURE() << "no ring size cuts an audio payload";
    return 60000;
}

inline uint32_t movieHandle();

inline void returnToCaller(R5900Context* ctx) {
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

// The picture in the buffer against ffmpeg's, by the strip layout.
inline void comparePicture(uint8_t* rdram, PictureNote& note) {
    const uint8_t* buffer = ps2AddrToHostPtr(rdram, current.image);
    const uint8_t* ref = current.reference->data() + size_t(note.served - 1) * imageBytes;
    note.largestDifference =
        largestStripDifference(buffer, ref, width, height, current.macroblocks);
    if (current.macroblocks != 0) {
        const uint8_t* rest = buffer + current.macroblocks * 1024;
        for (uint32_t i = 0; i < 1024; ++i)
            note.restKept = note.restKept && rest[i] == 0;
    }
}

inline void cdStart(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    ++current.cdStarts;
    current.delivered = 0;
    mpegResetForNewStream(runtime);
    returnToCaller(ctx);
}

// Up to four sectors' worth into the free room of the ring, going on at its
// start past its end; v0 is the total delivered.
inline void cdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t free = ctx->gpr[PS2_A0].u32[0];
    const auto size = static_cast<uint32_t>(current.stream.size());
    const uint32_t n = std::min({free, readPerFrame, size - current.delivered});
    deliverToRing(rdram, current.stream, current.delivered, current.ring, current.ringSize, n);
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(current.delivered));
    returnToCaller(ctx);
}

inline void demuxed(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t accepted = ctx->gpr[PS2_A0].u32[0];
    const uint32_t offered = ctx->gpr[PS2_A1].u32[0];
    current.demuxCalls.emplace_back(accepted, offered);
    if (accepted == 0 && offered > 0) {
        auto lock = lockMovieState();
        current.queuedAtBackPressure = std::max(current.queuedAtBackPressure,
                                                movieState().handle(movieHandle()).pictures.size());
    }
    returnToCaller(ctx);
}

inline void picture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    PictureNote note;
    note.result = static_cast<int32_t>(ctx->gpr[PS2_A0].u32[0]);
    {
        auto lock = lockMovieState();
        const auto it = movieState().handles.find(movieHandle());
        note.served = it != movieState().handles.end() ? it->second.served : 0;
    }
    note.vblank = eeScheduler(runtime)->vblankCount();
    if (note.served != current.servedSeen && current.reference != nullptr &&
        note.served * size_t(imageBytes) <= current.reference->size())
        comparePicture(rdram, note);
    current.servedSeen = note.served;
    current.pictures.push_back(note);
    returnToCaller(ctx);
}

inline void ended(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    EndNote note;
    note.result = static_cast<int32_t>(ctx->gpr[PS2_A0].u32[0]);
    {
        auto lock = lockMovieState();
        note.producerEnded = movieState().producerEnded;
    }
    note.vblank = eeScheduler(runtime)->vblankCount();
    current.ends.push_back(note);
    returnToCaller(ctx);
}

inline std::map<std::string, uint32_t>& symbols() {
    static std::map<std::string, uint32_t> s = programSymbols();
    return s;
}

inline uint32_t symbol(const std::string& name) {
    const auto it = symbols().find(name);
    EXPECT_NE(it, symbols().end()) << name;
    return it != symbols().end() ? it->second : 0;
}

// The handle is the address of the program's movie record.
inline uint32_t movieHandle() {
    static const uint32_t address = symbol("movie");
    return address;
}

inline bool installOnce() {
    static const bool installed = [] {
        installEeKernel();
        installMovieLibrary();
        ps2_syscalls::installSyscallHooks();
        const std::string error =
            veskar2::test_support::registerResidentLibrary(VX_MOVIE_PROGRAM_CODE_SET);
        if (!error.empty())
            ADD_FAILURE() << error;
        return error.empty();
    }();
    return installed;
}

inline std::vector<uint32_t> expectedResults() {
    std::vector<uint32_t> words;
    const std::vector<uint8_t> text = readBytes(VX_MOVIE_PROGRAM_EXPECTED);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            words.push_back(static_cast<uint32_t>(std::stoul(line, nullptr, 16)));
    return words;
}

class MovieProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(installOnce());
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        ASSERT_TRUE(runtime->loadELF(VX_MOVIE_PROGRAM_ELF));
        rdram = runtime->memory().rdram();
        runtime->refreshSyscallVectors(rdram);
        scheduler = eeScheduler(*runtime);
        ASSERT_NE(scheduler, nullptr);
        // The EE's time runs by its cycles only: a run slowed by the machine
        // (a sanitizer, a busy machine) sees the vblanks the guest would.
        scheduler->setHostCatchup(false);
        mpegResetState();
        current = ProgramRun{};
        current.ring = symbol("movie_ring");
        current.image = symbol("movie_image");
        const std::pair<const char*, HostHandler> hooks[] = {{"movie_cd_start", &cdStart},
                                                             {"movie_cd_read", &cdRead},
                                                             {"movie_demuxed", &demuxed},
                                                             {"movie_picture", &picture},
                                                             {"movie_ended", &ended}};
        for (const auto& [name, fn] : hooks)
            ASSERT_TRUE(runtime->installOverride(symbol(name), fn)) << name;
    }
    void TearDown() override {
        if (runtime != nullptr)
            ps2_syscalls::forgetRuntime(runtime.get());
        runtime.reset();
        mpegResetState();
    }

    uint8_t* host(uint32_t address) { return ps2AddrToHostPtr(rdram, address); }
    void put(uint32_t address, uint32_t value) { std::memcpy(host(address), &value, 4); }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, host(address), 4);
        return v;
    }
    uint32_t variable(const std::string& name) { return word(symbol(name)); }
    std::vector<uint8_t> audio() {
        const uint8_t* from = host(symbol("movie_audio"));
        return {from, from + variable("movie_audio_length")};
    }

    // The program on the game thread until it has published its results;
    // the standard output of the run is kept in `output`.
    // A ring size of 0: one that cuts an audio payload.
    // The counts the program publishes are held against its host build's
    // unless `ownResults`.
    void run(const std::vector<uint8_t>& stream, const std::vector<uint8_t>* reference,
             uint32_t ringSize = 0, bool ownResults = false) {
        current.ringSize = ringSize != 0 ? ringSize : ringSizeCuttingAudio(stream);
        put(symbol("movie_ring_size"), current.ringSize);
        current.stream = stream;
        current.reference = reference;
        current.macroblocks = variable("movie_macroblocks");
        R5900Context& boot = runtime->mainContext();
        boot.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
        std::string failure;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        scheduler->attachGameThread(rdram, boot);
        std::atomic<bool> gameEnded{false};
        std::thread game([&] {
            try {
                scheduler->run();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            gameEnded = true;
        });
        // Until the program publishes its results or its thread ends without
        // them: however slow the machine, no deadline decides (ctest's time
        // limit catches a program that hangs).
        bool done = false;
        for (;;) {
            const bool ended = gameEnded;
            uint32_t state;
            __atomic_load(reinterpret_cast<const uint32_t*>(host(symbol("vx_state"))), &state,
                          __ATOMIC_ACQUIRE);
            done = state == doneMark;
            if (done || ended)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runtime->requestStop();
        game.join();
        errors = testing::internal::GetCapturedStderr();
        output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "") << errors;
        ASSERT_TRUE(done) << "the program did not finish: " << current.demuxCalls.size()
                          << " demux calls, " << current.pictures.size() << " fetches, "
                          << current.delivered << " bytes delivered; stderr:\n"
                          << errors;
        if (ownResults)
            return;
        // The counts the program publishes, against its host build's.
        const std::vector<uint32_t> expected = expectedResults();
        const uint32_t results = symbol("vx_results");
        ASSERT_EQ(word(symbol("vx_state") + 4), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(word(results + 4 * uint32_t(i)), expected[i]) << "result " << i;
    }

    std::vector<const PictureNote*> servedPictures() const {
        std::vector<const PictureNote*> served;
        for (const PictureNote& note : current.pictures)
            if (note.largestDifference >= 0)
                served.push_back(&note);
        return served;
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    EeScheduler* scheduler = nullptr;
    std::string output;
    std::string errors;
};

} // namespace movie_program
