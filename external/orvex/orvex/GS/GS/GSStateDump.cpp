// Draw dumps for debugging the renderers: the registers, vertices and bounds
// of a draw, the transfers since the previous draw with pictures of what
// they wrote, and the change of the performance counters.

#include "orvex/GS/GSState.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSStatistics.h"

namespace OrvexGs {

namespace {

// Writes debugging dumps of a draw as text files and pictures. The small helpers turn values into
// fixed-width strings, and the dump methods put those into lines under file names from
// GSDumpFilePath, which picks the directory of the renderer in use. File names carry
// g_gs_draw_counter, so the files of one draw share a number. The vertex dump reads the current
// queue, index list and bounds, so it has to run while they still describe the draw. The transfer
// dumps pick the records stamped one below the counter, and the statistics dump measures against a
// baseline that it moves forward itself.
std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
    // args intact for the pass that writes.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative length is a formatting error and zero is an empty text; both come back as an
    // empty string.
    if (n <= 0) {
        return {};
    }
    // vsnprintf also writes a terminator, so the buffer is one byte longer than the text and is
    // cut back after: "abc" needs 4 bytes and ends with size 3.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The attribute lets the compiler check arguments against the format string. It sits on a separate
// declaration because GCC does not take it behind the parameters of a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return s;
}

// Four decimals show a coordinate with four fraction bits exactly, since the smallest step is
// 0.0625.
std::string coord(float v) {
    return format("%10.4f", static_cast<double>(v));
}

// The %a form prints the exact binary value, so two floats that differ in their last bit also
// differ in the dump.
std::string hexfloat(float v) {
    return format("%15a", static_cast<double>(v));
}

// %#x of the pattern, zeros in front of the whole text to ten characters.
std::string bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    std::string s = format("%#x", b);
    // 1.0f gives 0x3f800000, already ten characters. For zero, %#x prints a bare 0 without the
    // prefix, which is padded to ten zeros.
    if (s.size() < 10) {
        s.insert(0, 10 - s.size(), '0');
    }
    return s;
}

// A float bound as an integer: truncated, saturated at the type's range.
std::uint32_t truncU32(float v) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negatives;
    // converting NaN or an out-of-range float to an integer is undefined.
    if (!(v > 0.0f)) {
        return 0;
    }
    // As a float the limit rounds up to 4294967296, so the largest float below it, 4294967040,
    // still goes through the cast.
    return v >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

int truncI32(float v) {
    // NaN fails both range comparisons below and would reach the cast, so it needs its own test.
    if (std::isnan(v)) {
        return 0;
    }
    return v >= 2147483647.0f ? INT32_MAX : v <= -2147483648.0f ? INT32_MIN : static_cast<int>(v);
}

std::string xyz(float x, float y, std::uint32_t z) {
    return "X: " + coord(x) + ", Y: " + coord(y) + ", Z: " + format("%10u", z);
}

std::string rgba(int r, int g, int b, int a) {
    return format("R: %3d, G: %3d, B: %3d, A: %3d", r, g, b, a);
}

std::string stq(float s, float t, float q) {
    return "S: " + hexfloat(s) + ", T: " + hexfloat(t) + ", Q: " + hexfloat(q);
}

// One set bit inside the mask is enough for a 1, which matters for the colour channels, whose
// masks are four bits wide.
std::string flag(char label, std::uint32_t equal, std::uint32_t mask) {
    return format("%c: %d", label, (equal & mask) != 0 ? 1 : 0);
}

void boundLine(std::FILE* f, const char* label, const std::string& group) {
    std::fprintf(f, "  %-10s{%s}\n", label, group.c_str());
}

// Class 3 takes two indices per primitive, as class 1 does. The -1 for an unknown class fails the
// caller's per > 1 test, so its vertices are listed without gaps.
int verticesPerPrim(int cls) {
    switch (cls) {
    case 0:
        return 1;
    case 1:
    case 3:
        return 2;
    case 2:
        return 3;
    default:
        return -1;
    }
}

const char* transferKind(std::uint32_t localMove) {
    // The value 3 has to be tested first, because the second test accepts any other non-zero value
    // as a local copy.
    return localMove == 3 ? "clear" : localMove != 0 ? "GS_to_GS" : "EE_to_GS";
}

} // namespace

std::string GSDumpFilePath(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string name = vformat(fmt, args);
    va_end(args);
    const std::string& dir =
        GSUsesHardwareRenderer() ? GSConfig.hwDumpDirectory : GSConfig.swDumpDirectory;
    // Without a directory the bare name is used, relative to the working directory; this test also
    // guarantees that back() below has a character to read.
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void GSState::DumpDrawText(bool writeContext, bool writeVertices, bool writeTransfers) {
    const auto n = static_cast<long long>(g_gs_draw_counter);
    if (writeContext) {
        const std::string path = GSDumpFilePath("%05lld_context.txt", n);
        activeEnv->DumpText(path.c_str());
        activeContext->DumpText(path.c_str());
    }
    if (writeVertices) {
        // The temporary path string lives until the end of the full statement, so the pointer
        // stays valid for the whole call.
        DumpVertexText(GSDumpFilePath("%05lld_vertex.txt", n).c_str());
    }
    if (writeTransfers) {
        DumpTransferText(GSDumpFilePath("%05lld_transfers.txt", n).c_str());
    }
}

void GSState::DumpVertexText(const char* path) const {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        return;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    const bool tme = prim.TME != 0;
    const bool fge = prim.FGE != 0;
    const bool fst = prim.FST != 0;
    // The offsets are made signed so that a vertex left of or above the offset comes out negative
    // instead of wrapping.
    const int ofx = static_cast<int>(activeContext->XYOFFSET.OFX);
    const int ofy = static_cast<int>(activeContext->XYOFFSET.OFY);
    // TW and TH are exponents: TW = 8 gives a width of 256 texels.
    const float tw = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TW));
    const float th = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TH));
    const GSVertexBounds& vt = vertexTrace;
    const int cls = vt.primClass;
    const char* className = GSPrimTypeName(static_cast<std::uint32_t>(cls));
    const int per = verticesPerPrim(cls);

    // The suffix appears when the flush had another cause but registers already differ from those
    // of the draw, so a context change may have been due as well.
    std::fprintf(f, "flush_reason: \"%s%s\"\n\n", GSFlushCauseName(flushReason),
                 flushReason != GSFlushContextChange && dirtyRegs != 0
                     ? " AND POSSIBLE CONTEXT CHANGE"
                     : "");
    std::fprintf(f, "vertex: # %s\n", className);
    const std::uint32_t count = curIndexList->count;
    const GSKickVertex* vs = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Vertices are listed in index order, so one shared by several primitives appears each
        // time it is used. The number after # is the position in the index list, not in the queue.
        const GSKickVertex& v = vs[idx[i]];
        // A blank line separates primitives: with three vertices each, it comes before entries 3,
        // 6, 9 and so on.
        if (per > 1 && i != 0 && i % static_cast<std::uint32_t>(per) == 0) {
            std::fputs("\n", f);
        }
        // Positions have four fraction bits. With x = 32784 and an offset of 32768 the difference
        // is 16, printed as 1.0000.
        std::string line = xyz(static_cast<float>(static_cast<int>(v.x) - ofx) * 0.0625f,
                               static_cast<float>(static_cast<int>(v.y) - ofy) * 0.0625f, v.z);
        if (tme) {
            if (fst) {
                line += ", U: " + coord(static_cast<float>(v.u) * 0.0625f) +
                        ", V: " + coord(static_cast<float>(v.v) * 0.0625f);
            } else {
                // Dividing by Q and scaling by the texture size gives texels: S = 0.5, Q = 1 and a
                // width of 256 give 128.
                line += ", U: " + hexfloat(tw * (v.s / v.q)) + ", V: " + hexfloat(th * (v.t / v.q));
            }
        }
        line += ", " + rgba(v.r, v.g, v.b, v.a);
        if (fge) {
            line += format(", F: %3d", static_cast<int>(v.fog));
        }
        std::fprintf(f, "  - {%s} # %u\n", line.c_str(), i);
    }
    std::fputs("\n", f);
    // The list above shows only the divided coordinates, so the raw S, T and Q follow here. Their
    // bit patterns are added because %a does not tell one NaN from another.
    if (tme && !fst) {
        std::fprintf(f, "vertex_stq: # %s\n", className);
        for (std::uint32_t i = 0; i < count; ++i) {
            const GSKickVertex& v = vs[idx[i]];
            if (per > 1 && i != 0 && i % static_cast<std::uint32_t>(per) == 0) {
                std::fputs("\n", f);
            }
            std::fprintf(f, "  - {%s, Si: %s, Ti: %s, Qi: %s} # %u\n", stq(v.s, v.t, v.q).c_str(),
                         bitsOf(v.s).c_str(), bitsOf(v.t).c_str(), bitsOf(v.q).c_str(), i);
        }
        std::fputs("\n", f);
    }
    std::fputs("vertex_trace:\n", f);
    // Z bounds are held as floats and go through the saturating conversion, as a plain cast could
    // leave the integer range.
    boundLine(f, "min_xyz: ", xyz(vt.minPos[0], vt.minPos[1], truncU32(vt.minPos[2])));
    boundLine(f, "max_xyz: ", xyz(vt.maxPos[0], vt.maxPos[1], truncU32(vt.maxPos[2])));
    if (tme) {
        if (fst) {
            boundLine(f, "min_uv: ", "U: " + coord(vt.minTex[0]) + ", V: " + coord(vt.minTex[1]));
            boundLine(f, "max_uv: ", "U: " + coord(vt.maxTex[0]) + ", V: " + coord(vt.maxTex[1]));
        } else {
            boundLine(f, "min_uvq: ", stq(vt.minTex[0], vt.minTex[1], vt.minTex[2]));
            boundLine(f, "max_uvq: ", stq(vt.maxTex[0], vt.maxTex[1], vt.maxTex[2]));
        }
    }
    boundLine(f, "min_rgba: ",
              rgba(vt.minColour[0], vt.minColour[1], vt.minColour[2], vt.minColour[3]));
    boundLine(f, "max_rgba: ",
              rgba(vt.maxColour[0], vt.maxColour[1], vt.maxColour[2], vt.maxColour[3]));
    if (fge) {
        // The fourth component of the position bounds carries fog.
        boundLine(f, "min_f: ", format("F: %3d", truncI32(vt.minPos[3])));
        boundLine(f, "max_f: ", format("F: %3d", truncI32(vt.maxPos[3])));
    }
    std::fputs("\n", f);
    // Layout of the mask as used below: four bits per colour channel from bit 0, then X, Y and Z
    // at 16 to 18, fog at 19, and U, V and Q at 20 to 22.
    const std::uint32_t e = vt.equal;
    boundLine(f, "eq_xyz: ",
              flag('X', e, 1u << 16) + ", " + flag('Y', e, 1u << 17) + ", " + flag('Z', e, 1u << 18));
    if (tme) {
        if (fst) {
            boundLine(f, "eq_uv: ", flag('U', e, 1u << 20) + ", " + flag('V', e, 1u << 21));
        } else {
            boundLine(f, "eq_uvq: ",
                      flag('U', e, 1u << 20) + ", " + flag('V', e, 1u << 21) + ", " +
                          flag('Q', e, 1u << 22));
        }
    }
    boundLine(f, "eq_rgba: ",
              flag('R', e, 0xFu) + ", " + flag('G', e, 0xF0u) + ", " + flag('B', e, 0xF00u) +
                  ", " + flag('A', e, 0xF000u));
    if (fge) {
        boundLine(f, "eq_f: ", flag('F', e, 1u << 19));
    }
    std::fclose(f);
}

void GSState::DumpTransferText(const char* path) const {
    std::FILE* f = nullptr;
    bool first = true;
    for (const GSTransferRecord& t : transfers) {
        // With the counter at 12, only records stamped 11 are listed.
        if (t.drawNumber + 1 != g_gs_draw_counter) {
            continue;
        }
        // The file is opened at the first matching record, so a draw without transfers leaves no
        // file behind.
        if (f == nullptr) {
            f = std::fopen(path, "w");
            if (f == nullptr) {
                return;
            }
        }
        if (!first) {
            std::fputs("\n", f);
        }
        first = false;
        const GIFRegBITBLTBUF b = t.bitbltbuf;
        std::fprintf(f, "- type: %s\n", transferKind(t.localMove));
        std::fputs("  BITBLTBUF: {", f);
        // Source fields are printed only for a copy inside GS memory; uploads and clears are
        // described by their destination alone.
        if (t.localMove == 1) {
            std::fprintf(f, "SBP: %#x, SBW: %u, SPSM: %#x, ", static_cast<unsigned>(b.SBP),
                         static_cast<unsigned>(b.SBW), static_cast<unsigned>(b.SPSM));
        }
        std::fprintf(f, "DBP: %#x, DBW: %u, DPSM: %#x} # ", static_cast<unsigned>(b.DBP),
                     static_cast<unsigned>(b.DBW), static_cast<unsigned>(b.DPSM));
        if (t.localMove == 1) {
            std::fprintf(f, "%s -> ", GSPsmName(static_cast<std::uint32_t>(b.SPSM)));
        }
        std::fprintf(f, "%s\n", GSPsmName(static_cast<std::uint32_t>(b.DPSM)));
        std::fprintf(f, "  rect: [%d, %d, %d, %d]\n", t.rect.left, t.rect.top, t.rect.right,
                     t.rect.bottom);
    }
    if (f != nullptr) {
        std::fclose(f);
    }
}

void GSState::DumpTransfers() const {
    const auto n = static_cast<long long>(g_gs_draw_counter);
    int k = 0;
    for (const GSTransferRecord& t : transfers) {
        if (t.drawNumber + 1 != g_gs_draw_counter) {
            continue;
        }
        const GIFRegBITBLTBUF b = t.bitbltbuf;
        const auto dbp = static_cast<unsigned>(b.DBP);
        const auto dbw = static_cast<int>(b.DBW);
        const char* dpsm = GSPsmName(static_cast<std::uint32_t>(b.DPSM));
        std::string path;
        if (t.localMove == 1) {
            path = GSDumpFilePath("%05lld_transfer%02d_GS_to_GS_%04x_%d_%s_%04x_%d_%s_%d_%d_%d_%d.bmp",
                                  n, k, static_cast<unsigned>(b.SBP), static_cast<int>(b.SBW),
                                  GSPsmName(static_cast<std::uint32_t>(b.SPSM)), dbp, dbw, dpsm,
                                  t.rect.left, t.rect.top, t.rect.right, t.rect.bottom);
        } else {
            path = GSDumpFilePath("%05lld_transfer%02d_%s_%04x_%d_%s_%d_%d_%d_%d.png", n, k,
                                  transferKind(t.localMove), dbp, dbw, dpsm, t.rect.left,
                                  t.rect.top, t.rect.right, t.rect.bottom);
        }
        // The picture is taken from memory as it stands now, so where later transfers overlapped
        // this one, their data shows. Records with a non-zero flag get no picture.
        if (t.flag == 0) {
            mem.SaveRegionImage(path.c_str(), dbp, static_cast<std::uint32_t>(dbw),
                                static_cast<std::uint32_t>(b.DPSM), t.rect.right - t.rect.left,
                                t.rect.bottom - t.rect.top, t.rect.left, t.rect.top);
        }
        // The number advances even when no picture was saved, which keeps it equal to the record's
        // position in the transfer text.
        ++k;
    }
}

void GSState::DumpDrawStatistics() {
    GSStatistics d;
    GSPerfCountersDiff(g_gs_statistics, perfDrawLast, d);
    const std::string path =
        GSDumpFilePath("%05lld_draw_stats.txt", static_cast<long long>(g_gs_draw_counter));
    GSWritePerfCounters(d, path.c_str(), GSUsesHardwareRenderer());
    // Moving the baseline makes the next dump cover only what was counted after this one.
    perfDrawLast = g_gs_statistics;
}

} // namespace OrvexGs
