// IRX placement and relocation under arbitrary images: every outcome is one
// of the four statuses, a placed module lies inside IOP RAM in the block it
// owns, a refused one leaves no block behind, and reading the same bytes
// back out of IOP memory as an ELF image never runs past RAM.

#include "iop_irx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plexo::iop;
    using namespace plexo::iop::detail;
    const std::span<const uint8_t> image(data, size);
    {
        IopMemory memory;
        const IrxPlacement placed = placeIrx(image, memory);
        check(placed.status <= 3);
        if (placed.status == 0) {
            check(placed.ownsBlock);
            check(placed.size % 256 == 0 && placed.size > 0);
            check(uint64_t{placed.base} + placed.size <= iopRamBytes);
            const auto block = memory.findBlock(placed.base);
            check(block && block->start == placed.base && block->size >= placed.size);
            check(memory.blocks().size() == 1);
            check(memory.free(placed.base));
        } else {
            check(memory.blocks().empty());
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
