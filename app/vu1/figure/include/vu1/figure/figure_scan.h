#pragma once

// What the raw bytes of one VIF1 send hold for figure interpolation: the bone
// matrices of figure parts with their vertex data, the object matrices and
// the camera blocks, each with its byte offset in the send so that a copy of
// the send can be patched where the game's own unpack reads it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskar2 {

inline constexpr std::uint64_t figHashSeed = 0x14650FB0739D0383ull;
inline constexpr std::size_t figMicroMemoryBytes = 16384;

// 64-bit FNV-1a steps from a running value.
std::uint64_t figHashBytes(std::uint64_t h, const void* data, std::size_t bytes);

struct FigurePart {
    std::uint32_t offsets[8] = {};
    float matrices[8][16] = {};
    std::uint8_t matrixCount = 0;
    std::uint8_t startsAt35or75 = 0;
    std::uint8_t patchable = 1;
    std::uint64_t identityKey = 0;
    std::uint32_t vertexTotal = 0;
    float localVertices[6][3] = {};
    std::uint8_t vertexCount = 0;
    std::uint64_t programKey = 0;
    float centroid[3] = {};
    float worldVertices[6][3] = {};

    // World vertices through the anchor matrix (matrix 7 of an eight-matrix
    // part, else matrix 0) and their mean; zero without vertices.
    void computeCentroid();
};

struct ObjectMatrixRecord {
    std::uint32_t offset = 0;
    float matrix[16] = {};
    std::uint8_t patchable = 0;
    std::uint64_t key = figHashSeed;
};

struct ZeroBlock {
    std::uint32_t offset = 0;
    std::uint32_t count = 0; // quadwords, at most 21
    std::uint8_t data[336] = {};
    std::uint8_t patchable = 0;
};

struct FigureScan {
    std::vector<FigurePart> parts;
    std::vector<ObjectMatrixRecord> objectMatrices;
    std::vector<ZeroBlock> cameraBlocks;
    std::vector<ZeroBlock> zeroBlocks;
    std::uint32_t entry0Runs = 0;
    std::uint32_t unknownCodes = 0;
    std::uint8_t truncated = 0;

    // Clears the scan and fills it from the send. microMemory is the 16 KiB
    // of VU1 micro memory as the send found it (null: all zero); the scan
    // keeps its own copy and reuses its storage from one scan to the next.
    void scan(const std::uint8_t* send, std::size_t bytes, const std::uint8_t* microMemory);

private:
    std::vector<std::uint8_t> micro_;
    std::vector<std::uint64_t> accumulators_;
};

FigureScan makeFigureScan(const std::uint8_t* send, std::size_t bytes,
                          const std::uint8_t* microMemory);

} // namespace veskar2
