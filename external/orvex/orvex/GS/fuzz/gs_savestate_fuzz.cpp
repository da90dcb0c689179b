// Damaged savestate images into Defrost, then random transfer registers and
// image data into PATH3 of whatever state the load left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;

namespace {

// The input: a control byte, then bytes laid over the register part of a
// good image (offsets 0-424) and over what follows local memory (the paths,
// Q and the CLUT), then GIF data.
struct Fixture {
    vxtest::RecordingGSRenderer* gs;
    std::vector<std::uint8_t> good;
};

Fixture& fixture() {
    static Fixture f = [] {
        GSConfig.renderer = GSRendererType::SW;
        Fixture x;
        x.gs = new vxtest::RecordingGSRenderer();
        x.gs->keepDraws = false;
        x.good.assign(GSState::kSavestateSize, 0);
        GSFreezeData fd;
        fd.size = x.good.size();
        fd.data = x.good.data();
        x.gs->Freeze(fd, false);
        return x;
    }();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    if (size < 3) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const std::size_t cut = std::size_t{data[1]} | std::size_t{data[2]} << 8;
    data += 3;
    size -= 3;
    std::vector<std::uint8_t> image = f.good;
    const std::size_t head = std::min<std::size_t>(size, 425);
    std::memcpy(image.data(), data, head);
    data += head;
    size -= head;
    constexpr std::size_t kPaths = 425 + 4 * 1024 * 1024;
    const std::size_t tail = std::min<std::size_t>(size, image.size() - kPaths);
    if (control & 1) {
        std::memcpy(image.data() + kPaths, data, tail);
        data += tail;
        size -= tail;
    }
    // A buffer of exactly the size handed over: reading past it is caught.
    const std::size_t n = (control & 2) ? image.size() - std::min(cut, image.size()) : image.size();
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(n, 1)]);
    std::memcpy(exact.get(), image.data(), n);
    GSFreezeData fd;
    fd.size = n;
    fd.data = exact.get();
    f.gs->Defrost(fd);

    std::vector<std::uint64_t> piece((size + 15) / 16 * 2, 0);
    if (!piece.empty()) {
        std::memcpy(piece.data(), data, size);
        f.gs->TransferPath3(reinterpret_cast<const std::uint8_t*>(piece.data()),
                            static_cast<std::uint32_t>(piece.size() / 2));
    }
    f.gs->Flush(GSFlushContextChange);
    f.gs->draws.clear();
    f.gs->clutReads.clear();
    f.gs->transfers.clear();
    return 0;
}
