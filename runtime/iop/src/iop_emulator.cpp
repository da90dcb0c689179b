#include "iop_emulator.h"

namespace plexo::iop::detail {

IopEmulator::IopEmulator(IopHost& host) : host_(host) {
    memory_.setCycleCounters(&now_, &cycleBase_);
    reset();
}

void IopEmulator::reset() {
    memory_.reset();
    const std::string folder = host_.hostDirectory(4);
    if (!folder.empty())
        memory_.setCardImage(0, folder + ".ps2");
    cycleBase_ += now_;
    now_ = 0;
}

IrxLoadResult IopEmulator::loadModule(std::string_view, const void*, int32_t) {
    // No IRX loader yet: the facade turns a known module into an HLE module
    // and says so itself.
    return {1, -1, -1};
}

IrxLoadResult IopEmulator::loadModuleBuffer(uint32_t, const void*, int32_t) {
    if (!bufferLoadSaid_) {
        bufferLoadSaid_ = true;
        host_.log(2, "[IOP] IRX loader not built yet: module images in memory are not loaded");
    }
    return {1, -1, -1};
}

IopRpcReply IopEmulator::callRpc(const IopRpcRequest&) {
    return {};
}

bool IopEmulator::stopModule(int32_t, int32_t*) {
    return false;
}

void IopEmulator::advanceEeCycles(uint64_t) {}

void IopEmulator::sifNotice(const SifDmaNotice&) {}

bool IopEmulator::hasServer(uint32_t) const {
    return false;
}

int32_t IopEmulator::moduleIdAt(uint32_t) const {
    return -1;
}

bool IopEmulator::isRangeValid(uint32_t address, uint64_t length) const {
    // RAM through kuseg, kseg0 or kseg1 only; no other segment mirrors it.
    const uint32_t segment = address >> 29;
    if (segment != 0 && segment != 4 && segment != 5)
        return false;
    const uint32_t phys = iopPhys(address);
    if (phys >= iopRamBytes)
        return false;
    return uint64_t{phys} + length <= iopRamBytes;
}

bool IopEmulator::readMemory(uint32_t address, void* destination, uint64_t length) {
    return isRangeValid(address, length) && memory_.readBlock(address, destination, length);
}

bool IopEmulator::writeMemory(uint32_t address, const void* source, uint64_t length) {
    return isRangeValid(address, length) && memory_.writeBlock(address, source, length);
}

bool IopEmulator::clearMemory(uint32_t address, uint64_t length) {
    return isRangeValid(address, length) && memory_.zeroBlock(address, length);
}

bool IopEmulator::freeMemory(int32_t address) {
    return memory_.free(static_cast<uint32_t>(address));
}

} // namespace plexo::iop::detail
