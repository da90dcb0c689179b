/*
 * Defines the one table of constants that setup and drawing code load by fixed offset, so the
 * values must stay in the member order of the struct.
 */
#include "GSScanlineConstants.h"

namespace isa_native {

namespace {
constexpr std::uint32_t kAll = 0xFFFFFFFFu;
// The f32 values 0x3E515A4B, 0xBF8649E9 and 0x401221A2.
constexpr float kC0 = 0.2044460028409958f;
constexpr float kC1 = -1.0491305589675903f;
constexpr float kC2 = 2.2833027839660645f;
} // namespace

// The 15 floats after 8.0 run from -7 to 7, so eight loaded from entry 7 - s give i - s; s = 2
// gives -2 to 5.
const ScanlineConstantTable ScanlineConstants = {
    {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0},
    {kC0, kC1, kC2},
    1.0f,
    {},
    8.0f,
    {-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},
    {{0, 0, 0, 0},
     {kAll, 0, 0, 0},
     {kAll, kAll, 0, 0},
     {kAll, kAll, kAll, 0},
     {0, kAll, kAll, kAll},
     {0, 0, kAll, kAll},
     {0, 0, 0, kAll},
     {0, 0, 0, 0}},
    {4, 4, 4, 4},
    {{0, 1, 2, 3}, {-1, 0, 1, 2}, {-2, -1, 0, 1}, {-3, -2, -1, 0}},
    {{kC0, kC0, kC0, kC0}, {kC1, kC1, kC1, kC1}, {kC2, kC2, kC2, kC2}, {1, 1, 1, 1}},
    {},
    {0, 2, 8, 10, 16, 18, 24, 26},
};

} // namespace isa_native
