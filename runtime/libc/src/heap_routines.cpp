// The newlib heap entry points on the runtime's guest heap, and the three
// constant-return routines.

#include "internal.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"

using namespace veskar2;

namespace ps2_stubs {

namespace {

// Serves guest heap calls by reading the argument registers, passing them to the runtime's
// allocator and leaving the address in v0. The plain and _r entry points share the same four heap
// helpers and differ in which registers they read. The small fixed routines go through
// returnToCaller, which also sets pc to the return address; the heap handlers leave pc as it is.
// Without a runtime, allocations give 0 and frees do nothing.
void returnToCaller(R5900Context* ctx, int32_t value) {
    setResult(ctx, value);
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

uint32_t heapMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment) {
    return runtime ? runtime->guestMalloc(size, alignment) : 0;
}
// The multiplication is left to guestCalloc, which receives count and size separately. The 16 is
// the alignment, the same as the malloc handlers pass.
uint32_t heapCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size) {
    return runtime ? runtime->guestCalloc(count, size, 16) : 0;
}
uint32_t heapRealloc(PS2Runtime* runtime, uint32_t address, uint32_t size) {
    return runtime ? runtime->guestRealloc(address, size, 16) : 0;
}
void heapFree(PS2Runtime* runtime, uint32_t address) {
    // Freeing address 0 is a no-op, as C requires of free, so the runtime is not called for it.
    if (runtime && address != 0)
        runtime->guestFree(address);
}

} // namespace

void ret0(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    returnToCaller(ctx, 0);
}
void ret1(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    returnToCaller(ctx, 1);
}
void reta0(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    returnToCaller(ctx, static_cast<int32_t>(argWord(ctx, PS2_A0)));
}

// The _r forms carry newlib's reentrancy pointer in a0. It is not read, and the real arguments
// start at a1.
void calloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(
        ctx, static_cast<int32_t>(heapCalloc(runtime, argWord(ctx, PS2_A1), argWord(ctx, PS2_A2))));
}
void free_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    heapFree(runtime, argWord(ctx, PS2_A1));
}
// The old address is in a1 and the new size in a2; both go to guestRealloc unchanged, zero
// included.
void realloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, static_cast<int32_t>(
                       heapRealloc(runtime, argWord(ctx, PS2_A1), argWord(ctx, PS2_A2))));
}
void memalign_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // The guest passes the alignment first and heapMalloc takes it last, so a2 goes in before a1.
    setResult(
        ctx, static_cast<int32_t>(heapMalloc(runtime, argWord(ctx, PS2_A2), argWord(ctx, PS2_A1))));
}
void malloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, static_cast<int32_t>(heapMalloc(runtime, argWord(ctx, PS2_A1), 16)));
}
// Touches no heap state and reports 0, as malloc_trim_r does.
void malloc_extend_top(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void malloc_trim_r(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
// Both lock hooks leave every register and the heap untouched.
void __malloc_lock(uint8_t*, R5900Context*, PS2Runtime*) {}
void __malloc_unlock(uint8_t*, R5900Context*, PS2Runtime*) {}

void calloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(
        ctx, static_cast<int32_t>(heapCalloc(runtime, argWord(ctx, PS2_A0), argWord(ctx, PS2_A1))));
}
void free(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    heapFree(runtime, argWord(ctx, PS2_A0));
}
void malloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // The address is cast to a signed word so that v0 holds it sign-extended, as the R5900 keeps
    // 32-bit values in its wider registers.
    setResult(ctx, static_cast<int32_t>(heapMalloc(runtime, argWord(ctx, PS2_A0), 16)));
}
void memalign(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(
        ctx, static_cast<int32_t>(heapMalloc(runtime, argWord(ctx, PS2_A1), argWord(ctx, PS2_A0))));
}
void realloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, static_cast<int32_t>(
                       heapRealloc(runtime, argWord(ctx, PS2_A0), argWord(ctx, PS2_A1))));
}

} // namespace ps2_stubs
