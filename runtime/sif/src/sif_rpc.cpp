// SIF RPC on the EE side: binding clients to servers, calls handed to the
// IOP system or to the game's own EE servers, and the server queues.

#include "internal.h"
#include "runtime/sif/sif.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
#include "runtime/syscalls/sif_loading.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace veskar2 {
namespace {

// Words of a client record as used here: 4 call id, 8 semaphore, 12 mode, 16 function number, 20
// and 24 the server's two buffers, 28 end function, 32 end parameter, 36 server address.
constexpr uint32_t clientBytes = 40;
// Words of a server record: 0 sid, 4 function, 8 buffer, 12 send size, 16 and 20 the second
// function and buffer, 28 client, 36 function number, 40 and 44 receive address and size, 56 next
// server, 64 queue.
constexpr uint32_t serverBytes = 68;
// Words of a queue record: 0 the value from A1 of SifSetRpcQueue, 8 first server, 20 next queue.
constexpr uint32_t queueBytes = 24;
// The lists live in guest memory and may be damaged or circular, so walks stop after this many
// steps. Without the bound a loop would hang the host while it holds stateLock.
constexpr uint32_t walkLimit = 1024;
constexpr uint32_t sizeLimit = 0x2000000;
constexpr uint32_t proxyRingKind = 2;

// The host's record of a client, keyed by the guest address of its client record. busy goes up in
// callRpc and down in closeRpcCall; a sid of 0 means no server is looked up for it.
struct SifClientEntry {
    bool busy = false;
    uint32_t function = 0;
    uint32_t sid = 0;
};

// Guarded by stateLock. servers maps a sid to the guest address of its server record, and
// queueHead starts the queue list, which goes on through word 20 of the queue records. The server
// lists themselves are kept in guest memory alone.
struct SifRpcState {
    std::unordered_map<uint32_t, uint32_t> servers;
    std::unordered_map<uint32_t, SifClientEntry> clients;
    uint32_t callId = 1;
    uint32_t queueHead = 0;
    bool initialised = false;
};

// Held by callRpc, port call included; being recursive, it lets the same host thread enter callRpc
// again. It is taken before stateLock, which is not recursive and so must be released before
// calling a function that takes it, such as closeRpcCall.
std::recursive_mutex callLock;
std::mutex stateLock;
SifRpcState& rpcState() {
    static SifRpcState state;
    return state;
}

std::mutex unhandledLock;
std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>& unhandledSeen() {
    static std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> seen;
    return seen;
}

uint32_t wordAt(const uint8_t* record, uint32_t offset) {
    return loadLe32(record + offset);
}
void setWord(uint8_t* record, uint32_t offset, uint32_t value) {
    storeLe32(record + offset, value);
}

// Dropping the top three bits folds the address segments together: 0x80123456 becomes 0x123456 and
// passes, while 0x8000 is too low. Zero passes because it stands for an argument that was not
// given.
bool plausibleAddress(uint32_t address) {
    if (address == 0)
        return true;
    const uint32_t low = address & 0x1FFFFFFF;
    return low >= 0x10000 && low <= 0x1FFFFFF;
}

plexo::iop::IopRpcArgumentSet argumentSet(uint32_t sendSize, uint32_t receiveAddress,
                                          uint32_t receiveSize, uint32_t endFunction,
                                          uint32_t endParameter) {
    plexo::iop::IopRpcArgumentSet set{sendSize,    receiveAddress, receiveSize,
                                      endFunction, endParameter,   0};
    // The end parameter is left out of the test because it is a free value for the end function,
    // not an address or a size.
    set.plausible = sendSize <= sizeLimit && receiveSize <= sizeLimit &&
                    plausibleAddress(receiveAddress) && plausibleAddress(endFunction);
    return set;
}

// Refuses 0 and -1, the two values callRpc reads as no semaphore, along with whatever else falls
// outside 1 to 0xFFFF.
bool semaphoreInRange(int32_t id) {
    return id >= 1 && id <= 0xFFFF;
}

void signalCompletion(PS2Runtime* runtime, int32_t id) {
    if (!semaphoreInRange(id))
        return;
    if (EeScheduler* scheduler = eeScheduler(runtime))
        scheduler->signalSema(id, false);
}

// What the second half of a call needs, held by value. The continuations capture a copy, because
// they run after callRpc's locals are gone.
struct RpcCompletion {
    plexo::iop::IopRpcReply reply;
    uint32_t function = 0;
    uint32_t mode = 0;
    uint32_t sid = 0;
    uint32_t client = 0;
    uint32_t server = 0;
    uint32_t sendAddress = 0;
    uint32_t sendSize = 0;
    uint32_t receiveAddress = 0;
    uint32_t receiveSize = 0;
    uint32_t endFunction = 0;
    uint32_t endParameter = 0;
    int32_t semaphore = 0;
    uint32_t defaultData = 0;
    uint32_t callerPc = 0; // of the call, for the unhandled-call line
    uint32_t callerRa = 0;
    PS2Runtime* runtime = nullptr;
    uint8_t* rdram = nullptr;
};

void setGprSigned(R5900Context& ctx, int reg, uint32_t value) {
    // Sign-extends to 64 bits, the form in which the CPU keeps 32-bit values: 0x80001000 becomes
    // 0xFFFFFFFF80001000.
    ctx.gpr[reg].u64[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

std::string sendBytesText(uint8_t* rdram, uint32_t address, uint32_t size) {
    std::string text;
    // Shows at most 16 bytes and stops early at an unmapped one. Bytes 0x01 and 0xAB come out as
    // "01 AB".
    const uint32_t n = std::min<uint32_t>(size, 16);
    char piece[4];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = ps2AddrToHostPtr(rdram, address + i);
        if (p == nullptr)
            break;
        std::snprintf(piece, sizeof piece, "%02X", *p);
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    return text;
}

void reportUnhandledRpc(const RpcCompletion& c) {
    {
        std::lock_guard<std::mutex> lock(unhandledLock);
        auto& seen = unhandledSeen();
        // One line per combination of sid, function and sizes, up to 128 combinations. Addresses
        // and the caller's pc are not in the key, so the same call from another place stays quiet.
        const auto key = std::make_tuple(c.sid, c.function, c.sendSize, c.receiveSize);
        if (seen.count(key) != 0 || seen.size() >= 128)
            return;
        seen.insert(key);
    }
    std::string modules;
    unsigned listed = 0;
    for (const SifModuleRecord& module : SifModuleRegistry::instance().loadedModules()) {
        if (listed == 6)
            break;
        if (listed++ > 0)
            modules += "; ";
        // Lists the first six modules, by key where there is one and otherwise by path.
        modules += module.key.empty() ? module.path : module.key;
    }
    log::print(log::blocks::iopRpcUnhandled,
               "sid=0x%x rpc=0x%x pc=0x%x ra=0x%x send=0x%x/%u "
               "recv=0x%x/%u sendBytes=[%s] loadedModules=[%s]\n",
               c.sid, c.function, c.callerPc, c.callerRa, c.sendAddress, c.sendSize,
               c.receiveAddress, c.receiveSize,
               sendBytesText(c.rdram, c.sendAddress, c.sendSize).c_str(), modules.c_str());
}

// Last step of a call, reached either directly or once a nested end function has finished. Until
// it runs, SifCheckStatRpc reports the client as busy.
void closeRpcCall(const RpcCompletion& c, bool handled) {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // find rather than operator[], so that closing a call whose entry was cleared meanwhile
        // does not create a new one. The lock is dropped before the report.
        const auto it = rpcState().clients.find(c.client);
        if (it != rpcState().clients.end())
            it->second.busy = false;
    }
    if (!handled)
        reportUnhandledRpc(c);
}

// A nested guest call of kind 3 on the calling thread; does not return.
[[noreturn]] void runNested(EeScheduler& scheduler, R5900Context& caller, uint32_t function,
                            const uint32_t (&arguments)[4], unsigned argumentCount,
                            EeInvocationContinuation continuation) {
    GuestInvocation invocation;
    invocation.kind = eeInvocationKind::rpcCallback;
    invocation.key = function;
    // The nested function starts from a copy of the caller's registers; then pc, the first
    // argumentCount argument registers, the stack pointer and the return address are replaced. The
    // remaining registers keep the caller's values.
    invocation.context = caller;
    invocation.context.pc = function;
    for (unsigned i = 0; i < argumentCount; ++i)
        setGprSigned(invocation.context, PS2_A0 + static_cast<int>(i), arguments[i]);
    // A stack of its own keeps the nested function from writing over the frames of the suspended
    // caller.
    invocation.context.gpr[PS2_SP].u64[0] = scheduler.allocateInvocationStack();
    // The copied context still holds the caller's return address. Clearing it keeps the nested
    // function from returning into the caller's guest code.
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    invocation.continuation = std::move(continuation);
    scheduler.transferToInvocation(std::move(invocation));
}

// Second half of a call: delivers the reply data, then runs the end function if there is one.
// final holds the registers of the guest function that served the call, or is null when none ran
// and the port's reply alone decides.
void finishRpcCall(const RpcCompletion& c, const R5900Context* final, R5900Context& caller) {
    const bool ranFunction = final != nullptr;
    const bool handled = ranFunction || c.reply.handled != 0;
    uint32_t source = c.reply.dataAddress;
    if (ranFunction) {
        // A guest server function returns the address of its reply data in V0; if it returns 0,
        // the default chosen in callRpc is used.
        source = final->gpr[PS2_V0].u32[0];
        if (source == 0)
            source = c.defaultData;
    }
    if (c.receiveAddress != 0 && c.receiveSize != 0) {
        if (!handled) {
            // An unhandled call gets its own send data back, cut to the smaller size: sending 8
            // bytes with room for 64 copies 8. With no separate send buffer, the receive buffer is
            // zeroed instead.
            if (c.sendAddress != 0 && c.sendSize != 0 && c.sendAddress != c.receiveAddress)
                copyGuestBytes(c.rdram, c.receiveAddress, c.sendAddress,
                               std::min(c.receiveSize, c.sendSize));
            else
                zeroGuestBytes(c.rdram, c.receiveAddress, c.receiveSize);
        } else if (source != 0 && source != c.receiveAddress) {
            // Skipped when the source is the receive buffer itself, since the data is already in
            // place. A handled call with no source leaves the receive buffer as it is.
            copyGuestBytes(c.rdram, c.receiveAddress, source, c.receiveSize);
        }
    }
    // Set here, before the end function starts, because runNested does not return and the V0 write
    // in SifCallRpc is then not reached.
    setGprS32(caller, PS2_V0, 0);
    if (c.endFunction != 0 && c.reply.skipEndFunction != 1) {
        uint32_t end = c.endFunction;
        PS2Runtime* runtime = c.runtime;
        // If the end function is not known, the address 0x10000 lower is tried: 0x130000 falls
        // back to 0x120000 when that one is known. The test against 0xFFFF keeps the subtraction
        // from wrapping below zero.
        if (!runtime->hasFunction(end) && end > 0xFFFF && runtime->hasFunction(end - 0x10000))
            end -= 0x10000;
        EeScheduler* scheduler = eeScheduler(runtime);
        if (runtime->hasFunction(end) && scheduler != nullptr) {
            const uint32_t arguments[4] = {c.endParameter, 0, 0, 0};
            // Leaves this function for good; closing the call is left to the continuation, so the
            // client stays busy until the end function is done. The capture is by value for that
            // reason.
            runNested(
                *scheduler, caller, end, arguments, 1,
                [c, handled](const R5900Context&, R5900Context&) { closeRpcCall(c, handled); });
        }
        // Reached when an end function was asked for but cannot be run, so that a thread waiting
        // on the semaphore is still woken.
        signalCompletion(runtime, c.semaphore);
    }
    closeRpcCall(c, handled);
}

struct CallArguments {
    uint32_t client, function, mode, sendAddress;
    plexo::iop::IopRpcArgumentSet chosen;
};

// First half of a call. It picks the argument layout, fills the guest's client and server records,
// and offers the request to the port. Then it runs the guest function named by the port, or the
// server's own, as a nested call; finishRpcCall completes the work from the continuation, or at
// once if no function can run. It returns -1 if the client record does not map or there is no
// runtime.
int32_t callRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::unique_lock<std::recursive_mutex> call(callLock);
    CallArguments a{};
    a.client = argWord(ctx, PS2_A0);
    a.function = argWord(ctx, PS2_A1);
    a.mode = argWord(ctx, PS2_A2);
    a.sendAddress = argWord(ctx, PS2_A3);
    const uint32_t sp = argWord(ctx, PS2_SP);
    uint32_t spWord = 0;
    readGuestWord(rdram, sp, spWord);
    uint32_t stack[5] = {0, 0, 0, 0, 0};
    // The last five arguments can arrive in two ways: four in registers from T0 with the fifth at
    // sp, or all five on the stack from sp+16 to sp+32. Both are read, and the choice is made
    // below.
    for (uint32_t i = 0; i < 5; ++i)
        readGuestWord(rdram, sp + 16 + 4 * i, stack[i]);
    const auto registers = argumentSet(argWord(ctx, PS2_T0), argWord(ctx, PS2_T0 + 1),
                                       argWord(ctx, PS2_T0 + 2), argWord(ctx, PS2_T0 + 3), spWord);
    const auto stackSet = argumentSet(stack[0], stack[1], stack[2], stack[3], stack[4]);
    uint32_t sid = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        const auto it = rpcState().clients.find(a.client);
        if (it != rpcState().clients.end())
            sid = it->second.sid;
    }
    plexo::iop::IopRpcAdvice advice{sid, a.function, registers, stackSet};
    // An answer of 2 takes the stack set, 0 leaves the choice to the test below, and other values
    // take the registers.
    const int32_t answer = runtime ? sifIopPort().adviseRpcCall(*runtime, advice) : 0;
    bool useStack = answer == 2;
    if (answer == 0) {
        // A usable end function in the registers, with none on the stack, outweighs a bad size.
        // With a register send size of 0x80000000, the stack set is taken if the register end
        // function is 0, but not if it is 0x120000 and the stack has none.
        const bool registerEndWins =
            registers.endFunction != 0 && plausibleAddress(registers.endFunction) &&
            (stackSet.endFunction == 0 || !plausibleAddress(stackSet.endFunction));
        useStack = !registers.plausible && stackSet.plausible && !registerEndWins;
    }
    a.chosen = useStack ? stackSet : registers;

    uint8_t* client = mapGuestRecord(rdram, a.client, clientBytes);
    // Tested before the first write, so a refused call changes neither guest records nor the busy
    // flag.
    if (client == nullptr || runtime == nullptr)
        return -1;
    // The server and end functions run nested on the calling guest thread.
    EeScheduler* scheduler = eeScheduler(runtime);
    if (scheduler != nullptr)
        scheduler->bindCallerContext(*ctx, rdram);
    setWord(client, 16, a.function);
    setWord(client, 28, a.chosen.endFunction);
    setWord(client, 32, a.chosen.endParameter);
    setWord(client, 12, a.mode);
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // operator[] creates an entry for a client that was not bound; its sid is 0, so the server
        // lookup below is skipped.
        SifClientEntry& entry = rpcState().clients[a.client];
        entry.busy = true;
        entry.function = a.function;
        if (entry.sid != 0) {
            const auto server = rpcState().servers.find(entry.sid);
            // Refreshes the link on each call, so a client follows its sid to the server
            // registered most recently.
            if (server != rpcState().servers.end() && server->second != 0)
                setWord(client, 36, server->second);
        }
    }
    // Read back from the guest record, so a server address already stored there still counts when
    // the table has none for this sid. An address that does not map is treated as no server.
    const uint32_t serverAddress = wordAt(client, 36);
    uint8_t* server = serverAddress ? mapGuestRecord(rdram, serverAddress, serverBytes) : nullptr;
    uint32_t serverFunction = 0;
    uint32_t serverBuffer = 0;
    if (server != nullptr) {
        setWord(server, 28, a.client);
        setWord(server, 32, wordAt(client, 0));
        setWord(server, 36, a.function);
        setWord(server, 12, a.chosen.sendSize);
        setWord(server, 40, a.chosen.receiveAddress);
        setWord(server, 44, a.chosen.receiveSize);
        // Becomes 0 only when mode bit 0 is set and there is no end function: mode 1 without one
        // stores 0, mode 0 stores 1.
        setWord(server, 48, ((a.mode & 1) != 0 && a.chosen.endFunction == 0) ? 0 : 1);
        setWord(server, 52, 0);
        serverFunction = wordAt(server, 4);
        serverBuffer = wordAt(server, 8);
        // The data has to be in the server's buffer before the port or the server function runs,
        // because the function is handed that buffer, not the send address.
        if (serverBuffer != 0 && a.sendAddress != 0 && a.chosen.sendSize != 0)
            copyGuestBytes(rdram, serverBuffer, a.sendAddress, a.chosen.sendSize);
    }
    int32_t semaphore = static_cast<int32_t>(wordAt(client, 8));
    // SifBindRpc stores -1 here, so a client whose semaphore was not filled in falls back to the
    // end parameter. If that is no semaphore id either, signalCompletion ignores it when it is out
    // of range.
    if (semaphore == 0 || semaphore == -1)
        semaphore = static_cast<int32_t>(a.chosen.endParameter);

    plexo::iop::IopRpcRequest request;
    request.clientAddress = a.client;
    request.serverAddress = server ? serverAddress : 0;
    request.serverFunction = serverFunction;
    request.serverBuffer = serverBuffer;
    request.sid = sid;
    request.function = a.function;
    request.mode = a.mode;
    request.sendAddress = a.sendAddress;
    request.sendSize = a.chosen.sendSize;
    request.receiveAddress = a.chosen.receiveAddress;
    request.receiveSize = a.chosen.receiveSize;
    request.endFunction = a.chosen.endFunction;
    request.endParameter = a.chosen.endParameter;
    const plexo::iop::IopRpcReply reply = sifIopPort().callRpc(*runtime, rdram, ctx, request);

    // signalIfNoWait counts only when mode bit 0 is set; signal applies in both modes.
    if (reply.signalIfNoWait != 0 && (a.mode & 1) != 0)
        signalCompletion(runtime, semaphore);
    if (reply.signal != 0)
        signalCompletion(runtime, semaphore);

    RpcCompletion c;
    c.reply = reply;
    c.function = a.function;
    c.mode = a.mode;
    c.sid = sid;
    c.client = a.client;
    c.server = request.serverAddress;
    c.sendAddress = a.sendAddress;
    c.sendSize = a.chosen.sendSize;
    c.receiveAddress = a.chosen.receiveAddress;
    c.receiveSize = a.chosen.receiveSize;
    c.endFunction = a.chosen.endFunction;
    c.endParameter = a.chosen.endParameter;
    c.semaphore = semaphore;
    // Taken now because the unhandled-call report may be printed later, from a continuation.
    c.callerPc = ctx->pc;
    c.callerRa = ctx->gpr[PS2_RA].u32[0];
    c.runtime = runtime;
    c.rdram = rdram;

    // A guest function named by the port goes first. Otherwise the server's own function is used,
    // unless the reply status is 1.
    uint32_t function = reply.guestFunction;
    uint32_t arguments[4] = {reply.guestArguments[0], reply.guestArguments[1],
                             reply.guestArguments[2], reply.guestArguments[3]};
    c.defaultData = reply.defaultDataAddress;
    if (function == 0 && server != nullptr && serverFunction != 0 && reply.status != 1) {
        function = serverFunction;
        arguments[0] = a.function;
        arguments[1] = serverBuffer;
        arguments[2] = a.chosen.sendSize;
        // Used if the server function returns 0. With no server buffer it names the receive
        // buffer, which makes finishRpcCall skip the copy.
        c.defaultData = serverBuffer != 0 ? serverBuffer : a.chosen.receiveAddress;
    }
    // A function unknown to the runtime, or a missing scheduler, falls through to the direct
    // finish, where the call counts as handled only if the reply says so.
    if (function != 0 && runtime->hasFunction(function) && scheduler != nullptr) {
        runNested(*scheduler, *ctx, function, arguments, 4,
                  [c](const R5900Context& final, R5900Context& thread) {
                      finishRpcCall(c, &final, thread);
                  });
    }
    finishRpcCall(c, nullptr, *ctx);
    return 0;
}

} // namespace

// Returns 0 for a sid with no entry. A proxy block made by SifBindRpc is returned like a server
// the game registered.
uint32_t sifRpcServerFor(uint32_t sid) {
    std::lock_guard<std::mutex> lock(stateLock);
    const auto it = rpcState().servers.find(sid);
    return it == rpcState().servers.end() ? 0 : it->second;
}

uint32_t sifRpcQueueHead() {
    std::lock_guard<std::mutex> lock(stateLock);
    return rpcState().queueHead;
}

void resetSifRpcForTest() {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // This clears initialised too, so the next SifInitRpc goes through the full set-up again.
        rpcState() = SifRpcState{};
    }
    std::lock_guard<std::mutex> lock(unhandledLock);
    unhandledSeen().clear();
}

} // namespace veskar2

// ---- Handlers -------------------------------------------------------------------

namespace ps2_syscalls {

namespace log = veskar2::log;

using veskar2::argWord;
using veskar2::mapGuestRecord;
using veskar2::setGprS32;

void SifInitRpc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        veskar2::SifRpcState& state = veskar2::rpcState();
        // Only the first call resets the tables; repeated calls keep existing bindings and still
        // return 0. The flag is set after the assignment, which would otherwise clear it.
        if (!state.initialised) {
            state = veskar2::SifRpcState{};
            veskar2::PS2IopHostAdapter::resetScratchRings();
            state.initialised = true;
            if (veskar2::sdkCallTraces())
                log::print(log::blocks::sifInitRpc, "Initialized\n");
        }
    }
    setGprS32(*ctx, PS2_V0, 0);
}

// Links a client record to the server for a sid. A server in the table is used first; failing
// that, a proxy record is made if the port offers the sid. With neither, the call still returns 0
// but leaves the server word at 0, which marks the client as unbound.
void SifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t clientAddress = argWord(ctx, PS2_A0);
    const uint32_t sid = argWord(ctx, PS2_A1);
    uint8_t* client = mapGuestRecord(rdram, clientAddress, veskar2::clientBytes);
    if (client == nullptr) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    // Clears the six words from 16 to 36, so no function, buffer or server address of an earlier
    // binding is left.
    for (uint32_t offset = 16; offset <= 36; offset += 4)
        veskar2::setWord(client, offset, 0);
    veskar2::setWord(client, 0, 0);
    veskar2::setWord(client, 8, 0xFFFFFFFFu);
    veskar2::setWord(client, 12, argWord(ctx, PS2_A2));
    uint32_t serverAddress = 0;
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        veskar2::SifRpcState& state = veskar2::rpcState();
        veskar2::setWord(client, 4, state.callId++);
        const auto it = state.servers.find(sid);
        if (it != state.servers.end())
            serverAddress = it->second;
        // Stored even when no server exists yet, which lets SifRegisterRpc find this client later
        // and link it. Binding again replaces the entry and resets busy.
        state.clients[clientAddress] = {false, 0, sid};
    }
    if (serverAddress == 0) {
        veskar2::PS2IopHostAdapter* adapter = runtime ? runtime->iopAdapter() : nullptr;
        if (runtime == nullptr || adapter == nullptr ||
            !veskar2::sifIopPort().hasServer(*runtime, sid)) {
            veskar2::setWord(client, 36, 0);
            veskar2::setWord(client, 20, 0);
            veskar2::setWord(client, 24, 0);
            setGprS32(*ctx, PS2_V0, 0);
            return;
        }
        // The scratch block serves as a server record for an IOP server. Its function word stays
        // 0, so callRpc finds no server function in it and the port's reply decides the call.
        serverAddress = adapter->eeScratchBlock(veskar2::proxyRingKind);
        if (uint8_t* block = mapGuestRecord(rdram, serverAddress, 128)) {
            std::memset(block, 0, 128);
            veskar2::setWord(block, 0, sid);
        }
        // The lock was released while the port and adapter were called. Storing the block lets
        // later binds of this sid reuse it.
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        veskar2::rpcState().servers[sid] = serverAddress;
    }
    veskar2::setWord(client, 36, serverAddress);
    if (const uint8_t* server = mapGuestRecord(rdram, serverAddress, veskar2::serverBytes)) {
        veskar2::setWord(client, 20, veskar2::wordAt(server, 8));
        veskar2::setWord(client, 24, veskar2::wordAt(server, 20));
    }
    setGprS32(*ctx, PS2_V0, 0);
}

// When callRpc moves on to a nested guest function it does not come back here, and finishRpcCall
// writes V0 instead.
void SifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setGprS32(*ctx, PS2_V0, veskar2::callRpc(rdram, ctx, runtime));
}

void sceSifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifCallRpc(rdram, ctx, runtime);
}

// Fills a server record from A0 to A3 and three stack words, appends it to its queue if it has
// one, and then links the clients already bound to the sid. A0 must map to a whole record, or the
// result is -1.
void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t serverAddress = argWord(ctx, PS2_A0);
    const uint32_t sid = argWord(ctx, PS2_A1);
    uint8_t* server = mapGuestRecord(rdram, serverAddress, veskar2::serverBytes);
    if (server == nullptr) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    const uint32_t sp = argWord(ctx, PS2_SP);
    uint32_t second = 0, secondBuffer = 0, queue = 0;
    veskar2::readGuestWord(rdram, sp + 16, second);
    veskar2::readGuestWord(rdram, sp + 20, secondBuffer);
    veskar2::readGuestWord(rdram, sp + 24, queue);
    veskar2::setWord(server, 0, sid);
    veskar2::setWord(server, 4, argWord(ctx, PS2_A2));
    veskar2::setWord(server, 8, argWord(ctx, PS2_A3));
    veskar2::setWord(server, 12, 0);
    veskar2::setWord(server, 16, second);
    veskar2::setWord(server, 20, secondBuffer);
    // Clears the ten words from 24 to 60. Word 56, the link, is among them, so the server goes
    // into the list as its last element.
    for (uint32_t offset = 24; offset <= 60; offset += 4)
        veskar2::setWord(server, offset, 0);
    veskar2::setWord(server, 64, queue);
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        if (queue != 0) {
            if (uint8_t* q = mapGuestRecord(rdram, queue, veskar2::queueBytes)) {
                uint32_t at = veskar2::wordAt(q, 8);
                if (at == 0) {
                    veskar2::setWord(q, 8, serverAddress);
                } else {
                    // Walks to the end of the queue's list. Meeting the server itself means it is
                    // already listed; appending it again would make the list circular.
                    for (uint32_t step = 0; step < veskar2::walkLimit && at != serverAddress;
                         ++step) {
                        uint8_t* link = mapGuestRecord(rdram, at, veskar2::serverBytes);
                        if (link == nullptr)
                            break;
                        const uint32_t next = veskar2::wordAt(link, 56);
                        if (next == serverAddress)
                            break;
                        if (next == 0) {
                            veskar2::setWord(link, 56, serverAddress);
                            break;
                        }
                        at = next;
                    }
                }
            }
        }
        veskar2::SifRpcState& state = veskar2::rpcState();
        // Replaces an earlier entry for the sid, a proxy block included, so later binds and calls
        // go to the game's own server.
        state.servers[sid] = serverAddress;
        // Clients may bind before their server exists. A client whose word 36 was 0 gets the
        // server address here, along with the two buffer addresses.
        for (const auto& [clientAddress, entry] : state.clients) {
            if (entry.sid != sid)
                continue;
            if (uint8_t* client = mapGuestRecord(rdram, clientAddress, veskar2::clientBytes)) {
                veskar2::setWord(client, 36, serverAddress);
                veskar2::setWord(client, 20, veskar2::wordAt(server, 8));
                veskar2::setWord(client, 24, veskar2::wordAt(server, 20));
            }
        }
    }
    log::print(log::blocks::sifRegisterRpc, "sid=0x%x sd=0x%x", sid, serverAddress);
    setGprS32(*ctx, PS2_V0, 0);
}

void SifCheckStatRpc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::stateLock);
    const auto& clients = veskar2::rpcState().clients;
    const auto it = clients.find(argWord(ctx, PS2_A0));
    // Gives 1 while a call is open and 0 otherwise, also for a client that was not seen before.
    setGprS32(*ctx, PS2_V0, it != clients.end() && it->second.busy ? 1 : 0);
}

// Prepares a queue record and appends it to the list that starts at queueHead. Servers are added
// afterwards by SifRegisterRpc, since word 8 is cleared here.
void SifSetRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t queueAddress = argWord(ctx, PS2_A0);
    uint8_t* queue = mapGuestRecord(rdram, queueAddress, veskar2::queueBytes);
    if (queue == nullptr) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    veskar2::setWord(queue, 0, argWord(ctx, PS2_A1));
    for (uint32_t offset = 4; offset < 24; offset += 4)
        veskar2::setWord(queue, offset, 0);
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        veskar2::SifRpcState& state = veskar2::rpcState();
        if (state.queueHead == 0) {
            state.queueHead = queueAddress;
        } else {
            uint32_t at = state.queueHead;
            // Stops if the queue is already in the list, which keeps it from being linked to
            // itself.
            for (uint32_t step = 0; step < veskar2::walkLimit && at != 0 && at != queueAddress;
                 ++step) {
                uint8_t* q = mapGuestRecord(rdram, at, veskar2::queueBytes);
                if (q == nullptr)
                    break;
                const uint32_t next = veskar2::wordAt(q, 20);
                if (next == 0) {
                    veskar2::setWord(q, 20, queueAddress);
                    break;
                }
                at = next;
            }
        }
    }
    setGprS32(*ctx, PS2_V0, 0);
}

// Takes a queue out of the list and returns its address, or 0 if it was not found. The removed
// record keeps its own link word, which SifSetRpcQueue clears when the queue is added again.
void SifRemoveRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t queueAddress = argWord(ctx, PS2_A0);
    if (queueAddress == 0) {
        setGprS32(*ctx, PS2_V0, 0);
        return;
    }
    const auto nextOf = [rdram](uint32_t address) {
        const uint8_t* q = mapGuestRecord(rdram, address, veskar2::queueBytes);
        // An unmapped record counts as the end of the list.
        return q ? veskar2::wordAt(q, 20) : 0u;
    };
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        veskar2::SifRpcState& state = veskar2::rpcState();
        if (state.queueHead == queueAddress) {
            state.queueHead = nextOf(queueAddress);
            result = static_cast<int32_t>(queueAddress);
        } else {
            uint32_t at = state.queueHead;
            for (uint32_t step = 0; step < veskar2::walkLimit && at != 0; ++step) {
                uint8_t* q = mapGuestRecord(rdram, at, veskar2::queueBytes);
                if (q == nullptr)
                    break;
                const uint32_t next = veskar2::wordAt(q, 20);
                if (next == queueAddress) {
                    veskar2::setWord(q, 20, nextOf(queueAddress));
                    result = static_cast<int32_t>(queueAddress);
                    break;
                }
                at = next;
            }
        }
    }
    setGprS32(*ctx, PS2_V0, result);
}

// Unlinks a server from the queue in A1 and returns its address, or 0 if it is not listed there.
// Only the list changes: the entry for its sid in the server table stays.
void SifRemoveRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t serverAddress = argWord(ctx, PS2_A0);
    uint8_t* queue = mapGuestRecord(rdram, argWord(ctx, PS2_A1), veskar2::queueBytes);
    if (queue == nullptr || serverAddress == 0) {
        setGprS32(*ctx, PS2_V0, 0);
        return;
    }
    // Takes the server's link word and clears it; 0 when it does not map.
    const auto unlinkNext = [rdram, serverAddress]() {
        uint8_t* s = mapGuestRecord(rdram, serverAddress, veskar2::serverBytes);
        if (s == nullptr)
            return 0u;
        const uint32_t next = veskar2::wordAt(s, 56);
        veskar2::setWord(s, 56, 0);
        return next;
    };
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(veskar2::stateLock);
        if (veskar2::wordAt(queue, 8) == serverAddress) {
            veskar2::setWord(queue, 8, unlinkNext());
            result = static_cast<int32_t>(serverAddress);
        } else {
            uint32_t at = veskar2::wordAt(queue, 8);
            for (uint32_t step = 0; step < veskar2::walkLimit && at != 0; ++step) {
                uint8_t* s = mapGuestRecord(rdram, at, veskar2::serverBytes);
                if (s == nullptr)
                    break;
                const uint32_t next = veskar2::wordAt(s, 56);
                if (next == serverAddress) {
                    // For a list A, B, C with B removed, unlinkNext returns C and clears B's link,
                    // and C is then stored in A. The link has to be read before it is cleared, or
                    // C would be lost.
                    veskar2::setWord(s, 56, unlinkNext());
                    result = static_cast<int32_t>(serverAddress);
                    break;
                }
                at = next;
            }
        }
    }
    setGprS32(*ctx, PS2_V0, result);
}

void sceRpcGetPacket(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(argWord(ctx, PS2_A0)));
}

} // namespace ps2_syscalls

namespace ps2_stubs {

// Defines a handler in ps2_stubs that passes its three arguments to the ps2_syscalls handler, so
// both names share one implementation and one state.
#define VX_SIF_FORWARD(stub, call)                                                                 \
    void stub(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {                            \
        ps2_syscalls::call(rdram, ctx, runtime);                                                   \
    }
VX_SIF_FORWARD(sceSifInitRpc, SifInitRpc)
VX_SIF_FORWARD(sceSifBindRpc, SifBindRpc)
VX_SIF_FORWARD(sceSifRegisterRpc, SifRegisterRpc)
VX_SIF_FORWARD(sceSifCheckStatRpc, SifCheckStatRpc)
VX_SIF_FORWARD(sceSifSetRpcQueue, SifSetRpcQueue)
VX_SIF_FORWARD(sceSifRemoveRpcQueue, SifRemoveRpcQueue)
VX_SIF_FORWARD(sceSifRemoveRpc, SifRemoveRpc)
#undef VX_SIF_FORWARD

} // namespace ps2_stubs
