// inflateRaw beside zlib: every stream zlib decodes, this decoder decodes to
// the same bytes (and at exactly that size); a stream zlib refuses is
// accepted only when it uses a one-symbol code longer than one bit, which
// the format allows and zlib does not. zlib accepts a distance code without
// symbols, which this decoder refuses; such streams are counted apart.
#include "veskar2/zip_unpacker.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRoom = 1 << 20;
    static std::vector<std::uint8_t> zout(kRoom);
    static std::vector<std::uint8_t> mine(kRoom);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        std::abort();
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = zout.data();
    z.avail_out = static_cast<uInt>(kRoom);
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t zsize = z.total_out;
    inflateEnd(&z);

    veskar2::InflateReport report;
    const bool ended = veskar2::inflateRawMeasure(data, size, mine.data(), kRoom, report);
    if (rc == Z_STREAM_END) {
        if (!ended) {
            if (!report.emptyDistanceCode) {
                std::abort();
            }
            return 0;
        }
        if (report.produced != zsize || std::memcmp(mine.data(), zout.data(), zsize) != 0) {
            std::abort();
        }
        if (!veskar2::inflateRaw(data, size, mine.data(), zsize)) {
            std::abort();
        }
        if (zsize > 0 && veskar2::inflateRaw(data, size, mine.data(), zsize - 1)) {
            std::abort();
        }
    } else if (rc != Z_BUF_ERROR || zsize < kRoom) {
        // zlib refused the stream or it ran out of input.
        if (ended && !report.oneSymbolLongCode) {
            std::abort();
        }
    }
    return 0;
}
