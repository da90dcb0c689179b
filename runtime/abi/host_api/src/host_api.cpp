/*
 * Builds, as compile-time constants, the descriptor that is passed to the code sets' register
 * functions, along with the two handler tables it points to. The tables are expanded from the
 * shared name lists, so a handler's place in its list is its index. The assertions at the end stop
 * the build when a pinned index, a count or a header value of the descriptor moves.
 */
#include "abi/host_api.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "abi/unimplemented_stub.h"
#include "abi_names/abi_names.h"

#include <string>

namespace veskar2 {

// Each list entry becomes the address of the handler of that name plus a comma, so the expanded
// list is a complete array initializer.
#define VX_SYSCALL_ENTRY(name) &ps2_syscalls::name,
#define VX_STUB_ENTRY(name) &ps2_stubs::name,

constexpr HostHandler syscallHandlerTable[PS2_SYSCALL_HANDLER_COUNT] = {
    VX_SYSCALL_HANDLERS(VX_SYSCALL_ENTRY)};
// The stub list takes one macro for each of its two kinds of entry. Passing the same macro twice
// puts both kinds into one table in list order.
constexpr HostHandler stubHandlerTable[PS2_STUB_HANDLER_COUNT] = {
    VX_STUB_HANDLERS(VX_STUB_ENTRY, VX_STUB_ENTRY)};

#undef VX_SYSCALL_ENTRY
#undef VX_STUB_ENTRY

// Designated initializers must follow the order in which the struct declares its members, so a new
// service goes at the matching place here.
constexpr Ps2HostApi hostApi = {
    .structSize = PS2_HOST_API_STRUCT_SIZE,
    .abiVersion = PS2_GUEST_ABI_VERSION,
    .contextSize = PS2_GUEST_CONTEXT_SIZE,
    .checkWord = PS2_GUEST_ABI_CHECK_WORD,
    .syscallCount = PS2_SYSCALL_HANDLER_COUNT,
    .stubCount = PS2_STUB_HANDLER_COUNT,
    .branch = &ps2_services::branch,
    .loopTick = &ps2_services::loopTick,
    .read8 = &ps2_services::read8,
    .read16 = &ps2_services::read16,
    .read32 = &ps2_services::read32,
    .read64 = &ps2_services::read64,
    .read128 = &ps2_services::read128,
    .write8 = &ps2_services::write8,
    .write16 = &ps2_services::write16,
    .write32 = &ps2_services::write32,
    .write64 = &ps2_services::write64,
    .write128 = &ps2_services::write128,
    .syscall = &ps2_services::syscall,
    .breakpoint = &ps2_services::breakpoint,
    .raiseException = &ps2_services::raiseException,
    .vu0Call = &ps2_services::vu0Call,
    .unimplementedStub = &reportUnimplementedStub,
    .syscallTable = syscallHandlerTable,
    .stubTable = stubHandlerTable,
};

// The tables follow the ABI's name lists entry by entry (they are generated
// from the same macro lists); these pin the entries the ABI names.
static_assert(sizeof(syscallHandlerTable) / sizeof(HostHandler) == syscallHandlerCount);
static_assert(sizeof(stubHandlerTable) / sizeof(HostHandler) == stubHandlerCount);
// If a name were inserted ahead of index 98, SetSyscall would move to 99 and this line would stop
// the build.
static_assert(syscallHandlerTable[98] == &ps2_syscalls::SetSyscall);
static_assert(syscallHandlerTable[119] == &ps2_syscalls::GetEntryAddress);
static_assert(syscallHandlerTable[106] == &ps2_syscalls::SifLoadElfPart);
static_assert(syscallHandlerTable[108] == &ps2_syscalls::sceSifLoadElfPart);
static_assert(stubHandlerTable[0] == &ps2_stubs::ret0);
static_assert(stubHandlerTable[81] == &ps2_stubs::sceCdRI);
// The same handler also sits at index 405, so an index identifies one handler but a handler does
// not identify one index.
static_assert(stubHandlerTable[97] == &ps2_stubs::sceSifLoadElfPart);
static_assert(stubHandlerTable[405] == &ps2_stubs::sceSifLoadElfPart);
static_assert(stubHandlerTable[553] == &ps2_stubs::sceWrite);
static_assert(hostApi.syscallTable == syscallHandlerTable && hostApi.stubTable == stubHandlerTable);
static_assert(hostApi.unimplementedStub == &reportUnimplementedStub);
// Written as plain numbers and not with the macros used above, so changing one of those constants
// fails here until this line is changed as well.
static_assert(hostApi.structSize == 176 && hostApi.abiVersion == 2 && hostApi.contextSize == 1648 &&
              hostApi.checkWord == 0xC06E2A72u && hostApi.syscallCount == 121 &&
              hostApi.stubCount == 554);

} // namespace veskar2
