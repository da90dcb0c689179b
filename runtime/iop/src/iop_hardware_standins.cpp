#include "iop_hardware_standins.h"

#include <cstdio>
#include <mutex>

namespace plexo::iop::detail {
namespace {

void sayOnce(std::once_flag& flag, const char* text) {
    std::call_once(flag, [text] { std::fprintf(stderr, "%s\n", text); });
}

std::once_flag spu2Said;

void spu2Missing() {
    sayOnce(spu2Said, "[iop:spu2] IOP-side SPU2 model not built yet: its registers read 0, no "
                      "DMA finishes and no sound is mixed");
}

} // namespace

void IopSpu2Model::reset() {
    transferAddress_[0] = transferAddress_[1] = 0;
}

uint16_t IopSpu2Model::readRegister(uint32_t) {
    spu2Missing();
    return 0;
}

void IopSpu2Model::writeRegister(uint32_t, uint16_t) {
    spu2Missing();
}

uint32_t IopSpu2Model::dma(int core, uint32_t transferAddress, uint32_t, int) {
    spu2Missing();
    // The transfer never runs, so its address never moves.
    transferAddress_[core & 1] = transferAddress;
    return 0;
}

void IopSpu2Model::stopAutoDma(int) {}

void IopSpu2Model::mix(uint32_t, std::vector<int16_t>&) {
    spu2Missing();
}

uint32_t IopSpu2Model::currentTransferAddress(int core) const {
    return transferAddress_[core & 1];
}

uint32_t IopSpu2Model::takeEvents() {
    return 0;
}

} // namespace plexo::iop::detail
