#include "GSRendererSW.h"

namespace isa_native {

void GSRendererSW::BuildDitherRows(std::int16_t rows[4][2][8], std::uint64_t dimx) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const unsigned raw = static_cast<unsigned>(dimx >> (16 * y + 4 * x)) & 7;
            const auto v = static_cast<std::int16_t>(raw >= 4 ? static_cast<int>(raw) - 8
                                                              : static_cast<int>(raw));
            rows[y][0][2 * x] = v;
            rows[y][0][2 * x + 1] = v;
            rows[y][1][2 * x] = v;
            rows[y][1][2 * x + 1] = 0;
        }
}

} // namespace isa_native
