/*
 * Records GS drawing into Vulkan command buffers and submits them slot by slot, with rising fence
 * counters that tell which submissions the GPU has finished. Utility passes and hardware draws
 * share one set of cached targets, bindings and dirty bits, and a commit step turns what changed
 * into commands just before drawing. A hardware draw enters through ExecuteHardwareDraw, and the
 * common sequence behind GSHardwareDrawDevice calls back into the private overrides that prepare
 * targets, select state and issue indices. Render passes, samplers, shader modules and draw
 * pipelines are kept in maps under compact keys. Objects the GPU may still be using go through the
 * Defer methods, whose callbacks wait in a frame slot until it retires.
 */
#pragma once

// The Vulkan render device: instance, GPU choice, device creation, three
// frames in flight with deferred destruction, GPU timing, the readback spin,
// textures and read-back textures. Only one can exist at a time (the entry-
// point table is process-wide). Everything runs on the GS thread.
// Render passes, fixed pipelines, samplers and the utility passes are built
// at creation.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VKBuilders.h"
#include "VKLoader.h"
#include "VKMemory.h"
#include "VKReadbackSpin.h"
#include "VKStreamBuffer.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSDeviceSelectors.h"
#include "orvex/GS/GSHardwareDraw.h"

namespace OrvexGs {

class GSTextureVK;
// Only declared here, while the device holds a unique_ptr to it. The device's constructor and
// destructor must therefore be defined in a source file that sees the full class, or the deleter
// will not compile.
class VKSwapChain;

// What the common GLSL prefix depends on.
struct GlslCapabilities {
    // Held in a plain struct rather than read from a device, so the static text builders further
    // down can produce the shader text of any GPU without creating one.
    bool textureBarrier = false;
    bool feedbackLoopLayout = false;
    bool framebufferFetch = false;
    bool rasterOrderViews = false;
};

// Packs a render-pass key: colour and depth formats, load and store ops of
// colour, depth and stencil, and the two feedback bits.
constexpr std::uint32_t VKRenderPassKey(std::uint32_t colourFormat, std::uint32_t depthFormat,
                                        std::uint32_t colourLoad, std::uint32_t colourStore,
                                        std::uint32_t depthLoad, std::uint32_t depthStore,
                                        std::uint32_t stencilLoad, std::uint32_t stencilStore,
                                        bool colourFeedback, bool depthFeedback) {
    // Formats keep their low 8 bits, which fits the core VkFormat values (at most 184); an
    // extension format would be cut and could collide. Load ops need two bits (load 0, clear 1,
    // don't care 2) and store ops one. Example: colour format 37 with depth format 130, everything
    // loaded and stored, gives 0x8225; clearing the colour instead adds 1 << 16, giving 0x18225.
    return (colourFormat & 0xFF) | ((depthFormat & 0xFF) << 8) | ((colourLoad & 3) << 16) |
           ((colourStore & 1) << 18) | ((depthLoad & 3) << 19) | ((depthStore & 1) << 21) |
           ((stencilLoad & 3) << 22) | ((stencilStore & 1) << 24) |
           (colourFeedback ? 1u << 25 : 0u) | (depthFeedback ? 1u << 26 : 0u);
}

// Optional extensions the device enabled, as bits of two bytes.
struct VkExtensionSet {
    // An id's upper hex digit picks the byte and its low three bits pick the bit. Ids ending in 8
    // to F would alias those ending in 0 to 7, and an id from 0x20 up would index past the array,
    // so a new id has to stay within 0x00-0x07 or 0x10-0x17.
    std::uint8_t bytes[2] = {0, 0};

    static constexpr unsigned kProvokingVertex = 0x00;
    static constexpr unsigned kMemoryBudget = 0x01;
    static constexpr unsigned kCalibratedTimestamps = 0x02;
    static constexpr unsigned kRasterOrderAccess = 0x03;
    static constexpr unsigned kFullScreenExclusive = 0x04;
    static constexpr unsigned kLineRasterization = 0x05;
    // The EXT and KHR forms of this extension have different names and can be present
    // independently, so each has its own bit.
    static constexpr unsigned kSwapChainMaintenance = 0x06;
    static constexpr unsigned kSwapChainMaintenanceKHR = 0x07;
    static constexpr unsigned kDriverProperties = 0x10;
    static constexpr unsigned kNonSemanticInfo = 0x11;
    static constexpr unsigned kFeedbackLoopLayout = 0x12;
    static constexpr unsigned kShaderInterlock = 0x13;

    // Example: 0x12 reads byte 0x12 >> 4 = 1 and bit 0x12 & 7 = 2, that is, mask 4 of the second
    // byte.
    bool Has(unsigned bit) const { return (bytes[bit >> 4] >> (bit & 7)) & 1; }
    void Set(unsigned bit, bool on) {
        const std::uint8_t m = static_cast<std::uint8_t>(1u << (bit & 7));
        bytes[bit >> 4] = on ? (bytes[bit >> 4] | m) : (bytes[bit >> 4] & ~m);
    }
};

// The device's feature bits (byte.bit as 8 x byte + bit).
struct GSDeviceFeatureFlags {
    // One 32-bit word, so a flag number has to stay below 32; a larger shift is undefined.
    // Example: setting number 9 ors in 0x200 and leaves the other flags as they were.
    std::uint32_t bits = 0;

    static constexpr unsigned adapter_is_amd = 0;
    static constexpr unsigned vs_expand = 1;
    static constexpr unsigned primitive_id = 2;
    static constexpr unsigned texture_barrier = 3;
    static constexpr unsigned batch_copy_barrier = 4;
    static constexpr unsigned provoking_vertex_last = 5;
    static constexpr unsigned wide_points_native = 6;
    static constexpr unsigned wide_lines_native = 7;
    static constexpr unsigned fresh_textures_preferred = 8;
    static constexpr unsigned dxtn_compression = 9;
    static constexpr unsigned bc67_compression = 10;
    static constexpr unsigned framebuffer_fetch = 11;
    static constexpr unsigned stencil_available = 12;
    static constexpr unsigned sharpening_available = 13;
    static constexpr unsigned depth_testing_and_sampling = 14;
    static constexpr unsigned depth_feedback_target = 15;
    static constexpr unsigned vertex_index_buffer = 16;
    static constexpr unsigned rasterizer_ordered_views = 17;

    bool Has(unsigned bit) const { return (bits >> bit) & 1; }
    void Set(unsigned bit, bool on) { bits = on ? (bits | (1u << bit)) : (bits & ~(1u << bit)); }
};

// One entry of EnumerateGPUs. The physical device handle belongs to the instance it was enumerated
// from: it is never destroyed by itself and is invalid once that instance is gone. The two limits
// stay 0 until they are filled in.
struct GpuCandidate {
    VkPhysicalDevice device = VK_NULL_HANDLE;
    std::string name;
    std::vector<std::string> fullscreenModes;
    std::uint32_t maxTextureSize = 0;
    std::uint32_t maxUpscaleMultiplier = 0;
};

// How a flush treats the submission it has just made: return at once, sleep on the fence, or poll
// it. Polling avoids the wake-up delay of a sleeping thread but keeps a CPU core busy for the
// whole wait.
enum class FlushWait : std::uint8_t { NoWait = 0, BlockOnFence = 1, SpinOnFence = 2 };

// Where the device keeps its cache files and writes its reports.
struct VKDeviceFolders {
    std::string cache;
    std::string data;
};
// Returns a modifiable reference, so the host sets the folders by assigning through it. They have
// to be set before the device first reads or writes a file there.
VKDeviceFolders& vulkanDeviceFolders();

// The hardware draw interface is inherited privately: the common draw sequence can call the
// overrides because this class hands itself over, but outside code cannot convert a device to that
// interface and call the steps out of order.
class GSDeviceVK final : public GSDevice, private GSHardwareDrawDevice {
public:
    // A slot can be recorded again only after its fence has signalled, so with three slots one can
    // be recorded while two are still on the GPU. The spin slots and the pass timing slots are
    // arrays of the same length and share the index.
    static constexpr std::uint32_t kFrameSlots = 3;
    // The sizes are 32 MiB for vertices, 16 MiB for indices, 8 MiB for uniforms and 64 MiB for
    // texture uploads. With 16-bit indices the index size has room for 8,388,608 of them.
    static constexpr std::uint32_t kVertexBufferSize = 0x2000000;
    static constexpr std::uint32_t kIndexBufferSize = 0x1000000;
    static constexpr std::uint32_t kUniformBufferSize = 0x800000;
    static constexpr std::uint32_t kTextureUploadBufferSize = 0x4000000;
    static constexpr std::uint32_t kSpinCountdownFrames = 30;

    // What belongs to one submission. The pool, buffers and fence are reused in turn, so nothing
    // here may be reset while the GPU is still executing the slot's previous work.
    struct FrameSlot {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer prologue = VK_NULL_HANDLE;
        VkCommandBuffer draw = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        // Identifies the submission this slot currently stands for. It changes each time the slot
        // is reused, so code that needs to know later whether its work is done should keep the
        // counter and not the slot index.
        std::uint64_t fenceCounter = 0;
        std::uint32_t spinId = 0xFFFFFFFFu;
        std::uint32_t submitTime = 0;
        // Lets a submission leave the prologue buffer out when nothing was recorded into it.
        bool prologueUsed = false;
        std::uint32_t timestampState = 0;
        std::uint32_t statisticsState = 0;
        // Callbacks that free objects this slot's commands may refer to. Running them before the
        // slot's fence has signalled would destroy objects in use by the GPU.
        std::vector<std::function<void()>> deferred;
    };

    // The spin work has its own pool, command buffer and fence because it completes separately
    // from the frame slot's own work. While inFlight is set the command buffer is pending and must
    // not be recorded again.
    struct SpinSlot {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkSemaphore semaphore = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::uint32_t cycles = 0;
        bool inFlight = false;
    };

    GSDeviceVK();
    ~GSDeviceVK() override;

    static GSDeviceVK* Current();

    // ---- GSDevice operations. ----
    GSTexture* AllocateSurface(int type, int width, int height, int levels,
                               GSTexture::Format format) override;
    void RunMergeShader(GSTexture* sTex[3], const GSVector4* sRect, GSTexture* dTex,
                        const GSVector4* dRect, std::uint64_t pmode, std::uint64_t extbuf,
                        std::uint32_t bgColour, bool linear) override;
    void RunInterlaceShader(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                            const GSVector4& dRect, int shader, bool linear,
                            const float constants[4]) override;
    void DoFXAA(GSTexture* sTex, GSTexture* dTex) override;
    void RunShadeBoostShader(GSTexture* sTex, GSTexture* dTex, const float params[4]) override;
    bool RunSharpenShader(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly,
                          const std::uint32_t constants[10]) override;
    using GSDevice::StretchRect;
    // Overriding one overload would hide the others of the base class, so the using declaration
    // above brings them back into scope for callers that hold a GSDeviceVK.
    void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                     const GSVector4& dRect, GSConvertConfig config, bool linear) override;
    bool Create(PresentSyncMode vsyncMode, bool allowPresentThrottle) override;
    void Destroy() override;
    void SaveCachesForProcessEnd() override;
    GraphicsApi GetGraphicsApi() const override { return GraphicsApi::Vulkan; }
    // Tests the swap chain and not m_surface, so a surface that exists without a swap chain does
    // not count as something to present to.
    bool HasPresentSurface() const override { return m_swapChain != nullptr; }
    void DestroyPresentSurface() override;
    bool UpdatePresentWindow() override;
    void ResizeWindow(int width, int height, float scale) override;
    // A fixed answer, whatever the kFullScreenExclusive bit of the extension set says.
    bool CanUseExclusiveFullscreen() const override { return false; }
    // Opens the presentation that FinishPresent completes. The caller has to look at the result
    // before it draws, because a skipped or failed present leaves no pass to draw in.
    PresentResult BeginPresent(bool frameSkip) override;
    void FinishPresent() override;
    void SetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle) override;
    std::string GetDriverDescription() const override;
    bool EnableGpuTiming(bool enable) override;
    float TakeGpuTime() override;
    bool EnablePipelineStats(bool enable) override;
    void TakePipelineStats(std::uint64_t out[2]) override;
    bool EnablePassTiming(bool enable) override;
    void MarkPass(GSTimedPass pass, bool end) override;
    void TakePassTimes(GSPassTimes& out) override;
    // The debug group and marker calls do nothing here, so callers can leave them in place without
    // checking for a debug build.
    void BeginDebugGroup(const char*, ...) override {}
    void EndDebugGroup() override {}
    void AddDebugMarker(int, const char*, ...) override {}
    GSDownloadTexture* CreateDownloadTexture(std::uint32_t width, std::uint32_t height,
                                             GSTexture::Format format) override;
    void CopyRectangle(GSTexture* sTex, GSTexture* dTex, const GSVector4i& rect,
                       std::uint32_t destX, std::uint32_t destY) override;
    void PresentTexture(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                        const GSVector4& dRect, PresentShader shader, float shaderTime,
                        bool linear) override;
    void RefreshPaletteTexture(GSTexture* sTex, float scale, int offsetX, int offsetY,
                               GSTexture* dTex, std::uint32_t firstEntry, std::uint32_t count,
                               bool row) override;
    void ConvertToPaletteIndices(GSTexture* sTex, float scale, int offsetX, int offsetY,
                                 std::uint32_t sbw, std::uint32_t spsm, GSTexture* dTex,
                                 std::uint32_t dbw, std::uint32_t dpsm) override;
    void DownsampleFiltered(GSTexture* sTex, GSTexture* dTex, std::uint32_t factor,
                            const GSVector2i& clampMin, const GSVector4& dRect) override;
    // Keeps a pointer to the setup in m_hwSetup while the common sequence calls back into the
    // private overrides. The setup stays the caller's and has to outlive the call.
    void ExecuteHardwareDraw(GSHardwareDrawSetup& setup) override;
    void ResetSamplerStates() override;

    // ---- The hardware draw's pipeline key. ----
    // Target bits: 0-1 topology, 2 colour target bound, 3 depth target
    // bound, 4 line expansion, 5 colour feedback, 6 depth sampled as a
    // texture, 7 depth feedback.
    static constexpr std::uint32_t kTfxColourBound = 1u << 2, kTfxDepthBound = 1u << 3,
                                   kTfxLineExpand = 1u << 4, kTfxColourFeedback = 1u << 5,
                                   kTfxDepthSampled = 1u << 6, kTfxDepthFeedback = 1u << 7;
    // Takes the two capabilities as arguments instead of reading the device, so the key for a
    // given setup can be worked out and checked without one. Whatever changes the pipeline must
    // end up in the key, or two different draws would share one entry of m_tfxPipelines.
    static void BuildTfxKey(const GSHardwareDrawSetup& setup, bool textureBarrier,
                            bool framebufferFetch, TfxPipelineKey& key);
    VkPipeline BuildTfxPipeline(const TfxPipelineKey& key);
    std::size_t TfxPipelineCount() const { return m_tfxPipelines.size(); }
    // Draw calls recorded by the hardware draw since creation.
    std::uint64_t HardwareDrawCalls() const { return m_hwDrawCalls; }

    // ---- Bring-up steps (public so each can be driven on its own). ----
    bool BringUp();
    bool SelectInstanceExtensions(std::vector<const char*>& out, const HostWindowDesc& window,
                                  bool wantDebugUtils);
    bool SelectDeviceExtensions(std::vector<const char*>& out, bool needSwapChain);
    bool ProbeDeviceCapabilities();
    bool DeriveFeatureSet();
    std::vector<GpuCandidate> EnumerateGPUs(VkInstance instance);
    VkFormat NativeFormatOf(GSTexture::Format format) const;
    // Tests: the push-descriptor limit the probe sees in place of the GPU's.
    void SetPushDescriptorLimitForTesting(int limit) { m_pushDescriptorOverride = limit; }

    // ---- Recording and submission. ----
    void ActivateCommandBuffer(std::uint32_t slot);
    // Vulkan does not allow a command buffer to end inside a render pass, so an open pass has to
    // be closed before this is reached.
    void SubmitCommandBuffer();
    // Waits for one slot, while WaitUntilCompleted takes a counter. Prefer the counter when
    // holding on to a resource across frames: the slot may since have been reused for newer work,
    // and waiting on it would then wait longer than needed.
    void WaitForCommandBufferCompletion(std::uint32_t slot);
    void WaitUntilCompleted(std::uint64_t counter);
    // Retires the submitted slots whose fences have signalled, oldest first,
    // without waiting.
    void PollCompletedFences();
    // Commands recorded here run ahead of the slot's draw buffer, so an upload can be recorded
    // without breaking the open render pass. It must not change a resource that draws already
    // recorded in this slot read, since those draws would then see the new content.
    VkCommandBuffer OpenPrologueCommandBuffer();
    void FlushCommandBuffer(FlushWait wait);
    // For callers that may be inside a render pass: the pass is ended first, and the next draw has
    // to open one again.
    void FlushEndingPass(bool wait);
    // The format attribute counts the hidden this pointer as argument 1, so wait is 2, reason is 3
    // and the variable arguments start at 4. The numbers must move if a parameter is added before
    // reason.
    void FlushWithReason(bool wait, const char* reason, ...) __attribute__((format(printf, 3, 4)));
    void FlushWithReasonInPresentPass(bool wait, const char* reason, ...)
        __attribute__((format(printf, 3, 4)));
    // A render pass cannot continue from one primary command buffer into the next, so keeping it
    // means ending it, submitting, and beginning it again in the new buffer. The pass begun again
    // has to load its attachments, or what was drawn before the flush would be lost.
    void FlushKeepingRenderPass(bool wait, const char* reason);
    void FlushForReadback();
    void AdvanceFrame();
    // Call it only for a slot whose fence has signalled: this is the point where its deferred
    // callbacks can run and its query results can be read.
    void RetireFrame(std::uint32_t slot);

    // The buffer and its allocation travel together because VMA releases them as a pair. The
    // caller must drop its own handles after this call; destroying them again would free them
    // twice.
    void DeferBufferDestruction(VkBuffer buffer, VmaAllocation allocation);
    void DeferFramebufferDestruction(VkFramebuffer framebuffer);
    void DeferImageDestruction(VkImage image, VmaAllocation allocation);
    // A view needs the same delay as its image: descriptors and framebuffers in pending command
    // buffers refer to the view itself.
    void DeferImageViewDestruction(VkImageView view);

    // A new command buffer inherits no pipeline, descriptors, index buffer or dynamic state. The
    // cached values therefore no longer describe what is bound, and the state has to be marked
    // dirty so that the next draw records it again.
    void ResetBindingState();
    void BindVertexStream(VkCommandBuffer cmd);
    // The binding caches hold plain pointers and do not keep a texture alive. A texture has to be
    // removed from them before it goes away; otherwise a later texture at the same address would
    // compare equal to the old one and its binding would be skipped.
    void ForgetTextureBindings(GSTextureVK* tex);
    void CloseRenderPass();
    bool HasActiveRenderPass() const { return m_currentRenderPass != VK_NULL_HANDLE; }
    bool InPresentPass() const { return m_presentPassOpen; }
    void WaitIdle();

    // ---- Readback spin. ----
    bool InitSpinResources();
    void ReleaseSpinObjects();
    void SubmitSpinCommand(std::uint32_t slot, std::uint32_t cycles);
    void SpinCommandCompleted(std::uint32_t slot);
    // GPU and host clocks tick at different rates from different origins, so the GPU's timestamps
    // can be placed on the host's time line only through a measured offset.
    void CalibrateSpinTimestamp();

    // ---- State read by textures, buffers and tests. ----
    VkInstance Instance() const { return m_instance; }
    VkPhysicalDevice PhysicalDevice() const { return m_physicalDevice; }
    // The family of the queue that presents too.
    std::uint32_t GraphicsQueueFamily() const { return m_graphicsQueueFamily; }
    VkDevice Device() const { return m_device; }
    VmaAllocator Allocator() const { return m_allocator; }
    VkCommandBuffer CurrentCommandBuffer() const { return m_currentCommandBuffer; }
    std::uint32_t CurrentSlot() const { return m_currentSlot; }
    // The counter of the slot being recorded. A resource stamped with it is free once
    // CompletedFenceCounter has reached that value. Until this slot is submitted the value cannot
    // be reached, so waiting for it requires a flush first.
    std::uint64_t CurrentFenceCounter() const { return m_frames[m_currentSlot].fenceCounter; }
    std::uint64_t CompletedFenceCounter() const { return m_completedFenceCounter; }
    std::uint64_t NextFenceCounter() const { return m_nextFenceCounter; }
    bool IsDeviceLost() const { return m_deviceLost; }
    const VkPhysicalDeviceProperties& DeviceProperties() const { return m_deviceProperties; }
    // The GPU vendor whose rules the device follows: the reported one, or
    // one a test puts in to take another GPU's paths (0 goes back).
    std::uint32_t VendorId() const {
        return m_vendorOverride ? m_vendorOverride : m_deviceProperties.vendorID;
    }
    // As 0 means no override, 0 itself cannot be simulated as a vendor. Decisions already taken
    // from VendorId are not taken again here, so set it before the bring-up steps that should see
    // it.
    void OverrideVendorId(std::uint32_t id) { m_vendorOverride = id; }
    const VkPhysicalDeviceFeatures& EnabledFeatures() const { return m_enabledFeatures; }
    const VkExtensionSet& Extensions() const { return m_extensions; }
    const GSDeviceFeatureFlags& FeatureFlags() const { return m_featureFlags; }
    const std::vector<std::string>& EnabledInstanceExtensions() const { return m_instanceExtNames; }
    const std::vector<std::string>& EnabledDeviceExtensions() const { return m_deviceExtNames; }
    // Entry 5 is the last of the six stream buffers. StreamBuffer does not check its index, so it
    // must stay within 0 to 5.
    VKStreamBuffer& TextureUploadBuffer() { return m_streamBuffers[5]; }
    VKStreamBuffer& StreamBuffer(unsigned index) { return m_streamBuffers[index]; }
    // Vulkan reports the two copy alignments as 64-bit sizes; they are narrowed to match the
    // 32-bit offsets used for uploads. They are the GPU's preferred values, not the minimum it
    // requires.
    std::uint32_t UploadAlignment() const {
        return static_cast<std::uint32_t>(
            m_deviceProperties.limits.optimalBufferCopyOffsetAlignment);
    }
    std::uint32_t RowPitchAlignment() const {
        return static_cast<std::uint32_t>(
            m_deviceProperties.limits.optimalBufferCopyRowPitchAlignment);
    }
    // Framebuffer fetch takes precedence: with both available the answer is false, and it is true
    // only when the extension is enabled and fetch is off. Code that picks an image layout for a
    // target and code that builds a pass or pipeline for it have to agree on this answer.
    bool FeedbackLayoutActive() const {
        return m_extensions.Has(VkExtensionSet::kFeedbackLoopLayout) &&
               !m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch);
    }
    GSTextureVK* PlaceholderTexture() const { return m_placeholderTexture; }
    bool SpinAvailable() const { return m_spinAvailable; }
    bool SpinSharesGraphicsQueue() const { return m_spinSharesGraphicsQueue; }
    std::uint32_t SpinCountdown() const { return m_spinCountdown; }
    ReadbackSpinPredictor& SpinPredictor() { return m_spinPredictor; }
    const SpinSlot& GetSpinSlot(std::uint32_t i) const { return m_spinSlots[i]; }
    std::uint32_t SpinSubmissions() const { return m_spinSubmissions; }
    const FrameSlot& Frame(std::uint32_t i) const { return m_frames[i]; }
    bool GpuTimingSupported() const { return m_gpuTimingSupported; }
    std::uint32_t HostTimeDomain() const { return m_hostTimeDomain; }
    double HostTimestampOffset() const { return m_hostTimestampOffset; }

    // ---- Shader text and modules. ----
    static void WriteGlslHeader(std::string& out, const GlslCapabilities& caps);
    // The member form serves this device, while the static one above takes the capabilities
    // explicitly. Both should go through ShaderCapabilities for the live device, so that the
    // shader text matches the features that were enabled.
    void WriteGlslHeader(std::string& out) const;
    GlslCapabilities ShaderCapabilities() const;
    static std::string PixelShaderText(const GlslCapabilities& caps, const PixelPermutationKey& key,
                                       std::string_view tfx);
    static std::string VertexShaderText(const GlslCapabilities& caps, VertexPermutationKey key,
                                        bool provokingVertexLast, std::string_view tfx);
    static std::string UtilityShaderText(const GlslCapabilities& caps, bool fragment,
                                         std::string_view source, const char* entry);
    // Looks up the module by key and compiles it only on a miss. The maps own the modules, so
    // callers must not destroy what they get.
    VkShaderModule FragmentModuleFor(const PixelPermutationKey& key);
    VkShaderModule VertexModuleFor(VertexPermutationKey key);
    VkShaderModule UtilityFragmentModule(std::string_view source, const char* entry);
    VkShaderModule UtilityVertexModule(std::string_view source, const char* entry);
    std::size_t FragmentModuleCount() const { return m_fragmentModules.size(); }
    const std::string& TfxSource() const { return m_tfxSource; }

    // ---- Render passes. ----
    static constexpr std::uint32_t kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
    // Vulkan numbers the ops load 0, clear 1 and don't care 2. That makes them fit the two-bit
    // fields of the render-pass key and the three-entry dimensions of the pass table.
    static constexpr std::uint32_t kClear = VK_ATTACHMENT_LOAD_OP_CLEAR;
    static constexpr std::uint32_t kDontCare = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    VkRenderPass FindOrCreateRenderPass(VkFormat colour, VkFormat depth, std::uint32_t colourLoad,
                                        std::uint32_t colourStore, std::uint32_t depthLoad,
                                        std::uint32_t depthStore, std::uint32_t stencilLoad,
                                        std::uint32_t stencilStore, bool colourFeedback,
                                        bool depthFeedback);
    // Works from the packed key alone, so whatever a pass needs has to be recoverable from its
    // bits. A new property of a pass needs a new bit in VKRenderPassKey first, or passes that
    // differ in it would share one cache entry.
    VkRenderPass RenderPassForKey(std::uint32_t key);
    VkRenderPass CreateCachedRenderPass(std::uint32_t key);
    std::size_t RenderPassCount() const { return m_renderPassCache.size(); }
    // A direct table lookup without a range check: stencil, colourOp and depthOp go from 0 to 2,
    // the other arguments from 0 to 1. The stencil range is the easy one to miss, as it sits
    // between two-way choices.
    VkRenderPass TfxPass(unsigned colour, unsigned depth, unsigned wide, unsigned stencil,
                         unsigned colourFeedback, unsigned depthFeedback, unsigned colourOp,
                         unsigned depthOp) const {
        return m_tfxPassTable[colour][depth][wide][stencil][colourFeedback][depthFeedback][colourOp]
                             [depthOp];
    }
    VkFormat DepthAttachmentFormat() const;
    void OpenRenderPass(VkRenderPass pass, const GSVector4i& rect);
    // Vulkan indexes clear values by attachment number, not by the number of cleared attachments.
    // With colour at 0 and depth at 1, clearing only the depth still takes two values, the first
    // of which is ignored.
    void OpenRenderPassWithClear(VkRenderPass pass, const GSVector4i& rect,
                                 const VkClearValue* values, std::uint32_t count);
    // Old content may be dropped only if dest covers all of full. For a 640x448 target and a
    // 320x448 dest the target has to be loaded, or its other half would become undefined.
    // allowDiscard must also be false when the draw itself keeps old pixels, as with blending or a
    // partial write mask.
    void OpenStretchTargetPass(GSTextureVK* target, const GSVector4i& full, const GSVector4i& dest,
                               bool allowDiscard);
    // Counts since the last submission, not since creation, so the value falls back when a command
    // buffer is submitted.
    std::uint32_t RenderPassesBegun() const { return m_renderPassesSinceSubmit; }

    // ---- Samplers and bound state. ----
    VkSampler GetSampler(SamplerKey key);
    VkSampler PointSampler() const { return m_pointSampler; }
    VkSampler LinearSampler() const { return m_linearSampler; }
    std::size_t SamplerCount() const { return m_samplerCache.size(); }
    void BindTargets(GSTextureVK* colour, GSTextureVK* depth, const GSVector4i& scissor,
                     std::uint8_t feedbackFlags, GSVector2i fallbackSize = {});
    void SetUtilityTexture(GSTextureVK* tex, VkSampler sampler);
    void SetPipeline(VkPipeline pipeline);
    // Check the result before drawing: false means the state could not be put in place, and a draw
    // recorded then would run with whatever was bound earlier.
    bool CommitUtilityState();
    // The index buffer, pipeline and dynamic state the dirty bits name,
    // shared by the utility and hardware draws.
    void BindDynamicState(VkCommandBuffer cmd, std::uint32_t dirty);
    void IASetVertexBuffer(const void* vertices, std::uint32_t stride, std::uint32_t count,
                           std::uint32_t alignMultiplier);
    // Indices are two bytes each, so one batch can address vertices 0 to 65535 counted from its
    // base vertex; 300 indices take 600 bytes of the buffer.
    void UploadIndices(VKStreamBuffer& buffer, const std::uint16_t* indices, std::uint32_t count);
    VkPipeline ConvertPipelineFor(ConvertSelector selector) const;
    VkPipeline ConvertPipelineFullMask(ShaderConvert shader) const;
    VkPipeline ConvertPipelineAt(std::uint32_t i) const { return m_convertPipelines[i]; }
    VkPipelineLayout UtilityPipelineLayout() const { return m_utilityPipelineLayout; }
    VkPipelineLayout TfxPipelineLayout() const { return m_tfxPipelineLayout; }
    VkFramebuffer DummyFramebuffer() const { return m_dummyFramebuffer; }
    std::uint32_t FirstVertex() const { return m_firstVertex; }
    std::uint32_t VertexCount() const { return m_vertexCount; }
    std::uint32_t FirstIndex() const { return m_firstIndex; }
    std::uint32_t IndexCount() const { return m_indexCount; }
    std::uint32_t DirtyFlags() const { return m_dirtyFlags; }
    // Every fixed pipeline made at creation, for checks.
    std::vector<VkPipeline> FixedPipelines() const;

    // Each bit names one piece of state to record before the next draw. The named bits start at 8,
    // so the low eight are not free to reuse without checking where m_dirtyFlags is written.
    // Example: a change of viewport and scissor together is 0x1000 | 0x2000 = 0x3000.
    static constexpr std::uint32_t DirtyUtilityTexture = 1u << 8;
    static constexpr std::uint32_t DirtyBlendConstant = 1u << 9;
    static constexpr std::uint32_t DirtyLineWidth = 1u << 10;
    static constexpr std::uint32_t DirtyIndexBuffer = 1u << 11;
    static constexpr std::uint32_t DirtyViewport = 1u << 12;
    static constexpr std::uint32_t DirtyScissor = 1u << 13;
    static constexpr std::uint32_t DirtyPipeline = 1u << 14;

    // ---- Utility passes. ----
    void StretchToTarget(GSTextureVK* sTex, const GSVector4& sRect, GSTextureVK* dTex,
                         const GSVector4& dRect, VkPipeline pipeline, bool linear,
                         bool allowDiscard);
    void DrawStretchQuad(const GSVector4& sRect, const GSVector4& dRect, GSVector2i size);
    void DoMultiStretchRects(const GSStretchRect* rects, std::uint32_t count, GSTextureVK* dTex,
                             ConvertSelector selector);
    // Vulkan takes push constants in multiples of four bytes and guarantees room for only 128, so
    // constant blocks should keep to both limits.
    void PushUtilityConstants(const void* data, std::uint32_t size);
    void DrawStretchBatch(const GSStretchRect* rects, std::uint32_t count, GSTexture* dTex,
                          GSConvertConfig config) override;
    void DoStretchRect(GSTexture* sTex, const GSVector4& sRect, const GSVector4& dRect,
                       PresentShader shader, bool linear) override;
    void DrawImGuiData();
    VKSwapChain* SwapChain() const { return m_swapChain.get(); }
    // Objects others made on this device (the SMAA pass) go before it does:
    // each release runs once, with the GPU idle, before the device's own
    // objects are destroyed.
    void AtDestroy(std::function<void()> release) { m_atDestroy.push_back(std::move(release)); }

private:
    // ---- The hardware draw's device half of the common sequence. ----
    bool HasFeedbackBarrier() const override;
    // Returns a reference to the pointer itself, so the common sequence can store a target here
    // that lasts across draws, and can clear it again when the target is returned.
    GSTexture*& KeptColclipTarget() override { return m_hwColclipTarget; }
    GSTexture* CreateColclipTarget(int width, int height) override;
    GSTexture* CreateDateImage(int width, int height) override;
    GSTexture* CreateColourCopy(int width, int height, GSTexture::Format format) override;
    void ReturnTexture(GSTexture* tex) override;
    void FillColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) override;
    void ResolveColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) override;
    void StencilDateSetup(GSTexture* colour, GSTexture* depth, std::uint8_t datm,
                          const GSVector4i& area) override;
    void StencilOneClear(const GSVector4i& area) override;
    void DateImageInit(GSTexture* image, GSTexture* colour, std::uint8_t datm,
                       const GSVector4i& area) override;
    bool UploadGeometry(const GSHardwareDrawSetup& setup) override;
    void PixelConstantsChanged(const GSHardwarePixelConstants& cb) override;
    // The arguments match the fields of HwDrawState one for one. An argument added here needs a
    // field there, otherwise the later commit would work from incomplete state.
    void SelectDrawState(GSHardwarePass pass, const PixelPermutationKey& ps,
                         GSHardwareDepthStencilSelector depth, const GSHardwareBlendState& blend,
                         std::uint8_t colormask, GSTexture* drawnColour, GSTexture* drawnDepth,
                         GSTexture* dateImage) override;
    void CopyForFeedback(GSTexture* copy, GSTexture* colour, const GSVector4i& rect) override;
    void FeedbackBarrier(bool colour, bool depth) override;
    void DrawIndices(std::uint32_t firstIndex, std::uint32_t count,
                     std::uint32_t vertexOffset) override;
    // Turns the selected state into a pipeline, descriptors and dynamic state. It has to run after
    // SelectDrawState and UploadGeometry, since it depends on what both of them leave behind.
    bool CommitTfxState();

    GSHardwareDrawSetup* m_hwSetup = nullptr;
    // The colour read of the next draws: the bound target (feedback) or a copy.
    GSTextureVK* m_hwColourRead = nullptr;
    // Tells the two cases of m_hwColourRead apart. Reading the bound target needs a feedback
    // layout and barriers between overlapping draws; reading a copy needs neither, but the copy
    // has to be taken before the draw.
    bool m_hwColourReadIsTarget = false;
    // The depth read: the drawn depth target with depth feedback.
    GSTextureVK* m_hwDepthRead = nullptr;
    // Without texture barriers depth is read from a copy of the drawn depth
    // target taken before each pass that reads it.
    GSTextureVK* m_hwDepthCopy = nullptr;
    std::uint32_t m_vendorOverride = 0;
    void CopyDepthForRead(GSTextureVK* depth);
    // A barrier that keeps the layout, ordering attachment writes before
    // the next pass's load operation.
    void SameLayoutBarrier(VkCommandBuffer cmd, GSTextureVK* t);
    void DepthReadDone();
    VkImageAspectFlags DepthAspects() const;
    // What set 1 last held (views, layouts, the source's sampler, and
    // whether binding 2 was an input attachment), so that an unchanged draw
    // pushes nothing.
    struct HwPushed {
        // Part of the comparison because pushed descriptors last only within one command buffer:
        // the same views in a new buffer still have to be pushed.
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkImageView views[5] = {};
        VkImageLayout layouts[5] = {};
        VkSampler sampler = VK_NULL_HANDLE;
        std::uint8_t inputAttachment = 0; // bit 0 colour, bit 1 depth
        // Compares the arrays element by element. A field that affects the descriptors must be a
        // member here, or a draw that changes only that field would wrongly skip its push.
        bool operator==(const HwPushed&) const = default;
    } m_hwPushed;
    // Set 0 and set 1 of the hardware draw's layout are bound in this
    // command buffer (a utility pass or a new command buffer clears it).
    bool m_hwLayoutBound = false;
    // The expanded draws' push constants (base vertex) last recorded.
    std::uint32_t m_hwDrawConstants[4] = {};
    // Needed beside the values because zeros are valid constants: a first draw with base vertex 0
    // would equal the initial array although nothing had been recorded yet.
    bool m_hwDrawConstantsPushed = false;
    // The draw's source texture and palette, prepared for sampling.
    GSTextureVK* m_hwSource = nullptr;
    GSTextureVK* m_hwPalette = nullptr;
    bool m_hwSourceIsDepth = false;
    bool PrepareSampledTexture(GSTexture* tex, GSTextureVK*& prepared);
    struct HwDrawState {
        GSHardwarePass pass;
        PixelPermutationKey ps;
        GSHardwareDepthStencilSelector depth;
        GSHardwareBlendState blend;
        std::uint8_t colormask;
        GSTexture* colour;
        GSTexture* depthTarget;
        GSTexture* dateImage;
    } m_hwState{};
    GSTextureVK* m_hwDateImage = nullptr;
    GSTexture* m_hwColclipTarget = nullptr;
    bool m_hwDrawable = false;
    // The area below belongs to this flag and has a meaning only while it is set.
    bool m_hwStencilOnePending = false;
    GSVector4i m_hwStencilOneArea;
    GSHardwareVertexConstants m_hwVertexConstants{};
    GSHardwarePixelConstants m_hwPixelConstants{};
    // Starts true so that the first draw uploads its constants even if they equal the zeroed
    // copies above.
    bool m_hwUniformsDirty = true;
    std::uint32_t m_hwUniformOffsets[2] = {0, 0};
    VkPipeline m_hwPipeline = VK_NULL_HANDLE;
    std::uint64_t m_hwDrawCalls = 0;
    // Filled as draws need new state combinations, so a first use costs a pipeline build and later
    // ones a lookup. The pipelines are plain handles and have to be destroyed explicitly before
    // the map is cleared.
    std::unordered_map<TfxPipelineKey, VkPipeline, TfxPipelineKeyHash> m_tfxPipelines;

    bool BuildPipelineLayouts();
    bool PrebuildRenderPasses();
    bool BuildConvertPipelines();
    bool BuildPresentPipelines();
    bool BuildInterlacePipelines();
    bool BuildMergePipelines();
    bool BuildPostPipelines();
    bool BuildCASPipelines();
    bool BuildImGuiPipeline();
    bool CreatePersistentDescriptorSet();
    bool CreateSwapChainForWindow();
    PresentResult BeginWindowPresent();
    PresentResult SkipWindowPresent();
    bool RecreateLostSurface();
    // Submits the open command buffer behind the current image's acquire
    // and presents that image.
    void PresentCurrentImage();
    void PresentBlankFrame();
    // Without texCoord the vertex stream feeds the position only.
    void DescribeUtilityPipeline(VKGraphicsPipelineDesc& desc, bool texCoord = true) const;
    VkPipeline BuildUtilityPipeline(std::string_view vertexSource, const char* vertexEntry,
                                    std::string_view fragmentSource, const char* fragmentEntry,
                                    VkRenderPass pass, bool blend, bool texCoord = true);
    // out must have room for count pipelines, as m_interlacePipelines has for five and
    // m_mergePipelines for two.
    bool BuildNumberedPipelines(const char* file, VkPipeline* out, unsigned count, bool blend);
    void RunWholeTargetPass(GSTexture* sTex, GSTexture* dTex, VkSampler sampler,
                            VkPipeline pipeline, const void* constants, std::uint32_t size);
    void ReleasePipelineObjects();
    GSVector2i TargetSize(GSTextureVK* dTex) const;

    std::string m_tfxSource;
    std::string m_convertSource;
    std::unordered_map<PixelPermutationKey, VkShaderModule, PixelPermutationKeyHash>
        m_fragmentModules;
    // The one-byte key bounds the map at 256 modules.
    std::unordered_map<std::uint8_t, VkShaderModule> m_vertexModules;

    std::map<std::uint32_t, VkRenderPass> m_renderPassCache;
    // Indexed in the argument order of TfxPass: 2 x 2 x 2 x 3 x 2 x 2 x 3 x 3 = 864 handles. Both
    // orders must change together. The passes have to exist before the first lookup, as TfxPass
    // returns whatever the entry holds, null included.
    VkRenderPass m_tfxPassTable[2][2][2][3][2][2][3][3] = {};
    VkRenderPass m_utilityColourLoadPass = VK_NULL_HANDLE;
    VkRenderPass m_utilityColourClearPass = VK_NULL_HANDLE;
    VkRenderPass m_utilityColourDiscardPass = VK_NULL_HANDLE;
    VkRenderPass m_utilityDepthLoadPass = VK_NULL_HANDLE;
    VkRenderPass m_utilityDepthClearPass = VK_NULL_HANDLE;
    VkRenderPass m_utilityDepthDiscardPass = VK_NULL_HANDLE;
    VkRenderPass m_dateSetupPass = VK_NULL_HANDLE;
    VkRenderPass m_primIdPasses[2][2] = {};
    VkRenderPass m_windowPass = VK_NULL_HANDLE;
    VkFramebuffer m_dummyFramebuffer = VK_NULL_HANDLE;

    VkDescriptorSetLayout m_utilitySetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_utilityPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_tfxUniformSetLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_tfxTextureSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_tfxPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSet m_persistentDescriptorSet = VK_NULL_HANDLE;

    VkPipeline m_convertPipelines[ConvertSelectorTableType::kRows] = {};
    VkPipeline m_colourClipInitPipelines[2][2] = {};
    VkPipeline m_colourClipResolvePipelines[2][2] = {};
    VkPipeline m_primIdInitPipelines[2][4] = {};
    VkPipeline m_presentPipelines[static_cast<std::size_t>(PresentShader::Count)] = {};
    VkPipeline m_interlacePipelines[5] = {};
    VkPipeline m_mergePipelines[2] = {};
    VkPipeline m_fxaaPipeline = VK_NULL_HANDLE;
    VkPipeline m_shadeBoostPipeline = VK_NULL_HANDLE;
    VkPipeline m_casPipelines[2] = {};
    VkPipeline m_imguiPipeline = VK_NULL_HANDLE;

    std::map<std::uint8_t, VkSampler> m_samplerCache;
    VkSampler m_pointSampler = VK_NULL_HANDLE;
    VkSampler m_linearSampler = VK_NULL_HANDLE;
    VkSampler m_drawSampler = VK_NULL_HANDLE;
    std::uint8_t m_drawSamplerKey = 0;

    GSTextureVK* m_utilityTexture = nullptr;
    VkSampler m_utilitySampler = VK_NULL_HANDLE;
    VkPipeline m_currentPipeline = VK_NULL_HANDLE;
    VkBuffer m_boundIndexBuffer = VK_NULL_HANDLE;
    VkViewport m_viewport{};
    GSVector4i m_scissor;
    GSVector4i m_renderArea;
    bool m_utilityLayoutBound = false;
    std::uint8_t m_blendFactor = 0;
    float m_lineWidth = 1.0f;
    std::uint32_t m_firstVertex = 0;
    std::uint32_t m_vertexCount = 0;
    std::uint32_t m_firstIndex = 0;
    std::uint32_t m_indexCount = 0;
    // The swap chain has to be reset explicitly before the surface and the device are destroyed,
    // as Vulkan requires. Left to the member's own destructor it would go only after the body of
    // ~GSDeviceVK had run.
    std::unique_ptr<VKSwapChain> m_swapChain;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    std::vector<VkPresentModeKHR> m_presentModes;
    // Semaphores for a submission that takes part in presenting: the wait holds drawing back until
    // the image has been acquired, and the signal holds the present back until drawing is done.
    // Null means an ordinary submission.
    VkSemaphore m_submitWait = VK_NULL_HANDLE;
    VkSemaphore m_submitSignal = VK_NULL_HANDLE;
    // Set by a present that found the swap chain out of date; the next
    // present rebuilds it.
    bool m_swapChainNeedsResize = false;

    VkInstance CreateVulkanInstance(const HostWindowDesc& window, bool debugUtils, bool validation);
    bool CreateDevice(bool validation);
    bool CreateAllocator();
    bool CreateFrameSlots();
    bool AllocateStreamBuffers();
    // fill receives a pointer to host-writable memory for the contents and must not write more
    // than size bytes. It suits data that is written once and then only read by the GPU.
    bool AllocatePreinitializedGPUBuffer(std::uint32_t size, VkBuffer* buffer,
                                         VmaAllocation* allocation, VkBufferUsageFlags usage,
                                         const std::function<void(void*)>& fill);
    void ReleaseDeviceObjects();
    void SpinOnFence(std::uint32_t slot);
    FlushWait OptionChosenWait() const;
    // Static because Vulkan calls it through a plain function pointer; a device can reach it only
    // through user. Returning VK_FALSE lets the call that raised the message carry on, while
    // VK_TRUE would make it fail.
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnDebugMessage(
        VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
        const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VmaAllocator m_allocator = nullptr;
    VkCommandBuffer m_currentCommandBuffer = VK_NULL_HANDLE;
    VkDescriptorPool m_globalDescriptorPool = VK_NULL_HANDLE;
    VkQueue m_graphicsQueue = VK_NULL_HANDLE;
    std::uint32_t m_graphicsQueueFamily = 0;
    std::uint32_t m_graphicsTimestampBits = 0;

    ReadbackSpinPredictor m_spinPredictor;
    VkQueue m_spinQueue = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_spinSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_spinPipelineLayout = VK_NULL_HANDLE;
    VkPipeline m_spinPipeline = VK_NULL_HANDLE;
    VkBuffer m_spinBuffer = VK_NULL_HANDLE;
    VmaAllocation m_spinBufferAllocation = nullptr;
    VkDescriptorSet m_spinDescriptorSet = VK_NULL_HANDLE;
    SpinSlot m_spinSlots[kFrameSlots];
    double m_performanceCounterPeriod = 1.0;
    // Vulkan states this period in nanoseconds per tick: at a period of 10, a difference of
    // 100,000 ticks is 1 ms.
    double m_timestampPeriod = 0.0;
    double m_hostTimestampOffset = 0.0;
    std::uint32_t m_spinQueueFamily = 0;
    std::uint32_t m_renderPassesSinceSubmit = 0;
    std::uint32_t m_spinCountdown = 0;
    std::uint32_t m_spinSubmissions = 0;
    bool m_spinAvailable = false;
    bool m_spinSharesGraphicsQueue = false;
    bool m_spinBufferCleared = false;

    VkQueryPool m_timestampQueryPool = VK_NULL_HANDLE;
    float m_accumulatedGpuTime = 0.0f;
    bool m_gpuTimingEnabled = false;
    bool m_gpuTimingSupported = false;
    bool m_recalibrateOnWait = false;
    std::uint32_t m_hostTimeDomain = 0;
    VkQueryPool m_statisticsQueryPool = VK_NULL_HANDLE;
    std::uint64_t m_vertexInvocations = 0;
    std::uint64_t m_fragmentInvocations = 0;
    bool m_pipelineStatsEnabled = false;
    bool m_pipelineStatsSupported = false;

    // Pass timing: per frame slot the whole buffer's two timestamps, then a
    // begin and an end for each of at most kTimedPassesPerBuffer passes.
    static constexpr std::uint32_t kTimedPassesPerBuffer = 24;
    // With 24 passes this is 2 + 48 = 50 queries a slot, 150 for three slots. Within a slot, pass
    // 4 begins at query 2 + 2 x 4 = 10 and ends at query 11.
    static constexpr std::uint32_t kPassQueriesPerSlot = 2 + 2 * kTimedPassesPerBuffer;
    // Remembers which pass each query pair belongs to, since the results can be read only once the
    // slot has completed and by then other slots are being recorded.
    struct PassSlot {
        bool timed = false;
        std::uint32_t passes = 0;
        std::uint8_t pass[kTimedPassesPerBuffer] = {};
    };
    void BeginPassTimes(std::uint32_t slot);
    void EndPassTimes(std::uint32_t slot);
    void CollectPassTimes(std::uint32_t slot);
    VkQueryPool m_passQueryPool = VK_NULL_HANDLE;
    bool m_passTimingEnabled = false;
    PassSlot m_passSlots[kFrameSlots];
    // The open pass's index in the current buffer, -1 when it is not open.
    std::int32_t m_openPass[GSPassTimes::kPasses] = {};
    GSPassTimes m_passTimes;

    FrameSlot m_frames[kFrameSlots];
    // Counters start at 1 and the completed counter at 0, so a counter of 0, as in a fresh slot,
    // already counts as completed and is never waited for.
    std::uint64_t m_nextFenceCounter = 1;
    std::uint64_t m_completedFenceCounter = 0;
    std::uint32_t m_currentSlot = 0;
    bool m_deviceLost = false;

    VkDebugUtilsMessengerEXT m_debugMessenger = VK_NULL_HANDLE;
    VkPhysicalDeviceFeatures m_enabledFeatures{};
    VkPhysicalDeviceProperties m_deviceProperties{};
    VkPhysicalDeviceDriverProperties m_driverProperties{};
    VkExtensionSet m_extensions;
    GSDeviceFeatureFlags m_featureFlags;
    std::uint32_t m_maxFramebufferWidth = 0;
    std::uint32_t m_maxFramebufferHeight = 0;
    bool m_presentPassOpen = false;
    bool m_storageFormatsOk = false;
    bool m_calibratedWarningShown = false;
    bool m_debugEnabled = false;
    int m_pushDescriptorOverride = -1;

    // These hold the per-frame data that the CPU writes while the GPU reads earlier parts, so a
    // region may be overwritten only once the submission that used it has completed.
    VKStreamBuffer m_streamBuffers[6];
    VkBuffer m_expandIndexBuffer = VK_NULL_HANDLE;
    VmaAllocation m_expandIndexAllocation = nullptr;

    // Binding state of the draw and utility passes.
    std::uint32_t m_dirtyFlags = 0;
    // Borrowed pointers, like the targets below: they say what was last bound and do not keep the
    // textures alive.
    GSTextureVK* m_boundTextures[8] = {};
    GSTextureVK* m_currentColourTarget = nullptr;
    GSTextureVK* m_currentDepthTarget = nullptr;
    VkFramebuffer m_currentFramebuffer = VK_NULL_HANDLE;
    VkRenderPass m_currentRenderPass = VK_NULL_HANDLE;
    std::uint32_t m_currentFeedbackFlags = 0;

    GSTextureVK* m_placeholderTexture = nullptr;
    std::vector<std::string> m_instanceExtNames;
    std::vector<std::string> m_deviceExtNames;
    // Callbacks in the order they were registered. What they capture has to stay valid until the
    // device is destroyed, and they must not call AtDestroy themselves, as that could reallocate
    // the list while it is being walked.
    std::vector<std::function<void()>> m_atDestroy;
};

// The spin shader's GLSL text.
extern const char* const kSpinShaderSource;

} // namespace OrvexGs
