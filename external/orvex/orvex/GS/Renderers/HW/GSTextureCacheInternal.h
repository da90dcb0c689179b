#pragma once

// Rectangle tests the texture cache's write and read-back files share.

#include <algorithm>

#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs::tc_detail {

using hw_draw_detail::intersect;
using hw_draw_detail::rectEmpty;

inline bool rectContains(const GSVector4i& outer, const GSVector4i& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

inline GSVector4i united(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Whether x lies wholly under the target's dirty areas, whose memory is
// newer: inside their bounding rectangle is not enough when they lie apart.
bool dirtyAreasCover(const GSTextureCache::Target* t, const GSVector4i& x);

} // namespace OrvexGs::tc_detail
