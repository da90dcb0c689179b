/*
 * Carries out one hardware draw as an ordered series of device calls, and decides which targets
 * the draw reads while it writes them. RunHardwareDrawSequence wraps the caller's setup and device
 * in a Sequence, whose run method prepares the targets, destination alpha and feedback, then draws
 * the main pass and up to two further passes. The steps talk through the members of Sequence and
 * through the setup itself, which they change in place. A colour-clip target can outlive the draw
 * in a slot owned by the device, so one draw may pick up what an earlier one left. The free
 * functions at the end work on keys and rectangles alone and hold no state.
 */
#include "orvex/GS/GSHardwareDraw.h"

#include <algorithm>
#include <atomic>

#include "platform/log.h"

namespace OrvexGs {

namespace {

using F = PixelField;

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = kFnvBasis;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

// Mixes the old seed into the new one, so the result depends on the order of the calls as well as
// on the data.
void combine(std::uint64_t& seed, const void* data, std::size_t size) {
    seed ^= fnv1a(data, size) + 0x9e3779b9u + (seed << 6) + (seed >> 2);
}

// Draws over the fixed quad list. Expanded lines are not among them: the
// renderer widens their indices (4 x vertex + corner), so they are drawn
// from their own indices like unexpanded draws.
bool isExpand(unsigned expand) {
    return expand == static_cast<unsigned>(GSHardwareExpand::Point) ||
           expand == static_cast<unsigned>(GSHardwareExpand::Sprite);
}

// Values of the pixel key's AFAIL field. FbOnly asks for a depth read, ZbOnly and RgbOnly for a
// colour read, and RgbOnlySwZ for both.
constexpr unsigned kAfailFbOnly = 1, kAfailZbOnly = 2, kAfailRgbOnly = 3, kAfailRgbOnlySwZ = 5;
constexpr unsigned kZtstGequal = 2, kZtstGreater = 3;
constexpr unsigned kAa1TriangleSwZ = 3;
constexpr unsigned kDateBarrier0 = 5, kDateBarrier1 = 6, kDatePrimIdMain = 3;

// State of one draw. The setup and device are held by reference and must outlive it. The first
// four members are filled by position in RunHardwareDrawSequence, so their order matters.
struct Sequence {
    GSHardwareDrawSetup& s;
    GSHardwareDrawDevice& d;
    const char* prefix;
    GSHardwareDrawDecisions out;
    GSTexture* drawnColour = nullptr;
    GSTexture* drawnDepth = nullptr;
    GSTexture* colclip = nullptr;
    GSTexture* dateImage = nullptr;
    GSTexture* copy = nullptr;

    // One draw, split when the expansion index buffer is shorter than it.
    void draw(std::uint32_t first, std::uint32_t count) {
        if (!isExpand(s.vs.expand())) {
            d.DrawIndices(first, count, 0);
            return;
        }
        // Expansion draws index the fixed quad list from 0; a part that
        // starts at quad q moves its vertices by q quads of 4.
        while (count > 0) {
            // Six indices make a quad of four vertices, so a part starting at index 600 draws from
            // base vertex 400. Both first and the buffer length have to be multiples of 6, or a
            // quad would be split between parts.
            const std::uint32_t n = std::min(count, kHardwareExpandIndices);
            d.DrawIndices(0, n, first / 6 * 4);
            first += n;
            count -= n;
        }
    }

    // Issues the draw with the synchronisation its target reads need. A single barrier goes before
    // the whole draw; a full barrier splits the draw into batches and puts a barrier, or a copy
    // where the device has none, before each of them.
    void drawWithFeedback(bool oneBarrier, bool fullBarrier, bool colourRead, bool depthRead) {
        const bool barriers = d.HasFeedbackBarrier();
        if (!fullBarrier) {
            if (oneBarrier && barriers && (colourRead || depthRead))
                d.FeedbackBarrier(colourRead, depthRead);
            draw(0, s.index_count);
            return;
        }
        const std::vector<std::uint64_t>* counts = s.batch_list;
        // Without a batch list the draw can't be split, so one barrier or one copy of the draw
        // area serves all of it.
        if (!counts || counts->empty()) {
            if (barriers && (colourRead || depthRead))
                d.FeedbackBarrier(colourRead, depthRead);
            else if (copy)
                d.CopyForFeedback(copy, drawnColour, s.drawarea);
            draw(0, s.index_count);
            return;
        }
        const std::vector<GSVector4i>* rects = s.batch_bounds;
        const std::size_t nRects = rects ? rects->size() : 0;
        // The flag records the shortage for this draw, while the static limits the message to once
        // per process.
        if (nRects < counts->size() && !out.shortBatchRects) {
            out.shortBatchRects = true;
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true))
                logWarning("%s%zu batch rectangles for %zu batches; the draw area stands in for "
                           "the missing ones.",
                           prefix, nRects, counts->size());
        }
        std::uint32_t first = 0;
        for (std::size_t i = 0; i < counts->size(); ++i) {
            // The list counts primitives, the draw wants indices: batches of 2 and 3 primitives at
            // 6 indices each become draws (0, 12) and (12, 18).
            const std::uint32_t n =
                static_cast<std::uint32_t>((*counts)[i] * s.primitive_index_count);
            if (barriers) {
                if (colourRead || depthRead)
                    d.FeedbackBarrier(colourRead, depthRead);
            } else if (copy) {
                // Without barriers each batch still reads what the previous
                // ones wrote: copy its rectangle before it.
                const GSVector4i r = i < nRects ? (*rects)[i] : s.drawarea;
                d.CopyForFeedback(copy, drawnColour, HardwareRectClamp(r, s.drawarea));
            }
            draw(first, n);
            first += n;
        }
    }

    // Hands back the temporary textures. The pointers are cleared, so a second call does nothing.
    // The colour-clip target is left alone because it may be kept for a later draw.
    void finish() {
        if (copy)
            d.ReturnTexture(copy);
        if (dateImage)
            d.ReturnTexture(dateImage);
        copy = dateImage = nullptr;
    }

    // Where the draw stands between its steps.
    int width = 0, height = 0;
    bool rovColour = false, rovDepth = false, second = false;
    // Points at the device's own slot, so writing through it changes what the next draw finds.
    GSTexture** kept = nullptr;

    void run() {
        // The order matters: an early colour-clip resolve writes the colour target that the
        // destination alpha setup then reads, and the feedback copy takes its format from the
        // target left in drawnColour by the colour-clip steps.
        measureTargets();
        takeKeptColclip();
        out.barrierWanted =
            s.require_one_barrier || (s.require_full_barrier && d.HasFeedbackBarrier());
        // A step that returns false has already marked the draw as dropped and returned its
        // textures.
        if (!setUpDestinationAlpha() || !createColclip()) {
            return;
        }
        // The primitive-id pass uploaded the geometry already.
        if (s.destination_alpha != GSDatePrimIDTracking && !d.UploadGeometry(s)) {
            out.dropped = true;
            finish();
            return;
        }
        setUpFeedbackReads();
        drawMain();
        drawBlendSecondPass();
        drawAlphaSecondPass();
        finish();
        resolveColclip();
    }

    // The size of the targets, and the targets drawn: a target the shader
    // writes itself (a rasteriser-ordered view) is not bound for drawing.
    void measureTargets() {
        // The depth target gives the size when there is no colour target; with neither the size is
        // 0 by 0.
        GSTexture* sizeOf = s.color_target ? s.color_target : s.depth_target;
        width = sizeOf ? sizeOf->GetWidth() : 0;
        height = sizeOf ? sizeOf->GetHeight() : 0;
        rovColour = s.ps.Get(F::ROV_COLOR) != 0;
        rovDepth = s.ps.Get(F::ROV_DEPTH) != 0;
        drawnColour = rovColour ? nullptr : s.color_target;
        drawnDepth = rovDepth ? nullptr : s.depth_target;
    }

    // A colour-clip target kept from an earlier draw is resolved before
    // this one where it asks so, and drawn into again otherwise.
    void takeKeptColclip() {
        kept = &d.KeptColclipTarget();
        if (!*kept) {
            return;
        }
        // The slot is emptied after the resolve, so a draw that still clips in hardware gets a
        // fresh target from createColclip.
        if (s.colclip_mode == GSColclipEarlyResolve) {
            d.ResolveColclip(*kept, s.color_target, s.colclip_update_area);
            d.ReturnTexture(*kept);
            *kept = nullptr;
        } else {
            // The shader has to match the target it now draws into, even if the setup did not ask
            // for clipping. With colclip set, createColclip leaves this target in place.
            s.ps.Set(F::COLCLIP_HW, 1);
            colclip = *kept;
            drawnColour = *kept;
        }
    }

    // Destination alpha in the stencil, or primitive ids drawn first into
    // an image of their own; false where the draw is dropped.
    bool setUpDestinationAlpha() {
        switch (s.destination_alpha) {
        case GSDateStencil:
            d.StencilDateSetup(s.color_target, drawnDepth, s.datm, s.drawarea);
            break;
        case GSDateStencilOne:
            // With a barrier the stencil is prepared in drawMain instead. Without one the mode
            // falls back to the plain stencil test, and changing it here keeps drawMain from
            // clearing the stencil.
            if (!out.barrierWanted) {
                d.StencilDateSetup(s.color_target, drawnDepth, s.datm, s.drawarea);
                s.destination_alpha = GSDateStencil;
            }
            break;
        case GSDatePrimIDTracking: {
            dateImage = d.CreateDateImage(width, height);
            if (!dateImage) {
                logWarning("%sFailed to allocate DATE image, aborting draw.", prefix);
                out.dropped = true;
                return false;
            }
            d.DateImageInit(dateImage, s.color_target, s.datm, s.drawarea);
            // The primitive-id pass below already needs the geometry, which is why run skips its
            // own upload in this mode.
            if (!d.UploadGeometry(s)) {
                out.dropped = true;
                finish();
                return false;
            }
            // This pass must be selected before DATE changes: it fills the image with the key as
            // it came, while the main and alpha passes then use the value that goes with the
            // finished image.
            d.SelectDrawState(GSHardwarePass::PrimId, s.ps, s.depth, GSHardwareBlendState{}, 1,
                              dateImage, drawnDepth, nullptr);
            draw(0, s.index_count);
            s.ps.Set(F::DATE, kDatePrimIdMain);
            s.alpha_second_pass.ps.Set(F::DATE, kDatePrimIdMain);
            break;
        }
        default:
            break;
        }
        return true;
    }

    // A draw that clips colours in the hardware and has no kept target gets
    // a new one, filled from the colour target where the draw converts it;
    // false where the draw is dropped.
    bool createColclip() {
        if (!s.ps.Get(F::COLCLIP_HW) || colclip) {
            return true;
        }
        // A new target has no earlier draws to account for, so the area to resolve starts again
        // from this draw.
        s.colclip_update_area = s.drawarea;
        colclip = d.CreateColclipTarget(width, height);
        if (!colclip) {
            logWarning("%sFailed to allocate ColorClip render target, aborting draw.", prefix);
            out.dropped = true;
            finish();
            return false;
        }
        *kept = colclip;
        // From here on the passes draw into the clip target; the colour target is written again
        // when it is resolved.
        drawnColour = colclip;
        // ConvertOnly keeps the target for later draws, which may land elsewhere, so all of it is
        // filled. ConvertAndResolve gives it up after this draw and needs just the draw area. A
        // colour target that is not in the Written state is not copied.
        if ((s.colclip_mode == GSColclipConvertOnly ||
             s.colclip_mode == GSColclipConvertAndResolve) &&
            s.color_target && s.color_target->GetState() == GSTexture::State::Written) {
            const GSVector4i whole{0, 0, width, height};
            d.FillColclip(colclip, s.color_target,
                          s.colclip_mode == GSColclipConvertOnly ? whole : s.drawarea);
        }
        return true;
    }

    // The target reads of both passes; without feedback barriers a copy of
    // the colour target stands in for the target they read.
    void setUpFeedbackReads() {
        second = s.alpha_second_pass.enable();
        // A target the shader writes itself is left out, as it is not bound for drawing.
        const bool mainColour = !rovColour && HardwareNeedsColourRead(s.ps, s.tex_hazard);
        const bool mainDepth = !rovDepth && HardwareNeedsDepthRead(s.ps, s.tex_hazard, true);
        const bool secondColour =
            second && !rovColour && HardwareNeedsColourRead(s.alpha_second_pass.ps, s.tex_hazard);
        // The last argument is false, so a depth texture hazard does not count as a read for this
        // pass.
        const bool secondDepth =
            second && !rovDepth &&
            HardwareNeedsDepthRead(s.alpha_second_pass.ps, s.tex_hazard, false);
        // The alpha second pass reads through the same feedback as the main
        // draw, so either pass's reads set it up.
        out.colourRead = mainColour || secondColour;
        out.depthRead = mainDepth || secondDepth;
        const bool anyFullBarrier =
            s.require_full_barrier || (second && s.alpha_second_pass.require_full_barrier());
        const bool anyOneBarrier =
            s.require_one_barrier || (second && s.alpha_second_pass.require_one_barrier());
        // A copy is made just for a device without feedback barriers, and then only if a pass both
        // reads colour and asks for a barrier.
        if (!drawnColour || !out.colourRead || d.HasFeedbackBarrier() ||
            !(anyOneBarrier || anyFullBarrier)) {
            return;
        }
        copy = d.CreateColourCopy(width, height, drawnColour->GetFormat());
        // Failing here does not drop the draw; it goes on without the copy, and colourCopy stays
        // false.
        if (!copy) {
            logWarning("%sFailed to allocate temp texture for RT copy.", prefix);
            return;
        }
        out.colourCopy = true;
        // One copy before the draw serves a single barrier; full barriers
        // copy before each batch.
        if (anyOneBarrier && !anyFullBarrier) {
            // If the draw samples the target itself, the sampled area must be in the copy as well
            // as the drawn one.
            if (s.tex_hazard == GSTexHazardRT) {
                GSVector4i areas[2];
                const int n = HardwareFeedbackCopyAreas(s.samplearea, s.drawarea, areas);
                for (int i = 0; i < n; ++i)
                    d.CopyForFeedback(copy, drawnColour, areas[i]);
            } else {
                d.CopyForFeedback(copy, drawnColour, s.drawarea);
            }
        }
    }

    void drawMain() {
        if (s.destination_alpha == GSDateStencilOne && out.barrierWanted)
            d.StencilOneClear(s.drawarea);
        d.SelectDrawState(GSHardwarePass::Main, s.ps, s.depth, s.blend, s.colormask, drawnColour,
                          drawnDepth, dateImage);
        // A copy takes the place of the single barrier, so that request is dropped once there is
        // one.
        drawWithFeedback(s.require_one_barrier && !copy, s.require_full_barrier, out.colourRead,
                         out.depthRead);
    }

    // Draws the same geometry again with a second blend state. It overwrites fields of the main
    // key, so it has to follow drawMain; the alpha pass has a key of its own and is not affected.
    void drawBlendSecondPass() {
        if (!s.blend_multi_pass.enable()) {
            return;
        }
        s.ps.Set(F::BLEND_HW, s.blend_multi_pass.blend_hw());
        s.ps.Set(F::NO_COLOR1, s.blend_multi_pass.no_color1());
        s.ps.Set(F::DITHER, s.blend_multi_pass.dither());
        d.SelectDrawState(GSHardwarePass::BlendSecond, s.ps, s.depth, s.blend_multi_pass.blend,
                          s.colormask, drawnColour, drawnDepth, dateImage);
        draw(0, s.index_count);
    }

    void drawAlphaSecondPass() {
        if (!second) {
            return;
        }
        // The alpha reference travels in the pixel constants, which are sent again only if this
        // pass uses another value.
        if (s.alpha_second_pass.ps_aref != s.cb_ps.FogColor_AREF[3]) {
            s.cb_ps.FogColor_AREF[3] = s.alpha_second_pass.ps_aref;
            d.PixelConstantsChanged(s.cb_ps);
        }
        d.SelectDrawState(GSHardwarePass::AlphaSecond, s.alpha_second_pass.ps,
                          s.alpha_second_pass.depth, s.blend, s.alpha_second_pass.colormask,
                          drawnColour, drawnDepth, dateImage);
        drawWithFeedback(s.alpha_second_pass.require_one_barrier() && !copy,
                         s.alpha_second_pass.require_full_barrier(), out.colourRead, out.depthRead);
    }

    // The colour-clip target is resolved into the colour target where the
    // draw asks so, and kept for the next draw otherwise.
    void resolveColclip() {
        if (!colclip) {
            return;
        }
        // The area grows with the draws that share the target: {0,0,10,10} and {5,5,20,8} give
        // {0,0,20,10}. It is stored in the setup, where the caller can carry it to the next draw.
        s.colclip_update_area = HardwareRectUnion(s.colclip_update_area, s.drawarea);
        if (s.colclip_mode == GSColclipResolveOnly ||
            s.colclip_mode == GSColclipConvertAndResolve) {
            d.ResolveColclip(colclip, s.color_target, s.colclip_update_area);
            d.ReturnTexture(colclip);
            *kept = nullptr;
        }
    }
};

} // namespace

// Hashes the named byte ranges one by one rather than the whole struct. A field added to the key
// does not reach the hash until it gets a line here.
std::size_t TfxPipelineKeyHash::operator()(const TfxPipelineKey& key) const {
    const auto* ps = reinterpret_cast<const std::uint8_t*>(&key.ps);
    std::uint64_t seed = 0;
    combine(seed, &key.vs, 1);
    combine(seed, ps + 8, 8);
    combine(seed, ps, 8);
    combine(seed, &key.depth, 1);
    combine(seed, &key.colormask, 1);
    combine(seed, key.blend.bytes, 4);
    combine(seed, &key.target_bits, 4);
    return static_cast<std::size_t>(seed);
}

// The blend is (A - B) * C + D, where 1 selects the destination. With A, B and D all 0 the terms
// cancel to the source colour, so C = 1 alone needs no read unless A_MASKED is set. A=0, B=1, C=0,
// D=1 does read it.
bool HardwareBlendReadsDestination(const PixelPermutationKey& ps) {
    const unsigned a = ps.Get(F::BLEND_A), b = ps.Get(F::BLEND_B);
    const unsigned c = ps.Get(F::BLEND_C), dd = ps.Get(F::BLEND_D);
    const bool notAllCs = a != 0 || b != 0 || dd != 0;
    const bool readsCd = a == 1 || b == 1 || dd == 1 || c == 1;
    return (notAllCs && readsCd) || (ps.Get(F::A_MASKED) && c == 1);
}

bool HardwareNeedsColourRead(const PixelPermutationKey& ps, std::int32_t texHazard) {
    const unsigned date = ps.Get(F::DATE);
    const unsigned afail = ps.Get(F::AFAIL);
    return ps.Get(F::TEX_IS_FB) || ps.Get(F::FBMASK) || date == kDateBarrier0 ||
           date == kDateBarrier1 || HardwareBlendReadsDestination(ps) || afail == kAfailZbOnly ||
           afail == kAfailRgbOnly || afail == kAfailRgbOnlySwZ || texHazard == GSTexHazardRT;
}

// The hazard is a separate switch because the main pass counts a sampled depth target as a read
// and the alpha second pass does not.
bool HardwareNeedsDepthRead(const PixelPermutationKey& ps, std::int32_t texHazard,
                            bool withHazard) {
    const unsigned afail = ps.Get(F::AFAIL);
    const unsigned ztst = ps.Get(F::ZTST);
    return afail == kAfailFbOnly || afail == kAfailRgbOnlySwZ || ztst == kZtstGequal ||
           ztst == kZtstGreater || ps.Get(F::AA1) == kAa1TriangleSwZ ||
           (withHazard && texHazard == GSTexHazardDepth);
}

// Empty rectangles get no special treatment: {0,0,0,0} would stretch the result to the origin.
GSVector4i HardwareRectUnion(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// A rectangle wholly outside collapses onto the edge: {100,0,120,10} within {0,0,64,64} becomes
// {64,0,64,10}, which has no width. The bounds must be ordered, as std::clamp requires.
GSVector4i HardwareRectClamp(const GSVector4i& r, const GSVector4i& bounds) {
    GSVector4i c{std::clamp(r.left, bounds.left, bounds.right),
                 std::clamp(r.top, bounds.top, bounds.bottom),
                 std::clamp(r.right, bounds.left, bounds.right),
                 std::clamp(r.bottom, bounds.top, bounds.bottom)};
    return c;
}

// Writes up to two areas to out and returns how many. Squares of 10 by 10 in opposite corners of a
// 100 by 100 region cover 200 pixels against 10000 for their union, so they are copied separately.
// Half overlapped, they cover 200 against 150, and the union is copied once.
int HardwareFeedbackCopyAreas(const GSVector4i& samplearea, const GSVector4i& drawarea,
                              GSVector4i out[2]) {
    const bool sEmpty = samplearea.empty(), dEmpty = drawarea.empty();
    if (sEmpty && dEmpty)
        return 0;
    if (sEmpty || dEmpty) {
        out[0] = sEmpty ? drawarea : samplearea;
        return 1;
    }
    const GSVector4i u = HardwareRectUnion(samplearea, drawarea);
    // Doubles keep the products from overflowing an int.
    const double areaS = static_cast<double>(samplearea.width()) * samplearea.height();
    const double areaD = static_cast<double>(drawarea.width()) * drawarea.height();
    const double areaU = static_cast<double>(u.width()) * u.height();
    if (areaS + areaD < areaU) {
        out[0] = samplearea;
        out[1] = drawarea;
        return 2;
    }
    out[0] = u;
    return 1;
}

// Runs the draw and returns what was decided. The setup is changed on the way, so it can't be
// replayed as it is. A null prefix becomes an empty string because the log formats print it.
GSHardwareDrawDecisions RunHardwareDrawSequence(GSHardwareDrawSetup& setup,
                                                GSHardwareDrawDevice& device, const char* prefix) {
    Sequence seq{setup, device, prefix ? prefix : "", {}};
    seq.run();
    return seq.out;
}

} // namespace OrvexGs
