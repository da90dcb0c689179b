// IRX placement and relocation under arbitrary images: every outcome is one
// of the four statuses, a placed module lies inside IOP RAM in the block it
// owns, a refused one leaves no block behind, loading (copies and
// relocations alike) changes no byte outside the module's block, and reading
// the same bytes back out of IOP memory as an ELF image never runs past RAM.

#include "iop_irx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

constexpr uint8_t ramFill = 0xA5;

// Calls changed(address) for every byte of RAM that no longer holds the fill.
template <class Changed> void forEachChangedByte(const uint8_t* ram, Changed changed) {
    static const std::vector<uint8_t> fill(plexo::iop::iopRamBytes, ramFill);
    constexpr uint32_t chunk = 4096;
    for (uint32_t at = 0; at < plexo::iop::iopRamBytes; at += chunk)
        if (std::memcmp(ram + at, fill.data() + at, chunk) != 0)
            for (uint32_t i = at; i < at + chunk; ++i)
                if (ram[i] != ramFill)
                    changed(i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plexo::iop;
    using namespace plexo::iop::detail;
    const std::span<const uint8_t> image(data, size);
    {
        IopMemory memory;
        // Filled behind the memory's back, so no byte counts as written.
        std::memset(memory.ram(), ramFill, iopRamBytes);
        const IrxPlacement placed = placeIrx(image, memory);
        check(placed.status <= 3);
        if (placed.status == 0) {
            check(placed.ownsBlock);
            check(placed.size % 256 == 0 && placed.size > 0);
            check(uint64_t{placed.base} + placed.size <= iopRamBytes);
            const auto block = memory.findBlock(placed.base);
            check(block && block->start == placed.base && block->size >= placed.size);
            check(memory.blocks().size() == 1);
            forEachChangedByte(memory.ram(), [&](uint32_t at) {
                check(at >= placed.base && at - placed.base < placed.size);
            });
            check(memory.free(placed.base));
        } else {
            check(memory.blocks().empty());
            // Freeing the block it was given unmarked what was written there;
            // a write anywhere else is still marked.
            forEachChangedByte(memory.ram(),
                               [&](uint32_t at) { check(!memory.isRangeWritten(at, 1)); });
        }
    }
    if (size <= 0x100000) {
        IopMemory memory;
        const uint32_t at = memory.allocate(static_cast<uint32_t>(size), 16);
        if (at != 0 && memory.writeBlock(at, data, size)) {
            const auto bytes = readElfFromIop(memory, at);
            if (bytes)
                check(bytes->size() <= iopRamBytes - at);
        }
    }
    return 0;
}
