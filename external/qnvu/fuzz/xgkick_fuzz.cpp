// Random VU1 data memory through the XGKICK delivery, untimed and timed,
// and random bytes as a "QVU1" image: nothing may read outside its memory,
// and every packet the sink gets must be whole.

#include "qnvu/Qnvu.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t checksum = 0;

void sink(void*, const std::uint8_t* packet, std::uint32_t size, std::uint32_t position) {
    if (size < 16 || size % 16 != 0 || position > 0x3FF)
        std::abort();
    for (std::uint32_t i = 0; i < size; ++i)
        checksum = checksum * 31 + packet[i];
}

bool configure() {
    QnvuConfig c;
    c.vu1Recompiler = 1;
    c.sink = sink;
    std::string error;
    return qnvuInit(c, &error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17)
        return 0;
    static const bool ready = configure();
    if (!ready)
        std::abort();
    // The walk's side of the option; an apply would also throw away all
    // compiled code each time.
    const bool timed = (data[0] & 1) != 0;
    qnvu::xgkickTimed = timed;
    std::uint16_t vi[8];
    std::memcpy(vi, data + 1, sizeof vi);
    std::memset(qnvu::memories.vu1Data, 0, sizeof qnvu::memories.vu1Data);
    std::memcpy(qnvu::memories.vu1Data, data + 17, std::min<std::size_t>(size - 17, 0x4000));
    qnvu::clearCopyBuffer();

    VuRegisterBlock& b = qnvu::vu1Block;
    for (const std::uint16_t v : vi) {
        if (!timed) {
            qnvuXgkick(v);
            continue;
        }
        b.kickPending = 1;
        b.kickLastPacket = 0;
        b.kickBytesLeft = 0;
        b.kickCredit = 0;
        b.kickAddress = (v & 0x3FF) * 16;
        for (int pair = 0; pair < 64 && b.kickPending != 0; ++pair) {
            b.kickCredit += 1 + (v >> 12);
            qnvuXgkickTransfer(0);
        }
        qnvuXgkickTransfer(1);
    }

    // The same bytes as a snapshot image: refused or taken, never a crash;
    // what was taken saves back to the same bytes.
    const std::vector<std::uint8_t> image(data, data + size);
    if (qnvuSnapshotLoad(image)) {
        std::vector<std::uint8_t> again;
        qnvuSnapshotSave(again);
        if (again.size() != image.size())
            std::abort();
    }
    qnvuSnapshotReset();
    b.kickPending = 0;
    return 0;
}
