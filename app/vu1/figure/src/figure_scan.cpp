/*
 * Walks a stream of VIF codes once and records where matrices and camera data sit in it. Each
 * code's length is worked out first, then its effect is applied to a small state: write cycle,
 * mode, microprogram, current part and pending object record. Matrix uploads open or extend a
 * part, and the vertex uploads that follow feed its counts and hash. After the walk, each part
 * gets an identityKey that leaves out its matrices, so it can be recognised after it has moved.
 */
#include "vu1/figure/figure_scan.h"

#include <algorithm>
#include <cstring>

namespace veskar2 {

// FNV-1a with the running state passed in, so hashing two pieces in turn equals hashing them
// joined.
std::uint64_t figHashBytes(std::uint64_t h, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

namespace {

// Feeds the low byte first whatever the host's byte order, so keys do not depend on the machine.
// hashU64 does the same.
std::uint64_t hashU32(std::uint64_t h, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    return figHashBytes(h, b, 4);
}

std::uint64_t hashU64(std::uint64_t h, std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return figHashBytes(h, b, 8);
}

// Built from single bytes because codes are little-endian and the pointer need not be aligned.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// UNPACK commands with the mask bit 0x10 clear. scan drops that bit before comparing, so masked
// uploads match too.
constexpr std::uint32_t kV4_32 = 0x6C;
constexpr std::uint32_t kV3_32 = 0x68;
constexpr std::uint32_t kV2_32 = 0x64;

} // namespace

// Fills worldVertices and centroid from the sampled vertices, at most six of them. scan does not
// call it, so both fields depend on a separate call. An eight-matrix part is placed by its last
// matrix, any other by its first.
void FigurePart::computeCentroid() {
    const float* m = matrices[matrixCount == 8 ? 7 : 0];
    double sum[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < vertexCount; ++i) {
        const float x = localVertices[i][0];
        const float y = localVertices[i][1];
        const float z = localVertices[i][2];
        for (int k = 0; k < 3; ++k) {
            // The vertex is a row vector and the translation sits in m[12] to m[14], so vertex (1,
            // 0, 0) lands on m[0..2] plus m[12..14].
            const float v = x * m[k] + y * m[4 + k] + z * m[8 + k] + m[12 + k];
            worldVertices[i][k] = v;
            sum[k] += v;
        }
    }
    for (int k = 0; k < 3; ++k) {
        centroid[k] = vertexCount == 0 ? 0.0f : static_cast<float>(sum[k] / vertexCount);
    }
    for (int i = vertexCount; i < 6; ++i) {
        worldVertices[i][0] = worldVertices[i][1] = worldVertices[i][2] = 0.0f;
    }
}

// Resets everything from an earlier scan, so one object can be reused and its vectors keep their
// capacity. microMemory is the program memory before the send; null stands for all zeros, and a
// null send gives an empty scan.
void FigureScan::scan(const std::uint8_t* send, std::size_t bytes,
                      const std::uint8_t* microMemory) {
    parts.clear();
    objectMatrices.clear();
    cameraBlocks.clear();
    zeroBlocks.clear();
    accumulators_.clear();
    entry0Runs = 0;
    unknownCodes = 0;
    truncated = 0;
    micro_.resize(figMicroMemoryBytes);
    if (microMemory != nullptr) {
        std::memcpy(micro_.data(), microMemory, figMicroMemoryBytes);
    } else {
        std::fill(micro_.begin(), micro_.end(), std::uint8_t{0});
    }
    parts.reserve(bytes / 1024);
    if (send == nullptr) {
        bytes = 0;
    }

    std::uint32_t cl = 1;
    std::uint32_t wl = 1;
    std::uint32_t mode = 0;
    std::uint64_t programHash = 0;
    bool changed = true;
    std::uint64_t programKey = 0;
    // Indexes and not pointers, since both vectors may reallocate as they grow. -1 means none.
    long current = -1; // index of the current part
    long pending = -1; // index of the pending object record
    std::uint32_t lastMatrixAddr = 0;
    std::uint32_t announced = 0;

    std::size_t pos = 0;
    // pos stays at or below bytes thanks to the length check further down, so the subtraction
    // cannot wrap.
    while (bytes - pos >= 4) {
        const std::uint32_t code = readU32(send + pos);
        const std::uint32_t imm = code & 0xFFFF;
        const std::uint32_t num = (code >> 16) & 0xFF;
        // Masks off the top bit, the interrupt flag, which does not alter the command.
        const std::uint32_t cmd = (code >> 24) & 0x7F;
        std::size_t length = 0;
        bool known = true;
        if (cmd <= 0x07 || cmd == 0x10 || cmd == 0x11 || cmd == 0x13 || cmd == 0x14 ||
            cmd == 0x15 || cmd == 0x17) {
            length = 0;
        } else if (cmd == 0x20) {
            length = 4;
        } else if (cmd == 0x30 || cmd == 0x31) {
            length = 16;
        } else if (cmd == 0x4A) {
            length = std::size_t(num == 0 ? 256 : num) * 8;
        } else if (cmd == 0x50 || cmd == 0x51) {
            length = std::size_t(imm == 0 ? 65536 : imm) * 16;
        } else if (cmd >= 0x60) {
            const std::uint32_t n = num == 0 ? 256 : num;
            // When wl exceeds cl the unit fills in vectors of its own, so fewer are read than num
            // says. With cl 1, wl 4 and num 8, only 2 vectors are in the stream.
            const std::uint32_t vectors = cl >= wl ? n : cl * (n / wl) + std::min(cl, n % wl);
            const std::uint32_t vn = (cmd >> 2) & 3;
            const std::uint32_t vl = cmd & 3;
            static constexpr std::uint32_t widths[4] = {32, 16, 8, 16};
            // V4-5 packs a vector into 16 bits; the other formats take vn + 1 elements of the
            // given width. Data is padded to four bytes: three V3-16 vectors are 18 bytes and take
            // up 20.
            const std::uint32_t bits = (vn == 3 && vl == 3) ? 16 : (vn + 1) * widths[vl];
            length = (std::size_t((bits + 7) / 8) * vectors + 3) & ~std::size_t{3};
        } else {
            known = false;
        }
        // Without a known length the next code cannot be found, so the walk ends and keeps what it
        // has gathered.
        if (!known) {
            unknownCodes += 1;
            break;
        }
        const std::size_t dataPos = pos + 4;
        if (bytes - dataPos < length) {
            truncated = 1;
            break;
        }
        const std::uint8_t* data = send + dataPos;
        pos = dataPos + length;

        if (cmd == 0x01) { // STCYCL
            // A zero is read as 1, which also keeps the divisions by wl valid.
            cl = (imm & 0xFF) == 0 ? 1 : (imm & 0xFF);
            wl = ((imm >> 8) & 0xFF) == 0 ? 1 : ((imm >> 8) & 0xFF);
        } else if (cmd == 0x05) { // STMOD
            mode = imm & 3;
        } else if (cmd == 0x4A) { // MPG
            const std::size_t base = std::size_t(imm) * 8;
            for (std::size_t i = 0; i < length; ++i) {
                micro_[(base + i) & 0x3FFF] = data[i];
            }
            // Only the first 2048 bytes are hashed, so an upload above them leaves the hash valid,
            // unless it runs past 0x4000 and wraps to the start. Base 0x3FC0 with 0x80 bytes
            // overwrites the first 0x40.
            if (base < 0x800 || base + length > 0x4000) {
                changed = true;
            }
        } else if (cmd == 0x14 || cmd == 0x15) { // MSCAL, MSCALF
            // Hashed at most once per change of the program. The | 1 keeps the result nonzero,
            // because a programKey of 0 means that entry 0 is not the last program started.
            if (imm == 0 && changed) {
                programHash = figHashBytes(figHashSeed, micro_.data(), 2048) | 1;
                changed = false;
            }
            programKey = imm == 0 ? programHash : 0;
            if (programKey != 0) {
                entry0Runs += 1;
            }
            // Starting a program closes the current part. MSCNT, 0x17, is not handled here and
            // leaves it open.
            current = -1;
        } else if (cmd >= 0x60) {
            const std::uint32_t addr = imm & 0x3FF;
            const std::uint32_t n = num == 0 ? 256 : num;
            const bool flg = (imm & 0x8000) != 0;
            const bool masked = (cmd & 0x10) != 0;
            const std::uint32_t kind = cmd & 0x6F;
            // True when the stream's bytes arrive in memory unaltered and without gaps. Only then
            // does overwriting them in the stream put exactly that matrix in memory.
            const bool plain = !masked && mode == 0 && cl == wl;
            const auto offset = static_cast<std::uint32_t>(dataPos);

            if (!flg && pending >= 0) {
                for (std::uint32_t c = 0; c < n; ++c) {
                    // With cl above wl the writes skip addresses. At cl 4, wl 1 and address 20,
                    // vector 1 goes to 24 and so overwrites the object matrix in 21 to 24, which
                    // ends the pending record.
                    const std::uint32_t slot = cl > wl ? (c / wl) * cl + c % wl : c;
                    const std::uint32_t a = (slot + addr) & 1023;
                    if (a >= 21 && a <= 24) {
                        pending = -1;
                        break;
                    }
                }
            }
            if (!flg && addr == 0 && kind == kV4_32 && n >= 8) {
                ZeroBlock block;
                block.offset = offset;
                block.count = std::min<std::uint32_t>(n, 21);
                const std::size_t copied = std::min<std::size_t>(length / 16, block.count);
                std::memcpy(block.data, data, copied * 16);
                block.patchable = plain && length >= std::size_t(block.count) * 16;
                // Blocks of 8 to 11 vectors go to zeroBlocks only, 12 to 21 to both lists, and
                // longer ones to cameraBlocks only. Twelve vectors are 192 bytes, as far as
                // patchInBetweenSend reads into the first camera block.
                if (n <= 21) {
                    zeroBlocks.push_back(block);
                }
                if (n >= 12) {
                    cameraBlocks.push_back(block);
                    continue;
                }
            }
            if (!flg && addr == 21 && kind == kV4_32 && n == 4 && length >= 64) {
                ObjectMatrixRecord record;
                record.offset = offset;
                std::memcpy(record.matrix, data, 64);
                record.patchable = plain && length == 64;
                objectMatrices.push_back(record);
                pending = static_cast<long>(objectMatrices.size()) - 1;
                current = -1;
                continue;
            }
            if (programKey != 0 && kind == kV4_32 && n == 4 && !flg) {
                bool continues = false;
                if (current >= 0) {
                    const FigurePart& part = parts[current];
                    // A matrix extends the part only if no vertices have come yet and it follows
                    // directly on the last one. Uploads at 31, 35 and 39 make one part of three; a
                    // part that starts at 35 or 75 may reach eight.
                    if (part.vertexTotal == 0 && lastMatrixAddr + 4 == addr) {
                        continues = part.startsAt35or75
                                        ? part.matrixCount < 8
                                        : part.matrixCount < 3 && (addr == 35 || addr == 39 ||
                                                                   addr == 75 || addr == 79);
                    }
                }
                if (!continues) {
                    parts.emplace_back();
                    // Kept the same length as parts, as the two are read with one index.
                    accumulators_.push_back(figHashSeed);
                    current = static_cast<long>(parts.size()) - 1;
                    parts[current].programKey = programKey;
                    parts[current].startsAt35or75 = (addr == 35 || addr == 75);
                }
                FigurePart& part = parts[current];
                const int k = part.matrixCount;
                part.offsets[k] = offset;
                std::memcpy(part.matrices[k], data, std::min<std::size_t>(length, 64));
                part.matrixCount += 1;
                if (!(plain && length == 64)) {
                    part.patchable = 0;
                }
                lastMatrixAddr = addr;
                announced = 0;
                pending = -1;
                continue;
            }
            if (pending >= 0 && flg && kind == kV3_32 && length >= 12) {
                ObjectMatrixRecord& record = objectMatrices[pending];
                // Every vertex batch adds its count to the key, but only the first batch adds a
                // vertex. A key that still equals the seed marks the first batch.
                const bool fresh = record.key == figHashSeed;
                record.key = hashU32(record.key, n);
                if (fresh) {
                    record.key = figHashBytes(record.key, data, 12);
                }
                continue;
            }
            if (programKey != 0) {
                if (kind == kV2_32) {
                    // A V2 upload announces how many vertices the next ones carry. A V3 batch is
                    // cut to that number, while a V4 batch must match it exactly and uses it up.
                    announced = n;
                    continue;
                }
                const bool v3 = kind == kV3_32;
                const bool v4 = kind == kV4_32 && flg && announced != 0 && n == announced;
                if (current < 0 || !(v3 || v4)) {
                    continue;
                }
                const std::uint32_t count = announced != 0 ? std::min(n, announced) : n;
                const std::size_t stride = v3 ? 12 : 16;
                if (!v3) {
                    announced = 0;
                }
                FigurePart& part = parts[current];
                // Counts are hashed batch by batch, so the same total split differently gives
                // another identityKey.
                accumulators_[current] = hashU32(accumulators_[current], count);
                part.vertexTotal += count;
                // Samples the first six vertices of the part over all its batches, and stops early
                // when the data is shorter than the count.
                for (std::uint32_t j = 0;
                     j < count && part.vertexCount < 6 && (j + 1) * stride <= length; ++j) {
                    std::memcpy(part.localVertices[part.vertexCount], data + j * stride, 12);
                    part.vertexCount += 1;
                }
            }
        }
    }

    for (std::size_t i = 0; i < parts.size(); ++i) {
        FigurePart& part = parts[i];
        std::uint64_t h = figHashBytes(figHashSeed, &part.matrixCount, 1);
        h = hashU64(h, accumulators_[i]);
        h = figHashBytes(h, part.localVertices, 12 * std::size_t(part.vertexCount));
        part.identityKey = h;
    }
}

FigureScan makeFigureScan(const std::uint8_t* send, std::size_t bytes,
                          const std::uint8_t* microMemory) {
    FigureScan scan;
    scan.scan(send, bytes, microMemory);
    return scan;
}

} // namespace veskar2
