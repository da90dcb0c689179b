// The rules every producer of a scanline selector keeps and the scanline
// functions rely on.

#include "GSScanlineData.h"

namespace isa_native {

// Rules are tested in order and the first broken one is returned as a string literal, which needs
// no freeing. An all-zero selector passes.
const char* ScanlineKeyFault(ScanlineKey k) {
    if (k._zero != 0)
        return "reserved bits set";
    if (k.tfx > 4)
        return "texture function above 4";
    if (k.mmin == 3)
        return "mipmap mode 3";
    if (k.abea == 3 || k.abeb == 3 || k.abed == 3)
        return "blend operand 3";
    // Format 3 is accepted as long as the matching path is off, so a depth-only selector may carry
    // fpsm 3.
    if (k.fb() != 0 && k.fpsm == 3)
        return "frame used without a frame format";
    if (k.zb() != 0 && k.zpsm == 3)
        return "depth used without a depth format";
    if (k.notest && (k.prim != 3 || k.ftest || k.ztest))
        return "notest outside an untested sprite";
    if (k.edge && (!k.aa1 || k.zw))
        return "edge variant of a selector that is not an edge selector";
    if (k.prim == 3 && k.tfx != 4 && k.mmin == 0 && !k.fst)
        return "sprite without mipmapping and without fst";
    return nullptr;
}

} // namespace isa_native
