// KickCapture::replaySend over any bytes: register codes, UNPACKs, MPGs and
// DIRECTs of any length must stay inside the two VU1 memories and the send,
// and the records must describe exactly the bytes they hold. Programs start
// on qnvu's VU1 interpreter with a small slice and cycle limit.

#include "veskar2/vu1/kick_capture.h"

#include "qnvu/Qnvu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

veskar2::KickCapture& record() {
    static veskar2::KickCapture k;
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        veskar2::KickCapture& k = record();
        QnvuConfig c;
        c.vu1Recompiler = 0;
        c.vu0Recompiler = 0;
        c.sink = veskar2::KickCapture::collectSink;
        c.sinkContext = &k;
        std::string error;
        if (!qnvuInit(c, &error))
            std::abort();
        k.dataMemory = qnvuVu1DataMemory();
        k.microMemory = qnvuVu1MicroMemory();
        k.timing = 0;
        k.cycleSlice = 256;
        k.cycleLimit = 4096;
        return true;
    }();
    (void)ready;
    veskar2::KickCapture& k = record();
    k.clear();
    k.stopped = 0;
    // The first byte picks the starting VIF registers.
    if (size > 0) {
        k.cycle = data[0] & 0x0F ? (data[0] & 3) + 1 + (((data[0] >> 2) & 3) + 1) * 256 : 0;
        k.mode = (data[0] >> 4) & 3;
        k.pendingImage = (data[0] & 0xC0) == 0xC0 ? data[0] & 0x3F : 0;
    }
    k.replaySend(data, static_cast<std::uint32_t>(size));
    // A program cut at the limit is finished before the next input starts.
    if (qnvuVu1RunState())
        qnvuFinishVu1(4096);
    std::uint64_t kickTotal = 0, directTotal = 0;
    for (const veskar2::KickEntry& e : k.kickEntries) {
        if (e.offset != kickTotal)
            std::abort();
        kickTotal += e.size;
    }
    for (const veskar2::KickEntry& e : k.directEntries) {
        if (e.offset != directTotal)
            std::abort();
        directTotal += e.size;
    }
    if (kickTotal != k.kickBytes.size() || directTotal != k.directBytes.size() ||
        k.order.size() != k.kickEntries.size() + k.directEntries.size() ||
        directTotal > size + 16 * k.directEntries.size())
        std::abort();
    return 0;
}
