#pragma once

// The byte table shared by the emitter's tests and its dump tool.

#include "emit_buffer.h"

#include <functional>
#include <string>
#include <vector>

namespace emittest {

struct ByteCase {
    std::string name;
    std::function<void()> emit;
    Bytes expected;
    bool avx = false;
    std::int64_t rbxBase = 0; // 0: none
};

inline constexpr std::size_t kByteTableBufferSize = 16384;
// The page-aligned buffer the table's address cases are computed against.
std::uint8_t* byteTableBuffer();
std::vector<ByteCase> byteTable();
// The dispatchers' frame (save-RBP, extra offset 0) without AVX.
Bytes framePrologueSse();
Bytes frameEpilogueSse();

} // namespace emittest
