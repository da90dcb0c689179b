// SIF RPC: binding, calls served by the IOP facade's libsd service, by
// scripted replies and by nobody, the argument-set choice, the completion
// semaphore, EE servers and the queue lists.

#include "sif_fixture.h"

#include "runtime/core/sdk_traces.h"
#include "runtime/syscalls/sif_loading.h"

#include <functional>
#include <vector>

namespace sif_test {
namespace {

constexpr uint32_t libSdSid = 0x80000701u;
// The tests read these client words by offset: +4 a number that rises with each bind, +8 the
// semaphore, +16 the function number, +20 and +24 the server's two buffers, and +36 the server
// record, 0 while no server is known. The two clients lie 64 bytes apart, so these words do not
// overlap.
constexpr uint32_t client = 0x300000;
constexpr uint32_t client2 = 0x300040;
constexpr uint32_t sendBuffer = 0x310000;
constexpr uint32_t receiveBuffer = 0x320000;

// Scripted IOP replies: which SIDs the IOP knows, what advice and reply it
// gives, and the requests it saw.
class ScriptedPort : public veskar2::SifIopPort {
public:
    // Exactly one SID is known. A bind asks this first, so a test must set knownSid before it
    // binds its client.
    bool hasServer(PS2Runtime&, uint32_t sid) override { return sid == knownSid; }
    // The return value steers the choice between the two argument sets: 1 takes the registers, 2
    // takes the stack, and other values leave it to the plausibility rules that
    // TheArgumentSetChoice goes through.
    int32_t adviseRpcCall(PS2Runtime&, const plexo::iop::IopRpcAdvice& a) override {
        advice.push_back(a);
        return answer;
    }
    plexo::iop::IopRpcReply callRpc(PS2Runtime&, uint8_t*, R5900Context*,
                                    plexo::iop::IopRpcRequest& request) override {
        // Requests are stored by value, so a test can still look at them after the call has ended.
        requests.push_back(request);
        return reply;
    }
    uint32_t knownSid = 0;
    int32_t answer = 0;
    plexo::iop::IopRpcReply reply;
    std::vector<plexo::iop::IopRpcAdvice> advice;
    std::vector<plexo::iop::IopRpcRequest> requests;
};

class SifRpcTest : public SifFixture {
protected:
    const veskar2::SdkCallTracesScope traces{true};
    void SetUp() override {
        SifFixture::SetUp();
        // The reset comes before SifInitRpc, so each test starts from a first initialisation,
        // without servers, queues or bound clients of the test before.
        veskar2::resetSifRpcForTest();
        veskar2::SifModuleRegistry::instance().resetForTest();
        // The start-up line is captured here, since it is printed before the test body runs;
        // InitialisesOnce checks the stored text.
        testing::internal::CaptureStdout();
        call(ps2_syscalls::SifInitRpc, {});
        init = testing::internal::GetCapturedStdout();
    }
    // Clears t0-t3 and the nine words from sp+0 to sp+32. Both argument sets are read on a call,
    // so a value left by an earlier call could change which one is chosen.
    void clearCallRegisters() {
        for (int r = PS2_T0; r < int(PS2_T0) + 4; ++r)
            ctx.gpr[r] = Ps2Reg128{};
        for (uint32_t o = 0; o <= 32; o += 4)
            stackWord(o, 0);
    }
    // A call with the register argument set (t0-t3, sp+0).
    int64_t callRegisters(uint32_t cl, uint32_t function, uint32_t mode, uint32_t send,
                          uint32_t sendSize, uint32_t recv, uint32_t recvSize, uint32_t end,
                          uint32_t endParam) {
        // Has to come before the arguments are written, as it wipes the same registers and sp+0.
        // It leaves zeros in the stack set, so plausible register values win.
        clearCallRegisters();
        ctx.gpr[PS2_T0].u64[0] = sendSize;
        ctx.gpr[PS2_T0 + 1].u64[0] = recv;
        ctx.gpr[PS2_T0 + 2].u64[0] = recvSize;
        ctx.gpr[PS2_T0 + 3].u64[0] = end;
        stackWord(0, endParam);
        return call(ps2_syscalls::SifCallRpc, {cl, function, mode, send});
    }
    std::string init;
};

TEST_F(SifRpcTest, InitialisesOnce) {
    EXPECT_EQ(init, "[SifInitRpc] Initialized\n");
    testing::internal::CaptureStdout();
    // SetUp has already initialised the RPC layer, so this second call, through the other entry
    // point, returns 0 and stays silent.
    EXPECT_EQ(call(ps2_stubs::sceSifInitRpc, {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Without the SDK call traces the first call initialises silently.
    veskar2::resetSifRpcForTest();
    const veskar2::SdkCallTracesScope off(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(ps2_syscalls::SifInitRpc, {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SifRpcTest, BindBeforeAndAfterLoadingLibsdThenCall) {
    // A bind returns 0 even when nobody serves the SID. The guest has to look at word +36 to see
    // whether it got a server, and may bind again later, as this test does after the load.
    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client, libSdSid, 0}), 0);
    EXPECT_EQ(word(client + 36), 0u) << "the IOP does not know the SID yet";
    EXPECT_EQ(word(client + 8), 0xFFFFFFFFu);

    putString(0x200000, "cdrom0:\\MODULES\\LIBSD.IRX;1");
    testing::internal::CaptureStdout();
    const int64_t id = call(ps2_syscalls::SifLoadModule, {0x200000, 0, 0});
    const std::string lines = testing::internal::GetCapturedStdout();
    // 0x40000000 is the 1073741824 of the line below, which prints the id in decimal.
    EXPECT_EQ(id, 0x40000000);
    EXPECT_EQ(lines, "[SIF module] load-emulated id=1073741824 ref=1 "
                     "path=\"cdrom0:\\MODULES\\LIBSD.IRX;1\"\n");

    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client, libSdSid, 0}), 0);
    // The server record of an IOP service lies in guest memory, in the 64 KiB from 0x1F10000 up to
    // 0x1F20000, and begins with its SID.
    const uint32_t proxy = word(client + 36);
    EXPECT_GE(proxy, 0x1F10000u);
    EXPECT_LT(proxy, 0x1F20000u);
    EXPECT_EQ(word(proxy), libSdSid);
    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client2, libSdSid, 0}), 0);
    EXPECT_EQ(word(client2 + 36), proxy) << "a second client gets the same proxy record";
    // The number at +4 comes from one counter for all clients: client2 was bound directly after
    // the second bind of client and so gets the next value.
    EXPECT_EQ(word(client2 + 4), word(client + 4) + 1);

    const uint8_t send[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    put(sendBuffer, send, sizeof send);
    // The count is compared with its value before the call, so requests made earlier do not
    // matter. Function 0x12 is no play request, so the sound bank records it and starts no sound.
    const uint64_t before = runtime->soundBank().libSdRequests();
    EXPECT_EQ(callRegisters(client, 0x12, 0, sendBuffer, 8, receiveBuffer, 16, 0, 0), 0);
    EXPECT_EQ(runtime->soundBank().libSdRequests(), before + 1);
    // The bank returns its record by value, and the const reference keeps that copy alive. The
    // send field is a pointer to the sent bytes, not a copy of them, so they are compared while
    // the buffer still holds them.
    const veskar2::LibSdRequest& request = runtime->soundBank().lastLibSdRequest();
    EXPECT_EQ(request.sid, libSdSid);
    EXPECT_EQ(request.function, 0x12u);
    ASSERT_EQ(request.sendSize, 8u);
    EXPECT_EQ(std::memcmp(request.send, send, 8), 0);
    // A call leaves traces in both records: the function number at +16 of the client and +36 of
    // the server, and the send size at +12 of the server.
    EXPECT_EQ(word(client + 16), 0x12u);
    EXPECT_EQ(word(proxy + 36), 0x12u);
    EXPECT_EQ(word(proxy + 12), 8u);
    EXPECT_EQ(call(ps2_syscalls::SifCheckStatRpc, {client}), 0) << "the call has completed";
}

TEST_F(SifRpcTest, UnservedCallsEchoOrZeroAndReportOncePerCombination) {
    const uint8_t send[24] = {0xDE, 0xAD, 0xBE, 0xEF, 1,  2,  3,  4,  5,  6,  7,  8,
                              9,    10,   11,   12,   13, 14, 15, 16, 17, 18, 19, 20};
    put(sendBuffer, send, sizeof send);
    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x1234, 0}), 0);
    // The receive buffer is filled with 0x77 so that untouched bytes can be told from echoed and
    // zeroed ones.
    std::vector<uint8_t> junk(32, 0x77);
    put(receiveBuffer, junk.data(), junk.size());
    testing::internal::CaptureStderr();
    // The report quotes pc and ra, so both get fixed values for the exact comparison below.
    ctx.pc = 0x100200;
    ctx.gpr[PS2_RA].u64[0] = 0x100300;
    EXPECT_EQ(callRegisters(client, 5, 0, sendBuffer, 24, receiveBuffer, 8, 0, 0), 0);
    EXPECT_EQ(callRegisters(client, 5, 0, sendBuffer, 24, receiveBuffer, 8, 0, 0), 0);
    const std::string first = testing::internal::GetCapturedStderr();
    // 24 bytes are sent and 8 fit the receive buffer, so 8 are echoed and byte 8 keeps its 0x77.
    // The report shows the first 16 sent bytes, and the identical second call adds no line.
    EXPECT_EQ(std::memcmp(host(receiveBuffer), send, 8), 0) << "min(receive, send) bytes";
    EXPECT_EQ(*host(receiveBuffer + 8), 0x77);
    EXPECT_EQ(first, "[IOP/RPC trace:unhandled] sid=0x1234 rpc=0x5 pc=0x100200 ra=0x100300 "
                     "send=0x310000/24 recv=0x320000/8 sendBytes=[DE AD BE EF 01 02 03 04 05 06 "
                     "07 08 09 0A 0B 0C] loadedModules=[]\n");

    // The same buffer, or no send data: the receive buffer is zeroed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(callRegisters(client, 6, 0, receiveBuffer, 4, receiveBuffer, 16, 0, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(host(receiveBuffer), host(receiveBuffer) + 16),
              std::vector<uint8_t>(16, 0));
    put(receiveBuffer, junk.data(), junk.size());
    // SID and function are the same as in the call before, but the send buffer and size differ.
    // That counts as another combination, hence two lines in all.
    EXPECT_EQ(callRegisters(client, 6, 0, 0, 0, receiveBuffer, 16, 0, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(host(receiveBuffer), host(receiveBuffer) + 16),
              std::vector<uint8_t>(16, 0));
    const std::string second = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : second)
        lines += c == '\n';
    EXPECT_EQ(lines, 2u) << second;
    // An address that no bind has seen counts as not busy, so a guest polling it would not wait
    // forever.
    EXPECT_EQ(call(ps2_syscalls::SifCheckStatRpc, {0x3FFF00}), 0) << "never bound";
}

TEST_F(SifRpcTest, TheArgumentSetChoice) {
    ScriptedPort port;
    port.knownSid = 0x99;
    veskar2::setSifIopPort(&port);
    ASSERT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x99, 0}), 0);
    // regSend and regEnd go to t0 and t3, stackSend and stackEnd to sp+16 and sp+28. The answer is
    // the port's advice, 0 meaning none.
    struct Case {
        uint32_t regSend, regEnd;
        uint32_t stackSend, stackEnd;
        int32_t answer;
        bool stackChosen;
    };
    // 0x2000001 is one more than 32 MiB (0x2000000) and so no plausible send size. The stack set
    // wins without advice when the register size is implausible and its own is not; if the
    // registers also hold a plausible end function, the stack needs one too. That is why 0x100100
    // switches to the stack and 0x5000 does not. Advice 1 or 2 goes before these rules.
    const Case cases[] = {
        {8, 0, 16, 0, 0, false},                // both plausible: registers
        {0x2000001, 0, 16, 0, 0, true},         // registers implausible
        {0x2000001, 0, 0x2000001, 0, 0, false}, // neither: registers
        {0x2000001, 0x100000, 16, 0, 0, false}, // a plausible register end wins
        {0x2000001, 0x100000, 16, 0x100100, 0, true},
        {0x2000001, 0x100000, 16, 0x5000, 0, false}, // stack end below 0x10000
        {8, 0, 16, 0, 2, true},                      // advice 2: stack
        {0x2000001, 0, 16, 0, 1, false},             // advice 1: registers
        {0x2000001, 0, 16, 0, 7, false},             // other advice: registers
    };
    for (const Case& c : cases) {
        port.answer = c.answer;
        clearCallRegisters();
        ctx.gpr[PS2_T0].u64[0] = c.regSend;
        ctx.gpr[PS2_T0 + 3].u64[0] = c.regEnd;
        stackWord(16, c.stackSend);
        stackWord(28, c.stackEnd);
        ASSERT_EQ(call(ps2_syscalls::SifCallRpc, {client, 1, 0, 0}), 0);
        ASSERT_FALSE(port.requests.empty());
        // The request carries a single send size, taken from the chosen set, so it shows the
        // choice where the two sizes differ.
        EXPECT_EQ(port.requests.back().sendSize, c.stackChosen ? c.stackSend : c.regSend)
            << c.regSend << " " << c.regEnd << " " << c.stackEnd << " " << c.answer;
        // The port is asked on each call and sees both sets unfiltered, including the implausible
        // sizes.
        EXPECT_EQ(port.advice.back().sid, 0x99u);
        EXPECT_EQ(port.advice.back().registers.sendSize, c.regSend);
        EXPECT_EQ(port.advice.back().stack.sendSize, c.stackSend);
    }
}

TEST_F(SifRpcTest, CompletionSemaphoreByReply) {
    ScriptedPort port;
    port.knownSid = 0x99;
    veskar2::setSifIopPort(&port);
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime.get());
    ASSERT_NE(scheduler, nullptr);
    // The game thread is attached by its first kernel call, before it makes
    // semaphores.
    scheduler->bindCallerContext(ctx, rdram);
    ASSERT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x99, 0}), 0);

    struct Case {
        const char* what;
        plexo::iop::IopRpcReply reply;
        uint32_t mode;
        uint32_t endFunction;
        int32_t signals;
    };
    // Two separate flags can signal the semaphore: signalIfNoWait counts in mode 1, signal in both
    // modes. With both set, mode 1 gives 2 signals and mode 0 gives 1.
    plexo::iop::IopRpcReply module{};
    module.handled = 1;
    module.signalIfNoWait = 1;
    module.signal = 1;
    module.status = 1;
    // The data address equals the receive address, so no reply data is copied in these cases and
    // the semaphore is the sole subject.
    module.dataAddress = receiveBuffer;
    plexo::iop::IopRpcReply host{};
    host.handled = 1;
    host.dataAddress = receiveBuffer;
    plexo::iop::IopRpcReply skip = host;
    skip.skipEndFunction = 1;
    const Case cases[] = {
        {"module-served no-wait", module, 1, 0, 2},
        {"module-served blocking", module, 0, 0, 1},
        {"host-served", host, 1, 0, 0},
        // An end function without code falls back to the semaphore, also
        // 0x10000 lower; the skip word leaves it alone.
        {"end function without code", host, 0, 0x140000, 1},
        {"skip word", skip, 0, 0x140000, 0},
    };
    for (const Case& c : cases) {
        // A new semaphore with count 0 for each case, so its count after the call is the number of
        // signals.
        const int32_t sema = scheduler->createSema(0, 100, 0, 0);
        ASSERT_GT(sema, 0);
        // The bind leaves -1 in this word, so the semaphore id has to be written after it. The
        // client stays bound through the loop and the word alone changes.
        setWord(client + 8, static_cast<uint32_t>(sema));
        port.reply = c.reply;
        ASSERT_EQ(callRegisters(client, 1, c.mode, 0, 0, receiveBuffer, 4, c.endFunction, 0), 0)
            << c.what;
        ASSERT_NE(scheduler->findSema(sema), nullptr);
        EXPECT_EQ(scheduler->findSema(sema)->count, c.signals) << c.what;
    }
    // The end parameter stands in for a client word of 0 or -1.
    const int32_t sema = scheduler->createSema(0, 100, 0, 0);
    port.reply = host;
    // Both calls name an end function without code and pass the semaphore as its parameter. Each
    // signals once, which brings the count to 2.
    for (uint32_t word8 : {0u, 0xFFFFFFFFu}) {
        setWord(client + 8, word8);
        ASSERT_EQ(callRegisters(client, 1, 0, 0, 0, receiveBuffer, 4, 0x140000,
                                static_cast<uint32_t>(sema)),
                  0);
    }
    EXPECT_EQ(scheduler->findSema(sema)->count, 2);
}

TEST_F(SifRpcTest, ServedCallCopiesFromTheReplyDataAddress) {
    ScriptedPort port;
    port.knownSid = 0x99;
    veskar2::setSifIopPort(&port);
    ASSERT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x99, 0}), 0);
    // The array has 12 bytes with its terminator, and all 12 are asked for, so the string
    // comparison below also checks the last byte.
    const char data[] = "reply data!";
    put(0x330000, data, sizeof data);
    port.reply.handled = 1;
    port.reply.dataAddress = 0x330000;
    ASSERT_EQ(callRegisters(client, 1, 0, 0, 0, receiveBuffer, sizeof data, 0, 0), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(host(receiveBuffer)), data);
    // A data address equal to the receive address copies nothing.
    setWord(receiveBuffer, 0x41414141);
    port.reply.dataAddress = receiveBuffer;
    ASSERT_EQ(callRegisters(client, 1, 0, 0, 0, receiveBuffer, sizeof data, 0, 0), 0);
    EXPECT_EQ(word(receiveBuffer), 0x41414141u);
}

// The client is bound before any EE server exists, so registration has to find and update clients
// that are already waiting. The rest follows the links: queue +8 is the first server, server +56
// the next one, and server +64 leads back to the queue.
TEST_F(SifRpcTest, EeServersRebindTheirClients) {
    constexpr uint32_t server = 0x340000, server2 = 0x340100, queue = 0x350000;
    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x77, 0}), 0);
    EXPECT_EQ(word(client + 36), 0u);
    EXPECT_EQ(call(ps2_syscalls::SifSetRpcQueue, {queue, 3}), 0);
    EXPECT_EQ(veskar2::sifRpcQueueHead(), queue);
    // SifRegisterRpc takes its remaining arguments from the stack here: sp+20 ends up in word +24
    // of the client, and sp+24 names the queue.
    stackWord(16, 0x101000);
    stackWord(20, 0x360000);
    stackWord(24, queue);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(ps2_syscalls::SifRegisterRpc, {server, 0x77, 0x100800, 0x370000}), 0);
    // The expected text has no line break at its end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SifRegisterRpc] sid=0x77 sd=0x340000");
    EXPECT_EQ(word(client + 36), server);
    EXPECT_EQ(word(client + 20), 0x370000u);
    EXPECT_EQ(word(client + 24), 0x360000u);
    EXPECT_EQ(word(queue + 8), server);
    EXPECT_EQ(word(server + 64), queue);

    testing::internal::CaptureStdout();
    // The stack words are still those of the first registration, so server2 joins the same queue.
    EXPECT_EQ(call(ps2_stubs::sceSifRegisterRpc, {server2, 0x77, 0x100900, 0x380000}), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(word(client + 36), server2) << "registering again rebinds the clients";
    EXPECT_EQ(word(client + 20), 0x380000u);
    EXPECT_EQ(word(server + 56), server2) << "the second server is linked after the first";
    // Two servers now share SID 0x77 and the newer one answers for it, also for a client bound
    // from now on.
    EXPECT_EQ(veskar2::sifRpcServerFor(0x77), server2);
    EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {client2, 0x77, 0}), 0);
    EXPECT_EQ(word(client2 + 36), server2);

    // Removing a server returns its address and closes the chain: first the link at server +56
    // goes back to 0, then the head at queue +8. A server that is no longer in the queue gives 0.
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpc, {server2, queue}), server2);
    EXPECT_EQ(word(server + 56), 0u);
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpc, {server, queue}), server);
    EXPECT_EQ(word(queue + 8), 0u);
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpc, {server, queue}), 0);
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpcQueue, {queue}), queue);
    EXPECT_EQ(veskar2::sifRpcQueueHead(), 0u);
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpcQueue, {0}), 0);
    EXPECT_EQ(call(ps2_syscalls::sceRpcGetPacket, {0x1234}), 0x1234);
}

// The queue and server lists live in guest memory, where a game can damage them. A walk that waits
// for a 0 link would never end on these rings, so each call below has to give up by itself.
TEST_F(SifRpcTest, CyclicChainsStop) {
    constexpr uint32_t q1 = 0x350000, q2 = 0x350100, q3 = 0x350200, q4 = 0x350300;
    ASSERT_EQ(call(ps2_syscalls::SifSetRpcQueue, {q1, 1}), 0);
    ASSERT_EQ(call(ps2_syscalls::SifSetRpcQueue, {q2, 1}), 0);
    EXPECT_EQ(word(q1 + 20), q2);
    setWord(q2 + 20, q1); // damaged: q1 -> q2 -> q1
    EXPECT_EQ(call(ps2_syscalls::SifSetRpcQueue, {q3, 1}), 0);
    // q4 was never added, so the search must go round the whole ring before it can answer 0.
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpcQueue, {q4}), 0);

    constexpr uint32_t s1 = 0x340000, s2 = 0x340100, s3 = 0x340200;
    // The same ring is built among the servers of q3: s1 leads to s2 and s2 back to s1, while s3
    // belongs to neither.
    setWord(q3 + 8, s1);
    setWord(s1 + 56, s2);
    setWord(s2 + 56, s1);
    EXPECT_EQ(call(ps2_syscalls::SifRemoveRpc, {s3, q3}), 0);
    stackWord(24, q3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(ps2_syscalls::SifRegisterRpc, {s3, 0x55, 0, 0}), 0);
    testing::internal::GetCapturedStdout();
    // The ring has no end at which s3 could be appended, and the registration leaves both links as
    // they were.
    EXPECT_EQ(word(s1 + 56), s2);
    EXPECT_EQ(word(s2 + 56), s1);
}

} // namespace
} // namespace sif_test

namespace sif_test {
namespace {

// A guest thread, made of host functions at guest addresses, that calls
// SifCallRpc the way a translated routine bound to it does, with a scripted reply naming a
// guest function to run on the EE.
constexpr uint32_t callerPc = 0x140000;
constexpr uint32_t replyPc = 0x140100;
constexpr uint32_t donePc = 0x140200;

// What the guest functions saw, for the test to check after the scheduler has stopped. The -1 in
// v0AfterCall differs from the 0 that a completed call returns.
struct NestedRun {
    uint32_t replyArguments[4] = {0, 0, 0, 0};
    uint32_t replySp = 0;
    bool busyInside = false;
    bool resumed = false;
    int64_t v0AfterCall = -1;
    uint32_t received = 0;
};
// Global because the handlers are plain function pointers and have no way to reach the test
// object.
NestedRun nested;

void rpcCaller(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // A 32-bit value sits sign-extended in a 64-bit register, so 0x80000000 would become
    // 0xFFFFFFFF80000000.
    const auto set = [ctx](int reg, uint32_t value) {
        ctx->gpr[reg].u64[0] =
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    };
    set(PS2_A0, client);
    set(PS2_A1, 3);
    set(PS2_A2, 0);
    set(PS2_A3, 0);
    set(PS2_T0, 0);
    set(PS2_T0 + 1, receiveBuffer);
    set(PS2_T0 + 2, 4);
    set(PS2_T0 + 3, 0);
    set(PS2_RA, donePc);
    // As the translated routine bound to the handler does: from the call on
    // the thread's place is the return address.
    ctx->pc = donePc;
    // Control does not come back here: the call leaves for the reply's guest function, and the
    // thread then goes on at its pc, which is donePc. Code placed after this call would not run.
    ps2_syscalls::SifCallRpc(rdram, ctx, runtime);
    ADD_FAILURE() << "the call should have left through the nested guest function";
}

// Runs as the nested guest function. It saves the arguments and its stack pointer, then returns as
// guest code does, by setting pc to ra.
void replyFunction(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    for (int i = 0; i < 4; ++i)
        nested.replyArguments[i] = ctx->gpr[PS2_A0 + i].u32[0];
    nested.replySp = ctx->gpr[PS2_SP].u32[0];
    ctx->gpr[PS2_V0].u64[0] = 0; // no data address: the default one is used
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

void callerResumes(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    nested.resumed = true;
    nested.v0AfterCall = ctx->gpr[PS2_V0].s64[0];
    std::memcpy(&nested.received, veskar2::ps2AddrToHostPtr(rdram, receiveBuffer), 4);
    // Without this stop request the scheduler would have no reason to return to the test.
    runtime->requestStop();
    ctx->pc = 0;
}

// Null means that there is no code at an address; the three known ones make up the whole guest
// program.
HostHandler lookupNested(uint32_t pc, uint8_t*, void*) {
    if (pc == callerPc)
        return rpcCaller;
    if (pc == replyPc)
        return replyFunction;
    if (pc == donePc)
        return callerResumes;
    return nullptr;
}

// The path is rpcCaller, SifCallRpc, replyFunction, then callerResumes. As replyFunction returns 0
// in v0, the 4 reply bytes come from defaultDataAddress, and they have to be in the receive buffer
// before the caller resumes.
TEST_F(SifRpcTest, ReplyGuestFunctionRunsNestedWithTheDefaultDataAddress) {
    ScriptedPort port;
    port.knownSid = 0x99;
    port.reply.handled = 1;
    port.reply.guestFunction = replyPc;
    port.reply.guestArguments[0] = 0xA0;
    port.reply.guestArguments[1] = 0xA1;
    port.reply.guestArguments[2] = 0xA2;
    port.reply.guestArguments[3] = 0xA3;
    port.reply.defaultDataAddress = 0x330000;
    veskar2::setSifIopPort(&port);
    veskar2::setFallbackLookup(lookupNested, nullptr);
    ASSERT_EQ(call(ps2_syscalls::SifBindRpc, {client, 0x99, 0}), 0);
    setWord(0x330000, 0x5EED5EED);
    // The receive word starts at 0, so finding 0x5EED5EED there later proves the copy.
    setWord(receiveBuffer, 0);

    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime.get());
    ASSERT_NE(scheduler, nullptr);
    // The entry address has to be in the context before it is bound, since the thread starts from
    // there.
    ctx.pc = callerPc;
    scheduler->bindCallerContext(ctx, rdram);
    scheduler->run();
    // Taken away again once the thread has run, as CompletionSemaphoreByReply counts on 0x140000,
    // the callerPc of this test, having no code.
    veskar2::setFallbackLookup(nullptr, nullptr);

    EXPECT_EQ(nested.replyArguments[0], 0xA0u);
    EXPECT_EQ(nested.replyArguments[3], 0xA3u);
    EXPECT_NE(nested.replySp, 0u) << "a fresh invocation stack";
    EXPECT_TRUE(nested.resumed) << "the caller goes on at its return address";
    EXPECT_EQ(nested.v0AfterCall, 0);
    EXPECT_EQ(nested.received, 0x5EED5EEDu) << "the default data address is the data source";
    EXPECT_EQ(call(ps2_syscalls::SifCheckStatRpc, {client}), 0);
}

} // namespace
} // namespace sif_test
