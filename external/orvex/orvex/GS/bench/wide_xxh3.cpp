// XXH3 built for the program's vector width, as the texture cache builds it,
// for the hashing benchmarks' reference.

#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vxbench {

std::uint64_t WideXxh3(const void* data, std::size_t bytes) {
    return XXH3_64bits(data, bytes);
}

} // namespace vxbench
