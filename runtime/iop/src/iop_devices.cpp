/*
 * Answers guest calls into three IOP libraries on the host. Each dispatchImport takes an import
 * index and the guest's registers, reads its arguments from gpr[4] upward and leaves the result in
 * v0. Returning true ends the call, while false lets the emulator look for a guest module that
 * exports the function. The device table also runs guest init and deinit routines through the
 * executor, and these can call back into the table while a change is in progress.
 */
#include "iop_devices.h"

namespace plexo::iop::detail {
namespace {

constexpr uint32_t channelCount = 13;
// Two consecutive import indices share an entry, so the order follows the indices, not the
// addresses: 14 and 15 use the first, 26 and 27 the last.
constexpr uint32_t globalRegisters[7] = {0x1F8010F0, 0x1F801570, 0x1F8015F0, 0x1F8010F4,
                                         0x1F801574, 0x1F80157C, 0x1F801578};

// Channels from 7 up sit in a second bank: channel 8 with offset 4 gives 0x1F801514. Callers must
// keep the channel below channelCount.
uint32_t channelRegister(uint32_t channel, uint32_t offset) {
    return channel < 7 ? 0x1F801080 + 16 * channel + offset
                       : 0x1F801500 + 16 * (channel - 7) + offset;
}

} // namespace

bool IopDmacman::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t c = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    v0 = 0;
    if (index >= 4 && index <= 11) {
        // Even indices write and odd ones read: 4 and 5 give offset 0, 10 and 11 give offset 12.
        const uint32_t offset = ((index - 4) / 2) * 4;
        if (c >= channelCount)
            return true;
        if (index % 2 == 0)
            memory_.write32(channelRegister(c, offset), a1);
        else
            v0 = memory_.read32(channelRegister(c, offset));
        return true;
    }
    if (index >= 14 && index <= 27) {
        const uint32_t address = globalRegisters[(index - 14) / 2];
        if (index % 2 == 0)
            memory_.write32(address, c);
        else
            v0 = memory_.read32(address);
        return true;
    }
    if (index == 28) {
        if (c == 6 || c >= channelCount)
            return true;
        // The MIPS calling convention passes four arguments in registers; the fifth lies on the
        // guest stack at sp + 16.
        const uint32_t d = memory_.read32(cpu.gpr[iopRegSp] + 16);
        memory_.write32(channelRegister(c, 0), a1 & 0xFFFFFF);
        memory_.write32(channelRegister(c, 4), (a3 << 16) | (a2 & 0xFFFF));
        // This leaves bit 0x01000000 clear; index 32 sets it in a separate call.
        memory_.write32(channelRegister(c, 8), d == 0 ? 0x40000200 : 0x200 | (d & 1));
        v0 = 1;
        return true;
    }
    if (index == 32) {
        if (c < channelCount)
            memory_.write32(channelRegister(c, 8),
                            memory_.read32(channelRegister(c, 8)) | 0x01000000);
        return true;
    }
    if (index >= 33 && index <= 35) {
        if (c >= channelCount)
            return true;
        const uint32_t address = c < 7 ? 0x1F8010F0 : 0x1F801570;
        // Each channel owns four bits. Index 33 replaces the low three, 34 sets the top one and 35
        // clears it, so the neighbouring channels keep theirs.
        const uint32_t shift = 4 * (c < 7 ? c : c - 7);
        uint32_t value = memory_.read32(address);
        if (index == 33)
            value = (value & ~(7u << shift)) | ((a1 & 7) << shift);
        else if (index == 34)
            value |= 8u << shift;
        else
            value &= ~(8u << shift);
        memory_.write32(address, value);
        return true;
    }
    return true;
}

bool IopHeaplib::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5];
    switch (index) {
    case 4:
        v0 = memory_.allocate(16, 16);
        return true;
    case 5:
        if (a0 != 0)
            memory_.free(a0);
        v0 = 0;
        return true;
    case 6:
        // The size comes from a1; the handle in a0 is not consulted.
        v0 = memory_.allocate(a1, 16);
        return true;
    case 7:
        v0 = memory_.free(a1) ? 0 : static_cast<uint32_t>(-1);
        return true;
    case 8:
        v0 = memory_.largestFreeBlock();
        return true;
    case 11:
        v0 = 0;
        return true;
    case 15: {
        const auto block = memory_.findBlock(a0);
        v0 = block ? block->size : static_cast<uint32_t>(-1);
        return true;
    }
    default:
        return false;
    }
}

bool IopIomanDevices::dispatchImport(uint32_t index, IopCpuState& cpu, IopGuestExecutor& executor) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4];
    if (index == 20) {
        v0 = static_cast<uint32_t>(-1);
        if (a0 == 0 || devices_.size() >= deviceLimit)
            return true;
        const uint32_t namePointer = memory_.read32(a0);
        const uint32_t operations = memory_.read32(a0 + 16);
        const std::string name = namePointer ? memory_.readCString(namePointer, 64) : std::string();
        if (namePointer == 0 || operations == 0 || name.empty())
            return true;
        const uint32_t gp = cpu.gpr[iopRegGp];
        devices_.push_back({a0, gp, name});
        const uint32_t init = memory_.read32(operations);
        // The call runs on its own register state, so the -1 already in v0 survives it. A guest
        // exception in init also comes back as -1 and counts as a refusal.
        if (init != 0 && executor.call(init, a0, 0, 0, 0, gp) < 0) {
            devices_.pop_back();
            return true;
        }
        v0 = 0;
        return true;
    }
    if (index == 21) {
        const std::string name = memory_.readCString(a0, 64);
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->name != name)
                continue;
            // A copy is needed because guest code run below may resize the vector and invalidate
            // the iterator.
            const IopDeviceRecord record = *it;
            const uint32_t operations = memory_.read32(record.device + 16);
            const uint32_t deinit = operations ? memory_.read32(operations + 4) : 0;
            if (operations != 0 && deinit != 0)
                executor.call(deinit, record.device, 0, 0, 0, record.gp);
            // The deinit routine may have changed the table.
            for (auto again = devices_.begin(); again != devices_.end(); ++again)
                if (again->device == record.device && again->name == record.name) {
                    devices_.erase(again);
                    break;
                }
            v0 = 0;
            return true;
        }
        v0 = static_cast<uint32_t>(-1);
        return true;
    }
    return false;
}

} // namespace plexo::iop::detail
