// The game's font routines on the host. The font state lives in the game's
// small-data words below gp, the per-font records in the game's table; the
// texture and palette go to GS local memory at once through the arena, and a
// string becomes a GIF packet of textured sprites that the game sends itself.

#include "internal.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/graphics/graphics.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <vector>

namespace veskar2 {
namespace {

using graphics::arg;
using graphics::setResult;

// Offsets of the font state below gp.
constexpr uint32_t gpYShift = 31896, gpVramBase = 31588, gpScreenWidth = 31584,
                   gpScreenHeight = 31580, gpCurrentFont = 31576, gpScaleX = 31572,
                   gpScaleY = 31568, gpColour = 31564;

// 256 glyph entries of 32 bytes fill the first 8192; the guest address of the kerning table
// follows them.
constexpr uint32_t glyphBlockBytes = 8208;
constexpr uint32_t kerningTableOffset = 8192;
// 224 by 224 signed bytes: a row for the previous character and a column for the current one, both
// counted from 32.
constexpr uint32_t kerningBytes = 0xC400;

// Guest bytes as the string and packet builders reach them: the scratchpad
// window by the guest address rule, every other address in RDRAM modulo
// 32 MiB, byte by byte, so that a run past the end wraps to its start.
class FontMemory {
public:
    explicit FontMemory(uint8_t* rdram) : rdram_(rdram), scratch_(publishedScratchpad()) {}

    // Null means no host byte: no RDRAM, or a scratchpad address while none is published. read
    // then takes that byte as 0 and write skips it. The top bit is dropped before the window test,
    // and other addresses wrap, so 0x20100000 and 0x00100000 name the same byte.
    uint8_t* byte(uint32_t address) const {
        if (rdram_ == nullptr)
            return nullptr;
        const uint32_t low = address & 0x7FFFFFFF;
        if (low >= 0x70000000u && low < 0x70004000u)
            return scratch_ != nullptr ? scratch_ + (low & 0x3FFF) : nullptr;
        return rdram_ + (address & 0x1FFFFFF);
    }
    uint64_t read(uint32_t address, unsigned bytes) const {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i)
            if (const uint8_t* p = byte(address + i))
                value |= uint64_t(*p) << (8 * i);
        return value;
    }
    void write(uint32_t address, uint64_t value, unsigned bytes) const {
        for (unsigned i = 0; i < bytes; ++i)
            if (uint8_t* p = byte(address + i))
                *p = uint8_t(value >> (8 * i));
    }
    // One quadword of an A+D packet, the data in the low half and the register number in the high
    // half. GIF tags go through here too, with their register list as the high half.
    void pair(uint32_t address, uint64_t lo, uint64_t hi) const {
        write(address, lo, 8);
        write(address + 8, hi, 8);
    }

private:
    uint8_t* rdram_;
    uint8_t* scratch_;
};

// A word of the font state or a font record, by the guest address rule.
uint32_t ruleWord(uint8_t* rdram, uint32_t address) {
    const uint8_t* p = graphics::mapRecord(rdram, address, 4);
    return p != nullptr ? graphics::load32(p) : 0;
}
void setRuleWord(uint8_t* rdram, uint32_t address, uint32_t value) {
    if (uint8_t* p = graphics::mapRecord(rdram, address, 4))
        graphics::store32(p, value);
}

uint32_t gp(const R5900Context* ctx) {
    return arg(ctx, PS2_GP);
}

uint32_t recordAddress(uint32_t font) {
    return fontRecordTable + fontRecordBytes * font;
}

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// The base-2 logarithm rounded down, as TEX0's size fields need it: 256 gives 8, 300 also gives 8,
// and 1 or less gives 0.
int32_t halvings(int32_t v) {
    int32_t count = 0;
    while (v > 1) {
        v >>= 1;
        ++count;
    }
    return count;
}

// Gives back a font's glyph block and kerning table.
void releaseFont(uint8_t* rdram, PS2Runtime* runtime, uint8_t* record) {
    const uint32_t glyphs = graphics::load32(record);
    if (glyphs != 0 && runtime != nullptr) {
        // The kerning table's address lives inside the glyph block, so it is read before that
        // block goes back.
        const uint32_t kerning = ruleWord(rdram, glyphs + kerningTableOffset);
        if (kerning != 0)
            runtime->guestFree(kerning);
        runtime->guestFree(glyphs);
    }
    // A zero first word marks the record closed: a second release or Close then frees nothing.
    graphics::store32(record, 0);
}

int16_t s16at(const FontMemory& m, uint32_t address) {
    return static_cast<int16_t>(m.read(address, 2));
}

// Builds the packet in order: ten quadwords of setup, a GIF tag, two quadwords for each sprite,
// and a closing scissor. Glyphs are laid out from the left first and moved for alignment
// afterwards, when the width is known. Returns the packet's length in quadwords, or 0 when the
// packet address or the build flag at stack offset 24 is 0.
int32_t generateString(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t packet = arg(ctx, PS2_A0);
    if (packet == 0 || rdram == nullptr)
        return 0;
    const FontMemory m(rdram);
    const int32_t x = int32_t(arg(ctx, PS2_A1)), y = int32_t(arg(ctx, PS2_A2));
    const int32_t boxW = int32_t(arg(ctx, PS2_A3)), boxH = int32_t(arg(ctx, PS2_T0));
    const uint32_t colour = arg(ctx, PS2_T1);
    const uint8_t align = uint8_t(arg(ctx, PS2_T2));
    const uint32_t record = recordAddress(arg(ctx, PS2_T3));
    const float scaleX = ctx->fpr[12].f, scaleY = ctx->fpr[13].f;
    const uint32_t text = graphics::stackWord(rdram, runtime, ctx, 0);
    const bool build = graphics::stackWord(rdram, runtime, ctx, 24) != 0;
    const uint32_t g = gp(ctx);

    auto field = [&](uint32_t offset) { return uint32_t(m.read(record + offset, 4)); };
    const uint32_t glyphs = field(0);
    // Masked because shifting a 32-bit value by 32 or more is undefined.
    const uint32_t shift = uint32_t(m.read(g - gpYShift, 4)) & 31;
    const int32_t lineHeight = int32_t(field(24));
    const int32_t spaceAdvance = int32_t(field(28));
    const bool noKerning = field(32) != 0;
    const uint32_t kerning = uint32_t(m.read(glyphs + kerningTableOffset, 4));
    // GS coordinates in sixteenths of a pixel. With y 100, line height 20, scale 1 and shift 0
    // this is 26 * 16 + (100 + 1792) * 16 = 30688. The shift acts on the scaled heights and not on
    // y, so shift 1 gives 30480.
    const uint16_t baseline =
        uint16_t((int32_t(float(lineHeight + 6) * 16.0f * scaleY) >> shift) + (y + 0x700) * 16);
    const uint16_t origin = uint16_t((x + 0x6C0) * 16);

    uint32_t u = 0;
    if (build) {
        u = 10;
        const int32_t sw = int32_t(m.read(g - gpScreenWidth, 4));
        const int32_t sh = int32_t(m.read(g - gpScreenHeight, 4));
        // The box cut to the screen. The scissor's right and bottom edges are inclusive, hence sw
        // - 1 and sh - 1.
        const uint64_t scissor = uint64_t(std::max(x, 0) & 0xFFFF) |
                                 uint64_t(std::min(x + boxW, sw - 1) & 0xFFFF) << 16 |
                                 uint64_t(std::max(y, 0) & 0xFFFF) << 32 |
                                 uint64_t(std::min(y + boxH, sh - 1) & 0xFFFF) << 48;
        const uint64_t vram = uint32_t(m.read(g - gpVramBase, 4)) & 0x3FFF;
        // A 4-bit indexed texture (0x14) with its size as powers of two. The palette base is the
        // block given to sceeFontInit, and the 1 at bit 61 (CLD) loads that palette when the
        // register is written.
        const uint64_t tex0 = uint64_t(field(8) & 0x3FFF) | uint64_t(field(12) & 0x3F) << 14 |
                              uint64_t(0x14) << 20 | uint64_t(field(16) & 0xF) << 26 |
                              uint64_t(field(20) & 0xF) << 30 | uint64_t(1) << 34 | vram << 37 |
                              uint64_t(1) << 61;
        // The tag counts five A+D pairs: scissor, test, alpha, filter and PRIM, where 0x156 is a
        // textured, blended sprite with UV coordinates.
        m.pair(packet, 0x1000000000000005ull, 0x0E);
        m.pair(packet + 16, scissor, 0x40);
        m.pair(packet + 32, 0x20000, 0x47);
        m.pair(packet + 48, 0x44, 0x42);
        m.pair(packet + 64, 0x160, 0x14);
        m.pair(packet + 80, 0x156, 0x00);
        m.pair(packet + 96, 0x1000000000000001ull, 0x0E);
        m.pair(packet + 112, tex0, 0x06);
        m.pair(packet + 128, 0x1000000000000001ull, 0x0E);
        m.pair(packet + 144, colour, 0x01);
    }

    // The string's length counts only to the end of its block.
    uint32_t length = 0;
    if (const uint8_t* s = ps2AddrToHostPtr(rdram, text)) {
        const uint32_t room = guestBytesToRegionEnd(rdram, text);
        while (length < room && s[length] != 0)
            ++length;
    }

    int32_t sum = 0;
    uint32_t previous = 0;
    uint32_t sprites = 0;
    std::vector<uint32_t> spriteChars; // the string index of each sprite
    // Leaves a quadword free for the sprites' GIF tag, which is written once their number is
    // known.
    const uint32_t first = packet + (u + 1) * 16;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t c = uint32_t(m.read(text + i, 1));
        // Kerning needs two visible characters in a row, so none is applied across a space. For
        // 'A' then 'V' the byte is at 33 * 224 + 54 = 7446.
        if (previous >= '!' && c >= '!' && !noKerning) {
            const auto k =
                static_cast<int8_t>(m.read(kerning + (previous - 32) * 224 + (c - 32), 1));
            sum += int32_t(float(k) * scaleX);
        }
        // Every character below '!' counts as a space, line breaks included: it moves the pen and
        // makes no sprite.
        if (c < '!') {
            sum += int32_t(float(spaceAdvance) * scaleX);
        } else if (build) {
            // An entry holds the UV words of two corners at 0 and 4, their x and y offsets at 8
            // and 12, and the advance at 24.
            const uint32_t e = glyphs + 32 * c;
            const uint16_t pen = uint16_t(origin + sum);
            const uint32_t s = first + 32 * sprites;
            for (int v = 0; v < 2; ++v) {
                const uint32_t uv = uint32_t(m.read(e + 4 * v, 4));
                const int32_t ox = s16at(m, e + 8 + 4 * v), oy = s16at(m, e + 10 + 4 * v);
                const uint16_t vx = uint16_t(pen + int32_t(float(ox) * scaleX));
                const uint16_t vy = uint16_t(baseline + (int32_t(float(oy) * scaleY) >> shift));
                // The data is in REGLIST form, 8 bytes a register: UV, then XYZ2 with depth 1. Two
                // corners make 32 bytes a sprite.
                m.write(s + 16 * v, uv, 4);
                m.write(s + 16 * v + 8, uint64_t(vx) | uint64_t(vy) << 16 | uint64_t(1) << 32, 8);
            }
            sum += int32_t(float(s16at(m, e + 24)) * scaleX);
            spriteChars.push_back(i);
            ++sprites;
        }
        previous = c;
    }
    if (!build)
        return 0;

    // The space left over in sixteenths, negative when the text is wider than the box. Box 200 and
    // a sum of 1200 leave 2000: 'C' moves each sprite by 1000, 'R' by 2000. 'J' over 11 characters
    // steps by 200, so the sprite at string index 3 moves by 600; spaces count in that index. The
    // test for two characters keeps the divisor above zero.
    const int32_t room = boxW * 16 - sum;
    for (uint32_t k = 0; k < sprites; ++k) {
        int32_t shiftX = 0;
        if (align == 'C')
            shiftX = room >> 1;
        else if (align == 'R')
            shiftX = room;
        else if (align == 'J' && length >= 2)
            shiftX = int32_t(spriteChars[k]) * (room / int32_t(length - 1));
        if (shiftX == 0)
            continue;
        // Both corners move alike, so the sprite keeps its size; the two bytes rewritten are the x
        // of XYZ2.
        for (int v = 0; v < 2; ++v) {
            const uint32_t at = first + 32 * k + 16 * v + 8;
            m.write(at, uint16_t(uint32_t(m.read(at, 2)) + uint32_t(shiftX)), 2);
        }
    }
    // NLOOP is the sprite count, the format is REGLIST with four registers, and 0x5353 names UV,
    // XYZ2, UV, XYZ2 from the lowest digit up.
    m.pair(packet + u * 16, 0x4400000000000000ull | sprites, 0x5353);
    const uint32_t end = first + 32 * sprites;
    // The last tag carries EOP (bit 15), and its pair opens the scissor again to 640 by 512.
    m.pair(end, 0x1000000000008001ull, 0x0E);
    m.pair(end + 16, 0x01FF0000027F0000ull, 0x40);
    // Ten setup quadwords, the sprite tag and two closing ones make 13; five sprites give 23.
    return int32_t(13 + 2 * sprites);
}

// PrintfAt and PrintfAt2 after their argument list: the text formatted into
// the buffer below sp, then GenerateString on a frame of its own.
int32_t printAndGenerate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t format,
                         uint32_t boxW, uint32_t boxH, uint32_t align) {
    if (rdram == nullptr)
        return 0;
    const FontMemory m(rdram);
    const uint32_t sp = arg(ctx, PS2_SP);
    // The work area lies below the caller's sp: the text at sp - 2272 and, 32 bytes lower, the
    // frame whose words at 0 and 24 generateString reads as the text address and the build flag.
    const uint32_t buffer = sp - 2272;
    // Both calls work on copies of the context, so the argument registers set here do not reach
    // the guest's. Packet and position in A0 to A2 pass through to the second copy.
    R5900Context call = *ctx;
    call.gpr[PS2_A0].u64[0] = buffer;
    call.gpr[PS2_A1].u64[0] = format;
    call.gpr[PS2_A2].u64[0] = sp - 8;
    ps2_stubs::vsprintf(rdram, &call, runtime);

    const uint32_t g = gp(ctx);
    R5900Context gen = *ctx;
    gen.fpr[12].u = uint32_t(m.read(g - gpScaleX, 4));
    gen.fpr[13].u = uint32_t(m.read(g - gpScaleY, 4));
    const uint32_t frame = sp - 2304;
    m.write(frame, buffer, 4);
    m.write(frame + 8, sp - 224, 4);
    m.write(frame + 16, sp - 220, 4);
    m.write(frame + 24, 1, 4);
    gen.gpr[PS2_SP].u64[0] = frame;
    gen.gpr[PS2_A3].u64[0] = boxW;
    gen.gpr[PS2_T0].u64[0] = boxH;
    gen.gpr[PS2_T1].u64[0] = uint32_t(m.read(g - gpColour, 4));
    gen.gpr[PS2_T2].u64[0] = align & 0xFF;
    gen.gpr[PS2_T3].u64[0] = uint32_t(m.read(g - gpCurrentFont, 4));
    const int32_t result = generateString(rdram, &gen, runtime);
    ctx->fpr[12] = gen.fpr[12];
    ctx->fpr[13] = gen.fpr[13];
    return result;
}

// The handlers that build strings set the pc themselves; the other font handlers leave it
// untouched.
void returnToCaller(R5900Context* ctx) {
    ctx->pc = arg(ctx, PS2_RA);
}

} // namespace
} // namespace veskar2

namespace ps2_stubs {

using namespace veskar2;
using graphics::arg;
using graphics::setResult;

// vram is a GS block number, in units of 256 bytes, and the result is the block four further on.
// The state words are stored even when vram is 0 and no palette is uploaded.
void sceeFontInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t g = gp(ctx);
    const uint32_t vram = arg(ctx, PS2_A0);
    setRuleWord(rdram, g - gpScreenWidth, arg(ctx, PS2_A1));
    setRuleWord(rdram, g - gpScreenHeight, arg(ctx, PS2_A2));
    setRuleWord(rdram, g - gpVramBase, vram);
    setRuleWord(rdram, g - gpYShift, arg(ctx, PS2_A3));
    setRuleWord(rdram, g - gpColour, 0x7F7F7F7F);
    setRuleWord(rdram, g - gpScaleY, floatBits(1.0f));
    setRuleWord(rdram, g - gpScaleX, floatBits(1.0f));
    setRuleWord(rdram, g - gpCurrentFont, 0);
    if (runtime != nullptr && vram != 0 && vram * 256 + 64 <= 0x400000) {
        uint8_t palette[64];
        // One grey with rising alpha: entry 0 is fully clear, entry 1 has alpha 8, entry 8 alpha
        // 68 and entry 15 alpha 128, which the GS takes as opaque.
        for (uint32_t i = 0; i < 16; ++i)
            graphics::store32(palette + 4 * i, i == 0 ? 0 : 0x808080u | (i * 128 / 15) << 24);
        graphics::uploadImage(runtime, uint64_t(vram & 0x3FFF) << 32 | uint64_t(1) << 48, 0,
                              16 | uint64_t(1) << 32, palette, sizeof palette);
    }
    setResult(ctx, int32_t(vram + 4));
}

// The file is a 16-byte header, the image, the glyph block and, unless flagged off, the kerning
// table. The last two are copied into guest blocks, the image goes to the GS, and the record keeps
// what generateString later needs for TEX0 and spacing.
void sceeFontLoadFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t file = arg(ctx, PS2_A0);
    const uint32_t block = arg(ctx, PS2_A3);
    const uint8_t* header = graphics::mapRecord(rdram, file, 16);
    uint8_t* record = graphics::mapRecord(rdram, recordAddress(arg(ctx, PS2_A1)), fontRecordBytes);
    // The block comes back unmoved, so a caller that chains loads can put the next font in the
    // same place.
    if (file == 0 || runtime == nullptr || header == nullptr || record == nullptr) {
        setResult(ctx, int32_t(block));
        return;
    }
    const int32_t width = int32_t(graphics::load32(header));
    const int32_t height = int32_t(graphics::load32(header + 4));
    uint32_t lineHeight = graphics::load32(header + 8);
    const int32_t imageBytes = int32_t(graphics::load32(header + 12));
    // Bit 30 of the line height is the flag: 0x40000014 means height 20 without kerning.
    const bool noKerning = (lineHeight & 0x40000000u) != 0;
    lineHeight &= ~0x40000000u;
    // A reload gives the old blocks back first.
    releaseFont(rdram, runtime, record);
    graphics::store32(record + 32, noKerning ? 1 : 0);

    const uint32_t glyphSource = file + 16 + uint32_t(imageBytes);
    const uint32_t glyphs = runtime->guestMalloc(glyphBlockBytes, 64);
    // Stored even when the allocation gave 0; Close then takes the font as not loaded.
    graphics::store32(record, glyphs);
    if (uint8_t* to = glyphs != 0 ? graphics::mapRecord(rdram, glyphs, glyphBlockBytes) : nullptr) {
        if (const uint8_t* from = graphics::mapRecord(rdram, glyphSource, glyphBlockBytes))
            std::memcpy(to, from, glyphBlockBytes);
        else
            std::memset(to, 0, glyphBlockBytes);
        // Only a table loaded here is named there, so that Close frees
        // nothing it did not allocate.
        graphics::store32(to + kerningTableOffset, 0);
    }
    if (!noKerning) {
        const uint32_t kerning = runtime->guestMalloc(kerningBytes, 64);
        if (glyphs != 0)
            setRuleWord(rdram, glyphs + kerningTableOffset, kerning);
        uint8_t* to = kerning != 0 ? graphics::mapRecord(rdram, kerning, kerningBytes) : nullptr;
        const uint8_t* from =
            graphics::mapRecord(rdram, glyphSource + glyphBlockBytes, kerningBytes);
        if (to != nullptr && from != nullptr)
            std::memcpy(to, from, kerningBytes);
        else if (to != nullptr)
            std::memset(to, 0, kerningBytes);
        // Without a glyph block nothing would hold the table's address, so it goes back at once.
        if (kerning != 0 && glyphs == 0)
            runtime->guestFree(kerning);
    }
    graphics::store32(record + 24, lineHeight);
    graphics::store32(record + 8, block);
    // In units of 64 pixels for TEX0: width 256 gives 4, and an exponent of 8 in the next field.
    graphics::store32(record + 12, uint32_t(width / 64));
    graphics::store32(record + 16, uint32_t(halvings(width)));
    graphics::store32(record + 20, uint32_t(halvings(height)));
    graphics::store32(record + 4, 0);
    graphics::store32(record + 28, arg(ctx, PS2_A2));

    // A size below one quadword, or a negative one, uploads nothing, though the font stays loaded.
    const int32_t n = imageBytes / 16;
    if (n > 0) {
        if (const uint8_t* image = graphics::mapRecord(rdram, file + 16, uint64_t(n) * 16)) {
            const uint64_t fbw = uint64_t(std::max(width / 64, 1) & 0x3F);
            const uint64_t bitblt = 0x1400000014010000ull | (uint64_t(block) | fbw << 16) << 32;
            const uint64_t trxreg = uint64_t(uint32_t(width > 0 ? width : 64)) |
                                    uint64_t(uint32_t(height > 0 ? height : 1)) << 32;
            graphics::uploadImage(runtime, bitblt, 0, trxreg, image, uint64_t(n) * 16);
        }
    }
    setResult(ctx, int32_t(block + uint32_t(imageBytes / 128)));
}

void sceeFontPrintfAt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t sp = arg(ctx, PS2_SP);
    // The argument words at sp + 16 move down to sp - 8, lowest first.
    for (uint32_t i = 0; i < 64; ++i) {
        // Source and target overlap by 40 bytes, so the upward order matters: each byte is read
        // before a later step overwrites it.
        const uint8_t* from = ps2AddrToHostPtr(rdram, sp + 16 + i);
        uint8_t* to = ps2AddrToHostPtr(rdram, sp - 8 + i);
        if (from != nullptr && to != nullptr)
            *to = *from;
    }
    const uint32_t g = gp(ctx);
    // The whole screen serves as the box, and 'L' matches none of the alignment cases, so the
    // sprites stay where they were laid.
    const int32_t result =
        printAndGenerate(rdram, ctx, runtime, arg(ctx, PS2_A3), ruleWord(rdram, g - gpScreenWidth),
                         ruleWord(rdram, g - gpScreenHeight), 'L');
    setResult(ctx, result);
    returnToCaller(ctx);
}

void sceeFontPrintfAt2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const FontMemory m(rdram);
    // T3 holds the first variable argument. Stored at sp - 8 it sits right below those on the
    // stack, so vsprintf reads them as one list.
    m.write(arg(ctx, PS2_SP) - 8, ctx->gpr[PS2_T3].u64[0], 8);
    const int32_t result = printAndGenerate(rdram, ctx, runtime, arg(ctx, PS2_T2), arg(ctx, PS2_A3),
                                            arg(ctx, PS2_T0), arg(ctx, PS2_T1));
    setResult(ctx, result);
    returnToCaller(ctx);
}

void sceeFontGenerateString(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, generateString(rdram, ctx, runtime));
    returnToCaller(ctx);
}

void sceeFontClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint8_t* record = graphics::mapRecord(rdram, recordAddress(arg(ctx, PS2_A0)), fontRecordBytes);
    if (record == nullptr || graphics::load32(record) == 0) {
        setResult(ctx, -1);
        return;
    }
    if (runtime != nullptr)
        releaseFont(rdram, runtime, record);
    else
        graphics::store32(record, 0);
    setResult(ctx, 0);
}

void sceeFontSetColour(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setRuleWord(rdram, gp(ctx) - gpColour, arg(ctx, PS2_A0));
}

void sceeFontSetMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // The mode is the right shift that generateString applies to heights: 1 halves them.
    setRuleWord(rdram, gp(ctx) - gpYShift, arg(ctx, PS2_A0));
    setResult(ctx, 0);
}

void sceeFontSetFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setRuleWord(rdram, gp(ctx) - gpCurrentFont, arg(ctx, PS2_A0));
}

void sceeFontSetScale(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Raw float bits, the form in which printAndGenerate loads them into f12 and f13.
    setRuleWord(rdram, gp(ctx) - gpScaleX, ctx->fpr[12].u);
    setRuleWord(rdram, gp(ctx) - gpScaleY, ctx->fpr[13].u);
}

} // namespace ps2_stubs
