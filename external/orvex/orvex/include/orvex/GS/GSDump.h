#pragma once

// GS dumps and PNG files written by the GS core.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace OrvexGs {

// The GS dump writer: a stream of packets. The state owns at most one.
class GSDumpBase {
public:
    virtual ~GSDumpBase();

    // Appends a transfer packet (type 0, path, 32-bit little-endian size, the
    // bytes); nothing for size 0.
    void Transfer(int path, const std::uint8_t* data, std::size_t size);

protected:
    // Where the packet bytes go.
    virtual void AppendRaw(const void* data, std::size_t size) = 0;
};

// A dump kept in memory (the tests' and the state's stand-in writer).
class GSDumpMemory final : public GSDumpBase {
public:
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

protected:
    void AppendRaw(const void* data, std::size_t size) override;

private:
    std::vector<std::uint8_t> m_bytes;
};

namespace GSPngWriter {

enum Kind : int {
    RGB_PNG = 1,   // colour only, ".png"
    RGB_A_PNG = 2, // colour ".png" plus alpha "_alpha.png"
};

// Writes 32-bit pixels (red in the low byte); the last four characters of
// `file` are replaced by the kind's suffix. Compression 10 and above is 1.
bool Write(int kind, const std::string& file, const std::uint32_t* data, int width, int height,
           int pitch, int compression, bool rbSwapped = false);

} // namespace GSPngWriter

} // namespace OrvexGs
