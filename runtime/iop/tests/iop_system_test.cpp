/*
 * Drives an IopSystem through its public calls and checks both what it returns and what it asked
 * of a RecordingHost, which keeps log lines, card calls and libSd calls for reading back. Loading
 * a known module name activates a built-in service, callRpc then routes a request to that service
 * by its sid, and reply words land in the host's memory, where the tests read them with word().
 * Each fixture test gets a fresh host and system, so module ids start again at 0x40000000. Within
 * one test, loads and logs accumulate, so several steps clear the host's lists first.
 */
#include "iop_rpc_request.h"
#include "recording_host.h"
#include "runtime/iop/iop_memory.h"
#include "runtime/iop/iop_system.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using iop_test::rpcRequest;
using plexo::iop::IopRpcReply;
using plexo::iop::IopSystem;
using plexo::iop::IrxLoadResult;

constexpr uint32_t mcservSid = 0x80000400;
constexpr uint32_t libSdSid = 0x80000701;
constexpr uint32_t dbcmanSid = 0x80001300;

class IopSystemTest : public testing::Test {
protected:
    // True for a plain success: the reply hands back the receive address it was given and requests
    // neither a signal nor a guest function.
    static bool servedBy(const IopRpcReply& reply, uint32_t receive) {
        return reply.handled == 1 && reply.dataAddress == receive && reply.status == 0 &&
               reply.signal == 0 && reply.signalIfNoWait == 0 && reply.guestFunction == 0;
    }
    // Declared before iop because members are built in this order, and IopSystem already calls its
    // host while it is being constructed.
    iop_test::RecordingHost host;
    IopSystem iop{host};
};

TEST_F(IopSystemTest, KnownModulesBecomeHleModules) {
    const IrxLoadResult first = iop.loadModule("cdrom0:\\MODULES\\LIBSD.IRX;1", nullptr, 0);
    EXPECT_EQ(first.moduleId, 0x40000000);
    EXPECT_EQ(first.startResult, 0);
    // The loader says it found no file, then the facade falls back.
    ASSERT_EQ(host.logs.size(), 2u);
    EXPECT_EQ(host.logs[0].first, 2);
    EXPECT_EQ(host.logs[0].second, "[IOP] failed to open IRX 'cdrom0:\\MODULES\\LIBSD.IRX;1'");
    EXPECT_EQ(host.logs[1].first, 1);
    EXPECT_EQ(host.logs[1].second, "[IOP:HLE] fallback module='cdrom0:\\MODULES\\LIBSD.IRX;1' "
                                   "physical IRX unavailable; using registered HLE provider");
    EXPECT_TRUE(iop.hasServer(libSdSid));
    // A repeated load keeps the id and raises the reference count to 2. It adds one log line, not
    // two, so the count goes from 2 to 3.
    const IrxLoadResult again = iop.loadModule("cdrom0:\\MODULES\\LIBSD.IRX;1", nullptr, 0);
    EXPECT_EQ(again.moduleId, 0x40000000);
    EXPECT_EQ(iop.registry().entries().at(0x40000000).references, 2);
    EXPECT_EQ(host.logs.size(), 3u);
}

struct LoadCase {
    const char* path;
    int32_t id;
    const char* message; // null: nothing logged
};

TEST_F(IopSystemTest, LoadOutcomes) {
    // The rows share one system, so their order matters. Failed loads use up no id: three rows
    // fail after 0x40000001, and dbcmserv still gets 0x40000002. The last row repeats the first
    // and gets the first id back.
    const LoadCase cases[] = {
        {"rom0:SIO2MAN", 0x40000000, nullptr},
        {"rom0:XMCSERV", 0x40000001, nullptr},
        {"rom0:NOSUCH", -1,
         "[IOP:load-failed] module='rom0:NOSUCH' no HLE provider accepted the module; physical "
         "IRX was not loaded"},
        {"", -1, nullptr},
        {"pfs0:x.irx", -1, nullptr},
        {"host0:dbcmserv.irx", 0x40000002,
         "[IOP:HLE] fallback module='host0:dbcmserv.irx' physical IRX unavailable; using "
         "registered HLE provider"},
        {"rom0:SIO2MAN", 0x40000000, nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.path);
        host.logs.clear();
        const IrxLoadResult result = iop.loadModule(c.path, nullptr, 0);
        EXPECT_EQ(result.kind, 1);
        EXPECT_EQ(result.moduleId, c.id);
        // Ids of built-in modules are positive as int32_t and a failure is -1, so the sign alone
        // tells which start result to expect.
        EXPECT_EQ(result.startResult, c.id > 0 ? 0 : -1);
        if (c.message) {
            // A path the emulator was asked to load first says it is missing.
            const bool rom = std::string(c.path).rfind("rom0:", 0) == 0;
            ASSERT_EQ(host.logs.size(), rom ? 1u : 2u);
            if (!rom) {
                EXPECT_EQ(host.logs[0].second,
                          std::string("[IOP] failed to open IRX '") + c.path + "'");
            }
            EXPECT_EQ(host.logs.back().second, c.message);
            EXPECT_EQ(host.logs.back().first, c.id > 0 ? 1 : 2);
        } else {
            EXPECT_TRUE(host.logs.empty());
        }
    }
    EXPECT_TRUE(iop.hasServer(mcservSid));
    EXPECT_TRUE(iop.hasServer(0x80000480));
    EXPECT_TRUE(iop.hasServer(dbcmanSid));
    // No row loads libsd, so its server must stay absent while the others are active.
    EXPECT_FALSE(iop.hasServer(libSdSid));
}

TEST_F(IopSystemTest, AtMostThirtyTwoFallbackMessagesPerReset) {
    for (int i = 0; i < 40; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "rom0:MISSING%d", i);
        iop.loadModule(path, nullptr, 0);
    }
    // The first 32 of 40 failed loads are reported, and the last eight fail silently.
    EXPECT_EQ(host.logs.size(), 32u);
    EXPECT_EQ(iop.fallbackMessages().size(), 32u);
    iop.reset();
    EXPECT_TRUE(iop.fallbackMessages().empty());
    // Reset reopens the allowance, so the same missing name is reported again. The host's own log
    // is not cleared by it and grows from 32 to 33.
    iop.loadModule("rom0:MISSING0", nullptr, 0);
    EXPECT_EQ(host.logs.size(), 33u);
}

TEST_F(IopSystemTest, StopsCountDownLoads) {
    const int32_t id = iop.loadModule("rom0:XMCSERV", nullptr, 0).moduleId;
    // Two loads need two stops: the server survives the first stop and goes with the second.
    iop.loadModule("rom0:XMCSERV", nullptr, 0);
    int32_t out = 7;
    EXPECT_TRUE(iop.stopModule(id, &out));
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(iop.hasServer(mcservSid)) << "one load left";
    EXPECT_TRUE(iop.stopModule(id, nullptr));
    EXPECT_FALSE(iop.hasServer(mcservSid));
    // Set to 7 again so that a write by the failing stop would show; a refused stop must leave the
    // result untouched.
    out = 7;
    EXPECT_FALSE(iop.stopModule(id, &out));
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(iop.stopModule(12345, nullptr));
}

TEST_F(IopSystemTest, HleIdsEndAtTheLargestSignedValue) {
    plexo::iop::IopModuleRegistry registry;
    // Starting at the last id lets one new name succeed. The next new name gets -1 instead of
    // wrapping to a negative id, while a name already registered still resolves.
    registry.setNextHleIdForTest(INT32_MAX);
    EXPECT_EQ(registry.registerHleModule("libsd").moduleId, INT32_MAX);
    EXPECT_EQ(registry.registerHleModule("sysmem").moduleId, -1);
    EXPECT_EQ(registry.registerHleModule("libsd").moduleId, INT32_MAX) << "known name, same id";
    EXPECT_EQ(plexo::iop::IopModuleRegistry::coreModuleNameTable().size(), 39u);
}

TEST_F(IopSystemTest, BufferLoadsNeverActivateAService) {
    const IrxLoadResult result = iop.loadModuleBuffer(0x1000, nullptr, 0);
    EXPECT_EQ(result.moduleId, -1);
    EXPECT_FALSE(iop.hasServer(libSdSid));
}

TEST_F(IopSystemTest, ResetDeactivatesEveryServiceAndKeepsTheNames) {
    iop.loadModule("rom0:XMCSERV", nullptr, 0);
    iop.loadModule("libsd", nullptr, 0);
    // Dropped here so that the single call expected below can come only from reset().
    host.cardCalls.clear();
    iop.reset();
    EXPECT_FALSE(iop.hasServer(mcservSid));
    EXPECT_FALSE(iop.hasServer(libSdSid));
    EXPECT_TRUE(iop.registry().entries().empty());
    EXPECT_TRUE(iop.registry().isCoreName("cdvdman"));
    EXPECT_TRUE(iop.registry().isProviderName("dbcmserv"));
    ASSERT_EQ(host.cardCalls.size(), 1u) << "MCSERV's reset initialises the cards";
    EXPECT_EQ(host.cardCalls[0].type, 0u);
    // Numbering restarts after a reset: libsd was the second module loaded above and now gets the
    // first id.
    EXPECT_EQ(iop.loadModule("libsd", nullptr, 0).moduleId, 0x40000000);
}

TEST_F(IopSystemTest, RpcsReachOnlyActiveServices) {
    // The same request is sent before and after the load. Without an active service it comes back
    // unhandled and the host sees no libSd call.
    const IopRpcReply before = iop.callRpc(rpcRequest(libSdSid, 0x8010, 0x100, 20, 0x200, 4));
    EXPECT_EQ(before.handled, 0);
    EXPECT_TRUE(host.libSd.empty());
    iop.loadModule("libsd", nullptr, 0);
    const IopRpcReply after = iop.callRpc(rpcRequest(libSdSid, 0x8010, 0x100, 20, 0x200, 4));
    EXPECT_TRUE(servedBy(after, 0x200));
    ASSERT_EQ(host.libSd.size(), 1u);
    EXPECT_EQ(host.libSd[0].function, 0x8010u);
    EXPECT_EQ(host.libSd[0].send.address, 0x100u);
    EXPECT_EQ(host.libSd[0].send.size, 20u);
    EXPECT_EQ(host.libSd[0].receive.address, 0x200u);
    EXPECT_EQ(iop.adviseRpcCall({}), 0);
}

TEST_F(IopSystemTest, DbcmanVersionReplies) {
    iop.loadModule("dbcman", nullptr, 0);
    struct Case {
        uint32_t receiveSize;
        int words;
        bool failed;
    };
    // The reply is cut to whole words and to four at most: 12 bytes take 3 words, 80 bytes still
    // take 4, and 2 bytes hold none and count as a failure.
    const Case cases[] = {{12, 3, false}, {80, 4, false}, {2, 0, true}};
    uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.receiveSize);
        // Zeroed for each case, otherwise words left by the previous reply would pass for new
        // ones.
        std::fill(host.ee.begin(), host.ee.end(), 0);
        const IopRpcReply reply =
            iop.callRpc(rpcRequest(dbcmanSid, 0x80001363, 0, 0, 0x400, c.receiveSize));
        EXPECT_TRUE(servedBy(reply, 0x400));
        // Checks one word more than the longest reply, so a write past the fourth word is caught.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(host.word(0x400 + 4 * i), i < c.words ? 0x310u : 0u) << i;
        failures += c.failed;
    }
    const auto stats = iop.serviceStats();
    bool found = false;
    for (const auto& stat : stats)
        if (stat.name == "failed_version_replies") {
            EXPECT_EQ(stat.value, failures);
            found = true;
        }
    EXPECT_TRUE(found);
    int versionLines = 0;
    for (const auto& [level, text] : host.logs)
        versionLines += text == "[DBCMAN:HLE] check-version reply=0x310";
    EXPECT_EQ(versionLines, 1) << "once per reset";
    host.logs.clear();
    iop.callRpc(rpcRequest(dbcmanSid, 0x1234, 0x10, 0x20, 0x400, 0x8));
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back().second, "[DBCMAN:stub] sid=0x80001300 rpc=0x1234 send=0x10 "
                                       "sendSize=0x20 recv=0x400 recvSize=0x8");
    EXPECT_EQ(iop.callRpc(rpcRequest(dbcmanSid, 0x80001363, 0, 0, 0, 16)).handled, 1)
        << "no receive buffer: served, nothing written";
}

class McservTest : public IopSystemTest {
protected:
    void SetUp() override {
        iop.loadModule("rom0:XMCSERV", nullptr, 0);
        // Loading the module may already have reached the cards, and tests count calls from here.
        host.cardCalls.clear();
    }
    // Sends one request and returns the first reply word as a signed result. The word is preset to
    // a value no test expects, so a service that writes nothing cannot pass.
    int32_t call(uint32_t function, uint32_t send = 0x1000, uint32_t sendSize = 1044) {
        host.setWord(0x3000, 0xDEADBEEF);
        const IopRpcReply reply =
            iop.callRpc(rpcRequest(mcservSid, function, send, sendSize, 0x3000, 4));
        EXPECT_TRUE(servedBy(reply, 0x3000));
        return static_cast<int32_t>(host.word(0x3000));
    }
};

TEST_F(McservTest, InitAnswersWithTheInterfaceWords) {
    host.cardAnswers[0] = -2;
    const IopRpcReply old = iop.callRpc(rpcRequest(mcservSid, 254, 0, 0, 0x3000, 12));
    EXPECT_TRUE(servedBy(old, 0x3000));
    // The card's answer of -2, seen as an unsigned word.
    EXPECT_EQ(host.word(0x3000), 0xFFFFFFFEu);
    EXPECT_EQ(host.word(0x3004), 0x205u);
    EXPECT_EQ(host.word(0x3008), 0x206u);
    std::fill(host.ee.begin(), host.ee.end(), 0);
    // Same first word through function 0x70, but the second word stays zero although the buffer
    // has room for it.
    iop.callRpc(rpcRequest(mcservSid, 0x70, 0, 0, 0x3000, 12));
    EXPECT_EQ(host.word(0x3000), 0xFFFFFFFEu);
    EXPECT_EQ(host.word(0x3004), 0u);
}

TEST_F(McservTest, OperationsBecomeCardCalls) {
    // Request block at 0x1000: fd 3, port 1, slot 0, size 100, offset 8,
    // origin 2, buffer 0x2000, parameter 0x2800.
    const uint32_t requestWords[8] = {3, 1, 0, 100, 8, 2, 0x2000, 0x2800};
    for (int i = 0; i < 8; ++i)
        host.setWord(0x1000 + 4 * i, requestWords[i]);
    // Replaces the slot word, so calls that pass a slot show 0x40 as their second argument, and
    // function 0x71 reads the same word as flags and becomes call type 14.
    host.setWord(0x1008, 0x40); // also the name block's flags
    struct Case {
        uint32_t function;
        uint32_t type;
        uint32_t args[5];
    };
    // Each row gives the RPC function, the expected call type and its arguments. Names are passed
    // by address, 0x1014 being 20 bytes into the block. Functions 1 and 0x78 make the same call
    // with outputs at 0x2800 and 0x2804, but only function 1 adds a third at 0x2890.
    const Case cases[] = {
        {0x71, 14, {3, 1, 0x1014, 0, 0}}, // flags 0x40: mkdir
        {0x72, 3, {3, 0, 0, 0, 0}},
        {0x75, 4, {3, 8, 2, 0, 0}},
        {0x73, 5, {3, 0x2000, 100, 0, 0}},
        {0x7A, 7, {3, 0, 0, 0, 0}},
        {0x7B, 8, {3, 1, 0x1014, 8, 0}},
        {0x7C, 10, {3, 1, 0x1014, 0, 0}},
        {0x79, 11, {3, 1, 0x1014, 0, 0}},
        {0x77, 12, {1, 0x40, 0, 0, 0}},
        {0x80, 13, {1, 0x40, 0, 0, 0}},
        {1, 1, {1, 0x40, 0x2800, 0x2804, 0x2800 + 144}},
        {0x78, 1, {1, 0x40, 0x2800, 0x2804, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        host.cardCalls.clear();
        // An answer unlike the error codes and zero shows that the card's result is passed back
        // unchanged.
        host.cardAnswers[c.type] = 17;
        EXPECT_EQ(call(c.function), 17);
        ASSERT_EQ(host.cardCalls.size(), 1u);
        EXPECT_EQ(host.cardCalls[0].type, c.type);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(host.cardCalls[0].arguments[i], c.args[i]) << i;
    }
    EXPECT_EQ(call(0x76), 0) << "GetDir";
    EXPECT_EQ(call(18), 1024) << "GetEntSpace";
    EXPECT_EQ(call(20, 0x1000, 48), 0);
    // One byte under the accepted sizes of 48 for a request block and 1044 for a name block gives
    // -5, as does a send address of 0 below.
    EXPECT_EQ(call(0x72, 0x1000, 47), -5) << "short request block";
    EXPECT_EQ(call(0x71, 0x1000, 1043), -5) << "short name block";
    EXPECT_EQ(call(0x73, 0, 48), -5);
}

TEST_F(McservTest, InlineWriteHeadsMakeTwoWrites) {
    // Word 5 is the length of a head stored in the block itself, right after these eight words at
    // 0x1020. It is written first, then the 50 bytes at 0x2000. Each write answers 16, so the RPC
    // returns the sum, 32.
    const uint32_t block[8] = {4, 0, 0, 50, 0, 16, 0x2000, 0};
    for (int i = 0; i < 8; ++i)
        host.setWord(0x1000 + 4 * i, block[i]);
    host.cardAnswers[6] = 16;
    EXPECT_EQ(call(0x74, 0x1000, 48), 32);
    ASSERT_EQ(host.cardCalls.size(), 2u);
    EXPECT_EQ(host.cardCalls[0].arguments[1], 0x1020u);
    EXPECT_EQ(host.cardCalls[0].arguments[2], 16u);
    EXPECT_EQ(host.cardCalls[1].arguments[1], 0x2000u);
    EXPECT_EQ(host.cardCalls[1].arguments[2], 50u);
    // A head of 16 ends exactly at byte 48 of the block. With 17 only one write is made.
    host.setWord(0x1014, 17);
    host.cardCalls.clear();
    call(0x74, 0x1000, 48);
    EXPECT_EQ(host.cardCalls.size(), 1u);
}

TEST_F(McservTest, UnknownFunctionsAreLoggedThirtyTwoTimes) {
    host.logs.clear();
    // The 33rd call still answers -5 but adds no log line.
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(call(0x99, 0x1000, 8), -5);
    EXPECT_EQ(host.logs.size(), 32u);
    EXPECT_EQ(host.logs[0].first, 2);
    EXPECT_EQ(host.logs[0].second, "MCSERV unknown RPC sid=0x80000400 function=0x99 send=0x1000 "
                                   "size=0x8");
}

TEST_F(IopSystemTest, IopMemoryThroughTheFacade) {
    const uint32_t block = iop.allocate(100, 16);
    EXPECT_EQ(block, 0x10000u);
    // The addresses with 0x80000000 and 0xA0000000 added reach the same RAM as the plain one, so
    // text written through one is read back through the other.
    EXPECT_TRUE(iop.writeMemory(0x80000000 | block, "hello", 6));
    char back[6] = {};
    EXPECT_TRUE(iop.readMemory(0xA0000000 | block, back, 6));
    EXPECT_STREQ(back, "hello");
    EXPECT_FALSE(iop.readMemory(0x20000000 | block, back, 6)) << "not a mirror of IOP RAM";
    // RAM ends at 0x200000: its last byte is valid alone, a second byte crosses the end, and even
    // an empty range starting at the end is refused.
    EXPECT_FALSE(iop.isRangeValid(0x1FFFFF, 2));
    EXPECT_TRUE(iop.isRangeValid(0x1FFFFF, 1));
    EXPECT_FALSE(iop.isRangeValid(0x200000, 0));
    EXPECT_TRUE(iop.clearMemory(block, 6));
    EXPECT_TRUE(iop.freeMemory(static_cast<int32_t>(block)));
    // The block is already free, so a second release reports failure.
    EXPECT_FALSE(iop.freeMemory(static_cast<int32_t>(block)));
    EXPECT_EQ(iop.moduleIdAt(block), -1);
}

TEST(IopSystemCardImage, ResetNamesTheCardImageFromTheHost) {
    iop_test::RecordingHost host;
    // Must be set before the system is built: no reset is called here, yet the constructor alone
    // already asks the host for directory kind 4.
    host.cardFolder = (vxtest::scratchBase() / "cards" / "mc0").string();
    IopSystem iop(host);
    EXPECT_NE(std::find(host.directoryKinds.begin(), host.directoryKinds.end(), 4u),
              host.directoryKinds.end());
}

} // namespace
