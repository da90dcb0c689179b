#pragma once

// The guest ABI between the runtime and the code sets: the read-only host API
// descriptor the runtime hands to every registration call, the table request
// of a registration call, and the registration contract. Both sides compile
// these same declarations; every offset is fixed and asserted below.
//
// Freestanding: no standard header (see ps2_guest_context.h).

#include "ps2_guest_context.h"

class PS2Runtime;

// Layout stamp of this ABI: the first six words of the descriptor.
#define PS2_HOST_API_STRUCT_SIZE 176u
#define PS2_GUEST_ABI_VERSION 2u
#define PS2_GUEST_CONTEXT_SIZE 1648u
#define PS2_GUEST_ABI_CHECK_WORD 0xC06E2A72u
#define PS2_SYSCALL_HANDLER_COUNT 121u
#define PS2_STUB_HANDLER_COUNT 554u

// Registration results.
#define PS2_REGISTER_OK 0
#define PS2_REGISTER_OTHER_ABI 1
#define PS2_REGISTER_OUT_OF_TABLE 2
#define PS2_REGISTER_OTHER_SET 3

// Branch kinds of the branch service.
enum Ps2BranchKind : int32_t {
    PS2_BRANCH_DIRECT_JUMP = 0,
    PS2_BRANCH_DIRECT_CALL = 1,
    PS2_BRANCH_INDIRECT_JUMP = 2,
    PS2_BRANCH_INDIRECT_CALL = 3,
    PS2_BRANCH_RETURN = 4,
};

// Every entry of both handler tables and every host function of a code set.
// A handler reads its arguments from the context and leaves its result in v0
// (or f0).
typedef void (*HostHandler)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The services, in descriptor order.
typedef bool (*Ps2BranchFn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                            uint32_t source, uint32_t returnAddress, int32_t kind,
                            const char* operation);
typedef bool (*Ps2LoopTickFn)(PS2Runtime* runtime, uint32_t cycles);
typedef uint8_t (*Ps2Read8Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t address);
typedef uint16_t (*Ps2Read16Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                uint32_t address);
typedef uint32_t (*Ps2Read32Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                uint32_t address);
typedef uint64_t (*Ps2Read64Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                uint32_t address);
typedef void (*Ps2Read128Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, void* destination16);
typedef void (*Ps2Write8Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, uint8_t value);
typedef void (*Ps2Write16Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, uint16_t value);
typedef void (*Ps2Write32Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, uint32_t value);
typedef void (*Ps2Write64Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, uint64_t value);
typedef void (*Ps2Write128Fn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t address, const void* source16);
typedef void (*Ps2SyscallFn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t encodedCode);
typedef void (*Ps2BreakpointFn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
// The first argument is not read.
typedef void (*Ps2RaiseExceptionFn)(PS2Runtime* unused, R5900Context* ctx, int32_t code);
typedef void (*Ps2Vu0CallFn)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t startAddress);
// Note the order: the name first, the runtime last.
typedef void (*Ps2UnimplementedStubFn)(const char* name, uint8_t* rdram, R5900Context* ctx,
                                       PS2Runtime* runtime);

struct Ps2HostApi {
    uint32_t structSize;                      // 176
    uint32_t abiVersion;                      // 2
    uint32_t contextSize;                     // 1648
    uint32_t checkWord;                       // 0xC06E2A72
    uint32_t syscallCount;                    // 121
    uint32_t stubCount;                       // 554
    Ps2BranchFn branch;                       // service 0
    Ps2LoopTickFn loopTick;                   // 1
    Ps2Read8Fn read8;                         // 2
    Ps2Read16Fn read16;                       // 3
    Ps2Read32Fn read32;                       // 4
    Ps2Read64Fn read64;                       // 5
    Ps2Read128Fn read128;                     // 6
    Ps2Write8Fn write8;                       // 7
    Ps2Write16Fn write16;                     // 8
    Ps2Write32Fn write32;                     // 9
    Ps2Write64Fn write64;                     // 10
    Ps2Write128Fn write128;                   // 11
    Ps2SyscallFn syscall;                     // 12
    Ps2BreakpointFn breakpoint;               // 13
    Ps2RaiseExceptionFn raiseException;       // 14
    Ps2Vu0CallFn vu0Call;                     // 15
    Ps2UnimplementedStubFn unimplementedStub; // 16
    const HostHandler* syscallTable;          // table A, 121 entries
    const HostHandler* stubTable;             // table B, 554 entries
};

#define PS2_HOST_API_AT(field, offset)                                                             \
    static_assert(__builtin_offsetof(Ps2HostApi, field) == (offset), #field " offset")
PS2_HOST_API_AT(structSize, 0);
PS2_HOST_API_AT(abiVersion, 4);
PS2_HOST_API_AT(contextSize, 8);
PS2_HOST_API_AT(checkWord, 12);
PS2_HOST_API_AT(syscallCount, 16);
PS2_HOST_API_AT(stubCount, 20);
PS2_HOST_API_AT(branch, 24);
PS2_HOST_API_AT(loopTick, 32);
PS2_HOST_API_AT(read8, 40);
PS2_HOST_API_AT(read16, 48);
PS2_HOST_API_AT(read32, 56);
PS2_HOST_API_AT(read64, 64);
PS2_HOST_API_AT(read128, 72);
PS2_HOST_API_AT(write8, 80);
PS2_HOST_API_AT(write16, 88);
PS2_HOST_API_AT(write32, 96);
PS2_HOST_API_AT(write64, 104);
PS2_HOST_API_AT(write128, 112);
PS2_HOST_API_AT(syscall, 120);
PS2_HOST_API_AT(breakpoint, 128);
PS2_HOST_API_AT(raiseException, 136);
PS2_HOST_API_AT(vu0Call, 144);
PS2_HOST_API_AT(unimplementedStub, 152);
PS2_HOST_API_AT(syscallTable, 160);
PS2_HOST_API_AT(stubTable, 168);
#undef PS2_HOST_API_AT
static_assert(sizeof(Ps2HostApi) == PS2_HOST_API_STRUCT_SIZE, "Ps2HostApi size");
static_assert(alignof(Ps2HostApi) == 8, "Ps2HostApi alignment");
static_assert(sizeof(R5900Context) == PS2_GUEST_CONTEXT_SIZE, "context size of this ABI");

// The loop tick's words, which let recompiled code take the common pass of a
// loop edge without calling loopTick. The object behind every PS2Runtime
// pointer starts with a pointer to this record (stable for the runtime's
// life). A pass of 32 moves cycle by passCycles when the sum stays below
// horizon; otherwise the code calls loopTick, which decides exactly. Any
// thread may set horizon to 0 (read it with a relaxed atomic load); cycle
// and passCycles belong to the thread that runs guest code.
struct Ps2LoopClock {
    uint64_t cycle;      // 0: the guest clock in EE cycles
    uint64_t horizon;    // 8: the first cycle at which anything can happen
    uint64_t passCycles; // 16: what a pass of 32 moves the clock by
};
static_assert(__builtin_offsetof(Ps2LoopClock, horizon) == 8, "horizon offset");
static_assert(__builtin_offsetof(Ps2LoopClock, passCycles) == 16, "passCycles offset");
static_assert(sizeof(Ps2LoopClock) == 24, "Ps2LoopClock size");

static inline Ps2LoopClock* ps2LoopClockOf(PS2Runtime* runtime) {
    return *reinterpret_cast<Ps2LoopClock* const*>(runtime);
}

// One pass of a loop edge below the horizon moves only the clock, as the
// loop-tick service's own fast path would move it; false leaves the pass to
// the service, which decides exactly.
static inline bool ps2LoopPass(Ps2LoopClock* clock) {
    const uint64_t next = clock->cycle + clock->passCycles;
    if (__builtin_expect(next >= __atomic_load_n(&clock->horizon, __ATOMIC_RELAXED), 0))
        return false;
    clock->cycle = next;
    return true;
}
// A loop that calls nothing counts its passes in locals: a grant of passes
// that all stay below the horizon, charged to the clock in one step when the
// loop ends or the grant runs out. Nothing can look at the clock meanwhile;
// a stop or service request is seen within one grant.
#define PS2_LOOP_GRANT 64u
static inline void ps2SettlePasses(Ps2LoopClock* clock, uint64_t& grant, uint64_t& left) {
    clock->cycle += (grant - left) * clock->passCycles;
    grant = 0;
    left = 0;
}
// This pass and up to PS2_LOOP_GRANT - 1 more; false leaves this pass to the
// loop-tick service.
static inline bool ps2GrantPasses(Ps2LoopClock* clock, uint64_t& grant, uint64_t& left) {
    const uint64_t horizon = __atomic_load_n(&clock->horizon, __ATOMIC_RELAXED);
    const uint64_t pass = clock->passCycles;
    if (horizon <= clock->cycle || horizon - clock->cycle <= pass)
        return false;
    const uint64_t passes = (horizon - 1 - clock->cycle) / pass;
    grant = passes < PS2_LOOP_GRANT ? passes : PS2_LOOP_GRANT;
    left = grant - 1;
    return true;
}
// The dense function table as recompiled code reads it: the host function of
// guest address a lies in slots[(a - base) / 4] when that index is below
// count (0 while no table is published). Written only before the run and by
// overrides on the thread that runs guest code.
struct Ps2DenseTable {
    HostHandler* slots; // 0
    uint32_t base;      // 8
    uint32_t count;     // 12
};
static_assert(sizeof(Ps2DenseTable) == 16, "Ps2DenseTable size");

// What the branch service keeps about the guest calls nested on the host
// stack, right after the loop clock pointer in every PS2Runtime, so that
// recompiled code can make a call's hit path itself: the calls now nested,
// whether the running code was told to leave for its dispatcher (cleared
// before each nested call, set by every such answer), the stop request (any
// thread sets it; read it with a relaxed atomic load) and the dense table.
struct Ps2CallState {
    uint32_t depth;             // 0
    uint8_t leaving;            // 4
    uint8_t stop;               // 5
    uint16_t reserved;          // 6
    const Ps2DenseTable* dense; // 8
};
static_assert(__builtin_offsetof(Ps2CallState, leaving) == 4, "leaving offset");
static_assert(__builtin_offsetof(Ps2CallState, stop) == 5, "stop offset");
static_assert(__builtin_offsetof(Ps2CallState, dense) == 8, "dense offset");
static_assert(sizeof(Ps2CallState) == 16, "Ps2CallState size");

// Guest calls nested on the host stack at most; a call past them starts its
// callee from the dispatcher on a fresh host stack.
#define PS2_MAX_NESTED_CALLS 256u

static inline Ps2CallState* ps2CallStateOf(PS2Runtime* runtime) {
    return reinterpret_cast<Ps2CallState*>(reinterpret_cast<char*>(runtime) + 8);
}

// The dense table's host function for pc, or null.
static inline __attribute__((always_inline)) HostHandler ps2DenseFind(const Ps2DenseTable* table,
                                                                      uint32_t pc) {
    const uint32_t slot = (pc - table->base) / 4;
    if ((pc & 3) != 0 || slot >= table->count)
        return nullptr;
    return table->slots[slot];
}

// A call (kind 1 or 3) as the branch service makes it on its hit
// path (a charge of 8 below the horizon, the target's function in the dense
// table, room on the host stack), made in line; off that path the service
// decides. The function called is whatever the table holds, so an override
// installed at run time wins as it does through the service. True when the
// code may go on at the return address, false when it must return to its
// dispatcher (pc says where the guest continues).
static inline __attribute__((always_inline)) bool
ps2CallGuest(const Ps2HostApi* api, PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
             uint32_t target, uint32_t source, uint32_t returnAddress, int32_t kind) {
    Ps2CallState* const state = ps2CallStateOf(runtime);
    Ps2LoopClock* const clock = ps2LoopClockOf(runtime);
    const uint64_t next = clock->cycle + 8;
    const HostHandler fn = ps2DenseFind(state->dense, target);
    // Each group of checks is one test, not a chain of branches: every call
    // site of a code set carries this path, and the compiler's work on a
    // function grows with its blocks.
    if (__builtin_expect((fn == nullptr) | (state->depth >= PS2_MAX_NESTED_CALLS) |
                             (next >= __atomic_load_n(&clock->horizon, __ATOMIC_RELAXED)),
                         0))
        return api->branch(runtime, rdram, ctx, target, source, returnAddress, kind, nullptr);
    clock->cycle = next;
    ctx->pc = target;
    state->leaving = 0;
    // Code sets link no unwinder, so a transfer to the dispatcher that
    // unwinds this call leaves the count to the dispatcher, which sets it
    // back to its own.
    ++state->depth;
    fn(rdram, ctx, runtime);
    --state->depth;
    // Code that left for the dispatcher may have left pc at its own entry;
    // only a host handler, which never writes pc, comes back with pc still
    // at the target. The caller goes on only when nothing told it to leave
    // and pc is the target or the return address.
    const uint32_t pc = ctx->pc;
    if (__builtin_expect((state->leaving == 0) &
                             (__atomic_load_n(&state->stop, __ATOMIC_RELAXED) == 0) & (pc != 0) &
                             ((pc == target) | (pc == returnAddress)),
                         1)) {
        ctx->pc = returnAddress;
        return true;
    }
    state->leaving = 1;
    return false;
}

// A return (kind 4) as the branch service takes it on its hit path (a charge of 8
// below the horizon, code at the target in the dense table), made in line:
// the caller goes on when this is its return address. Off that path the
// service decides. The code returns to its dispatcher afterwards either way.
static inline __attribute__((always_inline)) void ps2ReturnTo(const Ps2HostApi* api,
                                                              PS2Runtime* runtime, uint8_t* rdram,
                                                              R5900Context* ctx, uint32_t target,
                                                              uint32_t source, int32_t kind) {
    ctx->pc = target;
    Ps2LoopClock* const clock = ps2LoopClockOf(runtime);
    const uint64_t next = clock->cycle + 8;
    if (__builtin_expect(next < __atomic_load_n(&clock->horizon, __ATOMIC_RELAXED) &&
                             ps2DenseFind(ps2CallStateOf(runtime)->dense, target) != nullptr,
                         1)) {
        clock->cycle = next;
        return;
    }
    api->branch(runtime, rdram, ctx, target, source, 0u, kind, nullptr);
}

// The request every registration call receives. With slots null it is a range
// query; otherwise the set fills slot (a - slotBase) / 4 with the host function
// of each guest function a.
struct Ps2GuestTable {
    HostHandler* slots;  // 0
    uint32_t slotBase;   // 8
    uint32_t slotCount;  // 12
    uint32_t rangeStart; // 16: out, the set's first guest address
    uint32_t rangeEnd;   // 20: out, the end of its range (exclusive)
    const char* setId;   // 24: "resident", "audit" or "ovl" + three digits
};

#define PS2_GUEST_TABLE_AT(field, offset)                                                          \
    static_assert(__builtin_offsetof(Ps2GuestTable, field) == (offset), #field " offset")
PS2_GUEST_TABLE_AT(slots, 0);
PS2_GUEST_TABLE_AT(slotBase, 8);
PS2_GUEST_TABLE_AT(slotCount, 12);
PS2_GUEST_TABLE_AT(rangeStart, 16);
PS2_GUEST_TABLE_AT(rangeEnd, 20);
PS2_GUEST_TABLE_AT(setId, 24);
#undef PS2_GUEST_TABLE_AT
static_assert(sizeof(Ps2GuestTable) == 32, "Ps2GuestTable size");

// The signature of every registration export (vxRegisterResident,
// vxRegisterAudit, vxRegisterOvlNNN).
typedef int32_t (*Ps2RegisterFn)(const Ps2HostApi* api, Ps2GuestTable* table);

// Marks the exports of a code set; everything else stays hidden.
#define PS2_GUEST_EXPORT extern "C" __attribute__((visibility("default")))

// ---- Code-set side helpers (ps2_guest_dll_support.cpp) -------------------

// One guest function of a code set: its guest address and host function.
struct Ps2GuestFunction {
    uint32_t address;
    HostHandler function;
};

// What a code set is: its name, its range [rangeStart, rangeEnd) and its
// functions. Constant data, so a code set needs no static initialiser.
struct Ps2CodeSet {
    const char* setId;
    uint32_t rangeStart;
    uint32_t rangeEnd;
    const Ps2GuestFunction* functions;
    uint32_t functionCount;
};

// The descriptor this code set was built for, as its first six words.
struct Ps2GuestAbiStamp {
    uint32_t structSize;
    uint32_t abiVersion;
    uint32_t contextSize;
    uint32_t checkWord;
    uint32_t syscallCount;
    uint32_t stubCount;
};

#define PS2_GUEST_ABI_STAMP                                                                        \
    Ps2GuestAbiStamp {                                                                             \
        PS2_HOST_API_STRUCT_SIZE, PS2_GUEST_ABI_VERSION, PS2_GUEST_CONTEXT_SIZE,                   \
            PS2_GUEST_ABI_CHECK_WORD, PS2_SYSCALL_HANDLER_COUNT, PS2_STUB_HANDLER_COUNT            \
    }

#if defined(PS2_GUEST_DLL)
// The descriptor of the last successful registration in this code-set
// library; recompiled code calls the runtime through it.
extern "C" __attribute__((visibility("hidden"))) const Ps2HostApi* ps2HostApi;

// The registration contract: 1 when the descriptor differs from the stamp
// (nothing touched), 3 when the set id is another set's, a range query
// answers the range, a fill answers 2 when any function lies outside the
// table and otherwise fills the slots, keeps the descriptor and answers 0.
extern "C" __attribute__((visibility("hidden"))) int32_t
ps2RegisterCodeSetWithStamp(const Ps2HostApi* api, Ps2GuestTable* table, const Ps2CodeSet* set,
                            const Ps2GuestAbiStamp* stamp);

// The same against this header's own ABI.
static inline int32_t ps2RegisterCodeSet(const Ps2HostApi* api, Ps2GuestTable* table,
                                         const Ps2CodeSet* set) {
    const Ps2GuestAbiStamp stamp = PS2_GUEST_ABI_STAMP;
    return ps2RegisterCodeSetWithStamp(api, table, set, &stamp);
}
#endif
