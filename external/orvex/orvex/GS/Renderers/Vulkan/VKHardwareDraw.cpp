// The hardware draw of the Vulkan device: its pipeline key.

#include "GSDeviceVK.h"

namespace OrvexGs {

void GSDeviceVK::BuildTfxKey(const GSHardwareDrawSetup& setup, bool textureBarrier,
                             TfxPipelineKey& key) {
    key = TfxPipelineKey{};
    const bool rovColour = setup.ps.Get(PixelField::ROV_COLOR) != 0;
    const bool rovDepth = setup.ps.Get(PixelField::ROV_DEPTH) != 0;
    key.ps = setup.ps;
    std::uint32_t bits = setup.topology & 3u;
    if (setup.color_target && !rovColour)
        bits |= kTfxColourBound;
    if (setup.depth_target && !rovDepth)
        bits |= kTfxDepthBound;
    if (setup.line_expand)
        bits |= kTfxLineExpand;
    // The alpha second pass draws with this key's render pass, so a read of
    // the colour or depth target by either pass needs the feedback.
    const GSHardwareAlphaSecondPass& second = setup.alpha_second_pass;
    const bool secondBarrier =
        second.enable() && (second.require_one_barrier() || second.require_full_barrier());
    if (textureBarrier &&
        (setup.require_one_barrier || setup.require_full_barrier || secondBarrier)) {
        const bool secondReads = second.enable();
        if (!rovColour && (HardwareNeedsColourRead(setup.ps, setup.tex_hazard) ||
                           (secondReads && HardwareNeedsColourRead(second.ps, setup.tex_hazard))))
            bits |= kTfxColourFeedback;
        if (!rovDepth && (HardwareNeedsDepthRead(setup.ps, setup.tex_hazard, true) ||
                          (secondReads && HardwareNeedsDepthRead(second.ps, setup.tex_hazard, false))))
            bits |= kTfxDepthFeedback;
    }
    if ((bits & kTfxDepthBound) && !(bits & kTfxDepthFeedback) && setup.source_texture &&
        setup.source_texture == setup.depth_target)
        bits |= kTfxDepthSampled;
    key.target_bits = bits;
    if (!rovColour) {
        key.blend = setup.blend;
        key.blend.bytes[3] = 0;
    }
    VertexPermutationKey vs = setup.vs;
    if (setup.topology == 0)
        vs.key |= 1u << 3;
    key.vs = vs.key;
    key.depth = rovDepth ? 1 : setup.depth.key;
    key.colormask = rovColour ? 0xF : setup.colormask;
}

} // namespace OrvexGs
