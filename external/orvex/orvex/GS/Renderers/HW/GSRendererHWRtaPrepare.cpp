/*
 * Settles how a draw treats a target whose stored alpha is rescaled, and puts the context's
 * derived state back after a draw. PrepareTargetAlphaCorrection either leaves the rescaled alpha
 * in place or has the target converted back, then reports both through its reference arguments.
 * RestoreDrawContext compares the context with the draw's register copies, so it has to run while
 * those copies still hold the draw's values.
 */
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

// With no target both flags keep the values the caller gave them.
void GSRendererHW::PrepareTargetAlphaCorrection(GSTextureCache::Target* t,
                                                GSTextureCache::Source* src, bool sourceIsTarget,
                                                std::int32_t newMax, bool& rtaAllowed,
                                                bool& rtaCorrected, const GSVector4i* written) {
    if (t == nullptr) {
        return;
    }
    const GSDrawContextRegs& ctx = *activeContext;
    if (ctx.ALPHA.C == 1 && t->alphaMinSeen != t->alphaMaxSeen && t->alphaMaxSeen > 128) {
        // Ad as the blend factor reads the stored alpha; a rescaled target
        // cannot give it for a range above 128.
        rtaAllowed = false;
    } else {
        // The format must store alpha, and the new alpha must not exceed 128: 129 doubled is 258,
        // too large for 8 bits.
        rtaAllowed =
            (GSPsmChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM)) & 8) != 0 && newMax <= 128;
    }
    // A mask that is neither 0 nor 255 mixes new and stored alpha bits. Doubling moves those bits
    // (0x40 is held as 0x80), so the stored value must be converted first.
    const std::int32_t alphaLane = setup.cb_ps.FbMask[3];
    const bool partialMask =
        setup.ps.Get(PixelField::FBMASK) != 0 && alphaLane != 0 && alphaLane != 255;
    const bool writesAlpha = (setup.colormask & 8) != 0;

    bool convert = false;
    if (shuffleKind != 0) {
        if ((setup.ps.Get(PixelField::PROCESS_BA) & 1) != 0) {
            convert = true;
        } else if (writesAlpha) {
            rtaAllowed = false;
            // The shuffle replaces the alpha where it writes; the rest of a
            // rescaled target would keep its doubled alpha unmarked.
            const GSVector4i& v = t->validRect;
            // A null rectangle or an empty valid area counts as a full overwrite; otherwise the
            // written rectangle must contain the valid one on all four sides.
            const bool writesAll = written == nullptr || v.left >= v.right || v.top >= v.bottom ||
                                   (written->left <= v.left && written->top <= v.top &&
                                    written->right >= v.right && written->bottom >= v.bottom);
            if ((static_cast<std::uint32_t>(drawFRAME.FBMSK) & 0xFFFC0000u) != 0 ||
                (t->alphaRescaled && !writesAll)) {
                convert = true;
            } else {
                // The shuffle writes the alpha afresh.
                t->alphaRescaled = false;
            }
        }
    } else if (channelShuffleActive) {
        convert = setup.ps.Get(PixelField::TALES_OF_ABYSS_HLE) != 0 ||
                  (src != nullptr && src->originTarget == t &&
                   setup.ps.Get(PixelField::CHANNEL_FETCH) == 4) ||
                  partialMask || newMax > 128;
    } else if (writesAlpha && (newMax > 128 || partialMask)) {
        if (t->touchSeq == g_gs_draw_counter) {
            // Made by this draw: nothing in it to convert.
            rtaAllowed = false;
            t->alphaRescaled = false;
        } else {
            convert = true;
        }
    }
    if (convert) {
        rtaAllowed = false;
        t->ApplyRTADecorrection();
        // The texture is read again after the conversion, so that the draw, and a source taken
        // from a target, use the one the target holds now.
        setup.color_target = t->deviceTexture;
        if (sourceIsTarget && src != nullptr) {
            src->deviceTexture = t->deviceTexture;
        }
    }
    // Read last, because the branches above can clear the flag.
    rtaCorrected = t->alphaRescaled;
}

void GSRendererHW::RestoreDrawContext(bool dropDrawOnlySource) {
    if (dropDrawOnlySource) {
        DropDrawOnlySource();
    }
    GSDrawContextRegs& ctx = *activeContext;
    // Rebuilds the scissor from the registers, since a draw replaced by a sprite writes its own
    // rectangle into scissorRect.
    ctx.ComputeScissor();
    const auto fbw = static_cast<std::uint32_t>(ctx.FRAME.FBW);
    // The mask covers FBP, FBW and PSM, the inputs of the table. A draw that changed only FBMSK
    // needs no new binding.
    if (((ctx.FRAME.U64 ^ drawFRAME.U64) & 0x3F3F01FFull) != 0) {
        const auto psm = static_cast<std::uint32_t>(ctx.FRAME.PSM);
        ctx.frameTable =
            GSPsmTable[psm].Bind(static_cast<std::uint32_t>(ctx.FRAME.FBP) * 32, fbw, psm);
    }
    if (((ctx.ZBUF.U64 ^ drawZBUF.U64) & 0x3F0001FFull) != 0) {
        const auto psm = static_cast<std::uint32_t>(ctx.ZBUF.PSM);
        // ZBUF has no width field, so depth uses the frame's FBW.
        ctx.zTable = GSPsmTable[psm].Bind(static_cast<std::uint32_t>(ctx.ZBUF.ZBP) * 32, fbw, psm);
    }
}

} // namespace OrvexGs
