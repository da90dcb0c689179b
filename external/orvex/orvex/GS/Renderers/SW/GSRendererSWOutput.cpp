// What the software renderer shows: the display circuits' frame buffers read
// out of local memory into device textures for the merge, and the dumps of
// draws and frames.

#include <algorithm>
#include <string>
#include <vector>

#include "GSRendererSW.h"
#include "GSRendererSWShared.h"
#include "GSTextureCacheSW.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDump.h"
#include "orvex/GS/GSPsm.h"

namespace isa_native {

using OrvexGs::GSConfig;

// Copies a display circuit's frame buffer from local memory into that circuit's texture and
// returns it. The rasterizer is waited for first, because queued draws may still be writing the
// memory read here. A negative circuit uses slot 1. An empty rectangle, zero buffer width or
// negative resolution returns nullptr and leaves scale unwritten.
OrvexGs::GSTexture* GSRendererSW::DisplayOutput(int circuit, float* scale) {
    WaitRasterizer();
    const int slot = circuit < 0 ? 1 : (circuit & 1);
    OrvexGs::GSDisplayCircuits& dc = DisplayCircuits();
    const OrvexGs::GSVector2i res = dc.Resolution(circuit);
    const OrvexGs::GSVector4i fr = dc.FramebufferRect(circuit);
    const OrvexGs::GSDisplayCircuits::Circuit& c = dc.circuit[circuit < 0 ? 1 : (circuit & 1)];
    if (fr.right <= fr.left || fr.bottom <= fr.top || c.fbw == 0 || res.x < 0 || res.y < 0)
        return nullptr;
    // The texture spans the whole buffer row, as FBW counts units of 64 pixels: fbw 10 gives 640
    // texels whatever the rectangle's width.
    const int w = static_cast<int>(c.fbw) * 64;
    const int h = res.y;
    // Without a device, or when resizing fails, whatever the slot holds is returned and nothing is
    // read.
    if (OrvexGs::g_gs_device == nullptr ||
        !OrvexGs::g_gs_device->ResizeTexture(&m_outputTextures[slot], w, h, false, true)) {
        *scale = 1.0f;
        return m_outputTextures[slot];
    }
    GSDisplayFrame frame;
    frame.fbp = c.fbp;
    frame.fbw = c.fbw;
    frame.psm = c.psm;
    frame.x0 = fr.left;
    frame.y0 = fr.top;
    frame.width = w;
    frame.height = h;
    dc.StripOffset(circuit);
    int pitch = GSReadbackBuffer::kMinimumPitch;
    // If there is no read-back buffer or the read fails, the texture is still returned, without an
    // upload or a dump.
    if (m_readback != nullptr && ReadDisplayFrame(mem, frame, *m_readback, &pitch)) {
        m_outputTextures[slot]->Update(OrvexGs::GSVector4i{0, 0, w, h}, m_readback->Data(), pitch,
                                       0);
        if (GSConfig.dumpFrames &&
            OrvexGs::GSConfigOptions::InDumpWindow(GSConfig, OrvexGs::g_gs_draw_counter,
                                                   OrvexGs::g_gs_frame_counter)) {
            const std::string path =
                OrvexGs::GSDumpFilePath("%05lld_f%05lld_fr%d_%05x_%s.bmp",
                                        static_cast<long long>(OrvexGs::g_gs_draw_counter),
                                        static_cast<long long>(OrvexGs::g_gs_frame_counter),
                                        circuit, c.fbp * 32, OrvexGs::GSPsmName(c.psm));
            OrvexGs::GSPngWriter::Write(
                GSConfig.dumpPng ? OrvexGs::GSPngWriter::RGB_A_PNG : OrvexGs::GSPngWriter::RGB_PNG,
                path, reinterpret_cast<const std::uint32_t*>(m_readback->Data()), w, h, pitch, 1);
        }
    }
    *scale = 1.0f;
    return m_outputTextures[slot];
}

// Returns the output of the display circuit whose frame buffer EXTBUF names. Circuit 0 is tried
// first and wins when both show the same buffer; with no match the result is nullptr and scale is
// untouched.
OrvexGs::GSTexture* GSRendererSW::FeedbackOutput(float* scale) {
    if (privRegs == nullptr)
        return nullptr;
    const auto exbp = static_cast<std::uint32_t>(privRegs->EXTBUF.u64 & 0x3FFF);
    for (int n = 0; n < 2; n++) {
        const std::uint64_t dispfb = n == 0 ? privRegs->DISPFB1.u64 : privRegs->DISPFB2.u64;
        // EXTBUF holds a block address and DISPFB a page number, with 32 blocks to a page: page 70
        // matches EXTBUF base 2240.
        if (exbp == OrvexGs::GSRegField(dispfb, 0, 9) * 32)
            return DisplayOutput(n, scale);
    }
    return nullptr;
}

// Writes a draw's textures as the cache holds them, then its palette copy as a 256 by 1 image. The
// raw texture dump in DumpTargets reads local memory instead, so the two can be compared.
void GSRendererSW::DumpTextures(const SharedData& d) {
    const auto draw = static_cast<long long>(OrvexGs::g_gs_draw_counter);
    const auto frameNo = static_cast<long long>(OrvexGs::g_gs_frame_counter);
    const int kind =
        GSConfig.dumpPng ? OrvexGs::GSPngWriter::RGB_A_PNG : OrvexGs::GSPngWriter::RGB_PNG;
    const auto* palette = static_cast<const std::uint32_t*>(d.paletteCopy);
    // The first entry without a texture ends the list, while one whose texture has no buffer is
    // only skipped; i keeps numbering the files by entry.
    for (int i = 0; i < 8 && d.textures[i].texture != nullptr; i++) {
        const GSTextureCacheSW::Texture& t = *d.textures[i].texture;
        if (t.buffer == nullptr)
            continue;
        const int w = 1 << t.tex0.TW, h = 1 << t.tex0.TH;
        const int stride = 1 << t.tw;
        const bool indexed = OrvexGs::GSPsmTable[t.tex0.PSM].paletteSize != 0;
        // The cache keeps 8-bit indices for palette formats: shown through
        // the draw's palette copy.
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
        // Cache rows are stride texels apart, which can differ from the image width. With w 8 and
        // stride 16, row 1 starts at texel 16; with w 16 and stride 8, columns 8 to 15 stay zero.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w && x < stride; x++) {
                const std::size_t at = static_cast<std::size_t>(y) * stride + x;
                pixels[static_cast<std::size_t>(y) * w + x] =
                    indexed ? (palette != nullptr ? palette[t.buffer[at]] : t.buffer[at])
                            : reinterpret_cast<const std::uint32_t*>(t.buffer)[at];
            }
        OrvexGs::GSPngWriter::Write(kind,
                                    OrvexGs::GSDumpFilePath("%05lld_f%05lld_itex%d_%05x_%s.bmp",
                                                            draw, frameNo, i,
                                                            static_cast<unsigned>(t.tex0.TBP0),
                                                            OrvexGs::GSPsmName(t.tex0.PSM)),
                                    pixels.data(), w, h, w * 4, 1);
    }
    if (palette != nullptr) {
        // CBP and CPSM for the file name come from the active context, not from the record, so
        // this must run while that context still belongs to the draw.
        const OrvexGs::GIFRegTEX0 tex0 = activeContext->TEX0;
        OrvexGs::GSPngWriter::Write(
            kind,
            OrvexGs::GSDumpFilePath("%05lld_f%05lld_itexp_%05x_%s.bmp", draw, frameNo,
                                    static_cast<unsigned>(tex0.CBP), OrvexGs::GSPsmName(tex0.CPSM)),
            palette, 256, 1, 1024, 1);
    }
}

// Saves the memory a draw works on; the 0 or 1 in the target file names tells before from after.
// Images start at the origin and reach r's right and bottom edges, so r's left and top do not crop
// them.
void GSRendererSW::DumpTargets(const SharedData& d, const OrvexGs::GSVector4i& r, bool after) {
    const OrvexGs::GSDrawContextRegs& ctx = *activeContext;
    const auto draw = static_cast<long long>(OrvexGs::g_gs_draw_counter);
    const auto frameNo = static_cast<long long>(OrvexGs::g_gs_frame_counter);
    const auto fbp = static_cast<std::uint32_t>(ctx.FRAME.FBP) * 32;
    const auto fbw = static_cast<std::uint32_t>(ctx.FRAME.FBW);
    const auto fpsm = static_cast<std::uint32_t>(ctx.FRAME.PSM);
    const auto zbp = static_cast<std::uint32_t>(ctx.ZBUF.ZBP) * 32;
    const auto zpsm = static_cast<std::uint32_t>(ctx.ZBUF.PSM);
    const OrvexGs::GIFRegTEX0 tex0 = ctx.TEX0;
    // Needs 16-bit formats for both frame and texture, such as PSM 2 or 10, and primitive class 3.
    // The same memory is then saved a second time as format 0, PSMCT32.
    const bool view32 = (fpsm & 2) != 0 && (tex0.PSM & 3) == 2 && d.primitiveClass == 3;
    const int right = std::max(r.right, 0), bottom = std::max(r.bottom, 0);
    const int stage = after ? 1 : 0;
    if (!after && GSConfig.dumpTextures && activeEnv->PRIM.TME) {
        const auto tbp = static_cast<std::uint32_t>(tex0.TBP0);
        const int tw = 1 << tex0.TW, th = 1 << tex0.TH;
        mem.SaveRegionImage(OrvexGs::GSDumpFilePath("%05lld_f%05lld_itexraw_%05x_%s.bmp", draw,
                                                    frameNo, tbp, OrvexGs::GSPsmName(tex0.PSM))
                                .c_str(),
                            tbp, static_cast<std::uint32_t>(tex0.TBW), tex0.PSM, tw, th, 0, 0);
        if (view32)
            mem.SaveRegionImage(OrvexGs::GSDumpFilePath("%05lld_f%05lld_itexraw_%05x_32bits.bmp",
                                                        draw, frameNo, tbp)
                                    .c_str(),
                                tbp, static_cast<std::uint32_t>(tex0.TBW), 0, tw, th, 0, 0);
    }
    if (GSConfig.dumpRenderTargets) {
        mem.SaveRegionImage(OrvexGs::GSDumpFilePath("%05lld_f%05lld_rt%d_%05x_%s.bmp", draw,
                                                    frameNo, stage, fbp, OrvexGs::GSPsmName(fpsm))
                                .c_str(),
                            fbp, fbw, fpsm, right, bottom, 0, 0);
        if (view32)
            mem.SaveRegionImage(OrvexGs::GSDumpFilePath("%05lld_f%05lld_rt%d_%05x_32bits.bmp", draw,
                                                        frameNo, stage, fbp)
                                    .c_str(),
                                fbp, fbw, 0, right, bottom, 0, 0);
    }
    // Depth is saved with the frame's width because ZBUF has no width field of its own.
    if (GSConfig.dumpDepth)
        mem.SaveRegionImage(OrvexGs::GSDumpFilePath("%05lld_f%05lld_rz%d_%05x_%s.bmp", draw,
                                                    frameNo, stage, zbp, OrvexGs::GSPsmName(zpsm))
                                .c_str(),
                            zbp, fbw, zpsm, right, bottom, 0, 0);
}

} // namespace isa_native
