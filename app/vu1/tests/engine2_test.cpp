// libvx_engine2.so as the program loads it: exactly two exports, the version
// word checked, and a saved state with a send replayed there exactly as the
// in-process capture replays it, twice the same.

#include "veskar2/vu1/kick_capture.h"

#include "vif_streams.h"

#include "qnvu/Qnvu.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "demo_vu1_data.h"

namespace {

using namespace veskar2;

using Init2 = bool (*)(const char**, std::uint64_t);
using Replay = KickCapture* (*)(const Vu1State*, const std::uint8_t*, std::uint32_t, std::int32_t,
                                std::uint8_t*, std::uint8_t*);

// Loads the library once and looks up both entry points by name. A failed load or lookup leaves
// the pointer null, so each test asserts on the pointers it needs before calling through them.
// RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL keeps
// the library's symbols from serving later lookups. The handle is never closed, so the pointers
// stay valid.
struct Library {
    void* handle = nullptr;
    Init2 init = nullptr;
    Replay replay = nullptr;
    Library() {
        handle = ::dlopen(VX_ENGINE2_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            init = reinterpret_cast<Init2>(::dlsym(handle, "vxe2Init2"));
            replay = reinterpret_cast<Replay>(::dlsym(handle, "vxe2Replay"));
        }
    }
};

// Built on the first call and shared by the tests that follow, so they all work on one loaded copy
// and its state.
Library& library() {
    static Library l;
    return l;
}

// The program numbers are left out: the record's counters count on from
// call to call.

std::vector<std::uint8_t> demoSend(int frame, bool loadProgram) {
    // The count is in 32-bit words and depends on loadProgram, so the fill below must get the same
    // flag or it would not match the buffer.
    std::vector<std::uint8_t> bytes(demo_vif1_word_count(loadProgram) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(bytes.data()), frame, loadProgram);
    return bytes;
}

TEST(Engine2, ExportsExactlyTheTwoEntryPoints) {
    const std::string command = std::string("nm -D --defined-only '") + VX_ENGINE2_PATH + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        // The name is the last field: "0000 T vxe2Init2" gives "vxe2Init2". A line without a space
        // is kept whole, since npos + 1 wraps to 0.
        names.insert(text.substr(text.rfind(' ') + 1));
    }
    // A failing nm ends the test here, before its missing output could be taken for a wrong set of
    // exports.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"vxe2Init2", "vxe2Replay"}));
}

TEST(Engine2, RefusesAnotherRecordLayout) {
    Library& l = library();
    ASSERT_NE(l.init, nullptr) << ::dlerror();
    // Three fields that do not overlap: 1 from bit 48, 480 from bit 24 and 800 in the low 24 bits.
    const std::uint64_t wider = (std::uint64_t{1} << 48) | (std::uint64_t{480} << 24) | 800;
    const char* error = nullptr;
    EXPECT_FALSE(l.init(&error, wider));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "libvx_engine2.so was built from another version of the replay types");
    EXPECT_FALSE(l.init(nullptr, wider));
}

TEST(Engine2, ReplaysASavedSendAsTheCaptureInThisProcessDoes) {
    Library& l = library();
    ASSERT_NE(l.init, nullptr) << ::dlerror();
    const char* error = nullptr;
    ASSERT_TRUE(l.init(&error, kReplayVersionWord)) << (error ? error : "");

    // This process's own engine makes the state: the program loaded, a frame run.
    KickCapture local;
    QnvuConfig config;
    config.sink = KickCapture::collectSink;
    config.sinkContext = &local;
    std::string text;
    ASSERT_TRUE(qnvuInit(config, &text)) << text;
    local.dataMemory = qnvuVu1DataMemory();
    local.microMemory = qnvuVu1MicroMemory();
    local.timing = 0;
    // This send carries the program and the later one does not, so the saved state has to supply
    // it.
    const std::vector<std::uint8_t> first = demoSend(0, true);
    ASSERT_TRUE(local.replaySend(first.data(), static_cast<std::uint32_t>(first.size())));
    Vu1State state;
    local.saveState(state);

    const std::vector<std::uint8_t> send = demoSend(9, false);
    ASSERT_TRUE(local.loadState(state));
    // Drops what the first send recorded, so that the expected image holds the second send alone.
    local.clear();
    local.replaySend(send.data(), static_cast<std::uint32_t>(send.size()));
    const std::vector<std::uint8_t> expected = vu1_test::recordImage(local);
    ASSERT_EQ(local.kickEntries.size(), 1u);

    std::uint8_t cancel = 0;
    for (int round = 0; round < 2; ++round) {
        // 7 is neither result value, so a byte left unwritten shows up.
        std::uint8_t result = 7;
        KickCapture* k = l.replay(&state, send.data(), static_cast<std::uint32_t>(send.size()), 0,
                                  &cancel, &result);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(result, 1);
        EXPECT_NE(k, &local) << "the library's record is its own";
        EXPECT_EQ(vu1_test::recordImage(*k), expected) << "round " << round;
        EXPECT_EQ(k->cancel, nullptr);
    }
    // A null result byte is allowed.
    EXPECT_NE(
        l.replay(&state, send.data(), static_cast<std::uint32_t>(send.size()), 0, &cancel, nullptr),
        nullptr);
    // A cancel byte already set: no packets, result 0; under 4 bytes: 1.
    cancel = 1;
    std::uint8_t result = 7;
    KickCapture* k =
        l.replay(&state, send.data(), static_cast<std::uint32_t>(send.size()), 0, &cancel, &result);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(k->order.empty());
    // The cancel byte is still 1 here, so the short size alone turns the result from 0 to 1.
    k = l.replay(&state, send.data(), 3, 0, &cancel, &result);
    EXPECT_EQ(result, 1);
    // A state the engine refuses.
    Vu1State broken = state;
    broken.snapshot.resize(20);
    result = 7;
    // Four bytes keep this clear of the short-send case above, leaving the cut snapshot as the
    // reason for the null.
    EXPECT_EQ(l.replay(&broken, send.data(), 4, 0, nullptr, &result), nullptr);
    EXPECT_EQ(result, 7) << "the result byte is not written";
}

} // namespace
