// The device-path parser and the IOP memory under arbitrary input: the
// parser's result keeps its invariants, and a stream of allocations, frees
// and word and block accesses never leaves the allocator's blocks sorted,
// apart or outside their pool.

#include "runtime/iop/iop_device_path.h"
#include "runtime/iop/iop_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Aborts, so that the fuzzer reports the input as a crash, even in builds where assert is compiled
// out.
void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkPath(std::string_view path) {
    using plexo::iop::IopDeviceKind;
    const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(path);
    if (parsed.kind == IopDeviceKind::none) {
        check(parsed.device.empty() && parsed.rest.empty());
        check(plexo::iop::iopModuleKey(path).empty());
        return;
    }
    check(!parsed.device.empty());
    // A native path is kept as written, so the checks on the canonical form below do not apply to
    // it.
    if (parsed.kind == IopDeviceKind::native) {
        check(parsed.rest == path);
        return;
    }
    check(parsed.rest.find('\\') == std::string::npos);
    check(parsed.rest.empty() || parsed.rest[0] != '/');
    std::string again = parsed.rest;
    plexo::iop::normalizeIopPathRest(again);
    // A second pass may only cut a further version suffix.
    check(again.size() <= parsed.rest.size());
    check(plexo::iop::iopModuleKey(path).find('/') == std::string::npos);
}

// Takes up to four bytes and moves the caller's position on. Missing bytes count as zero, so the
// input may end anywhere within an operation.
uint32_t take32(const uint8_t*& data, size_t& size) {
    uint32_t value = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

// A full operation takes nine bytes, an opcode and two words. The opcode alone already shortens
// the input, so the loop ends.
void checkMemory(const uint8_t* data, size_t size) {
    plexo::iop::IopMemory memory;
    std::vector<uint8_t> buffer(4096);
    while (size > 0) {
        const uint8_t op = *data++;
        --size;
        const uint32_t a = take32(data, size);
        const uint32_t b = take32(data, size);
        switch (op % 8) {
        case 0:
            // The alignments are powers of two from 1 to 8 MiB, so some are larger than the whole
            // RAM.
            memory.allocate(b, 1u << (a % 24));
            break;
        case 1:
            memory.allocate(b & 0xFFFFF, 16, a);
            break;
        case 2:
            memory.free(a);
            break;
        case 3:
            memory.write32(a, b);
            // A word has to read back only if it is aligned and, with the top three address bits
            // dropped, inside the 2 MiB of RAM: 0x80000010 counts as 0x10, while 0x80000011 is
            // exempt.
            check(!(a % 4 == 0 && (a & 0x1FFFFFFF) < 0x200000) || memory.read32(a) == b);
            break;
        case 4:
            memory.write8(a, static_cast<uint8_t>(b));
            memory.read16(a);
            break;
        case 5:
            // The length stays below 4096 and so within the buffer, while the address is
            // arbitrary.
            memory.writeBlock(a, buffer.data(), b % buffer.size());
            break;
        case 6:
            memory.readBlock(a, buffer.data(), b % buffer.size());
            memory.zeroBlock(b, a % buffer.size());
            break;
        default:
            memory.readCString(a, b % 64);
            memory.takeInterrupt();
            break;
        }
    }
    // Each block must start at or after the end of the one before, so a single pass checks both
    // order and separation.
    uint32_t end = plexo::iop::iopAllocatorStart;
    for (const plexo::iop::IopMemoryBlock& block : memory.blocks()) {
        check(block.start >= end);
        check(block.size >= 16 && block.size % 16 == 0);
        end = block.start + block.size;
        check(end <= plexo::iop::iopAllocatorEnd);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkPath(std::string_view(reinterpret_cast<const char*>(data), size));
    checkMemory(data, size);
    return 0;
}
