// The Vulkan device's presentation: the window's swap chain, each
// presented frame from acquire to present, window and sync-mode changes,
// and the GPU time and pipeline counts taken per frame.

#include "GSDeviceVK.h"

#include <algorithm>
#include <iterator>

#include "GSTextureVK.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSOverlay.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

// Consumes m_surface whatever the outcome: on success the swap chain takes it, on failure it is
// destroyed here, so m_surface is null on return and a caller must not use or free the handle
// again.
bool GSDeviceVK::CreateSwapChainForWindow() {
    VkBool32 supported = VK_FALSE;
    // PresentCurrentImage presents on m_graphicsQueue, so that queue's family must be able to
    // present to this surface.
    const VkResult res = vkGetPhysicalDeviceSurfaceSupportKHR(
        m_physicalDevice, m_graphicsQueueFamily, m_surface, &supported);
    // Selection works on a local copy, so m_vsyncMode keeps its old value unless a swap chain is
    // really made.
    PresentSyncMode vsync = m_vsyncMode;
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (res == VK_SUCCESS && supported && VKSwapChain::SelectPresentMode(m_surface, vsync, mode)) {
        // The modes are kept so that SetVSyncMode can choose among them later without the surface
        // handle, which is no longer held here by then.
        m_presentModes = VKSwapChain::ListPresentModes(m_surface);
        m_swapChain = VKSwapChain::Make(m_windowInfo, m_surface, mode);
    }
    if (!m_swapChain) {
        logWrite(1, 12, "Failed to create swap chain");
        VKSwapChain::DestroySurfaceHandle(m_instance, m_surface);
        m_surface = VK_NULL_HANDLE;
        return false;
    }
    // The swap chain owns the surface from here on.
    m_surface = VK_NULL_HANDLE;
    m_vsyncMode = vsync;
    m_windowInfo = m_swapChain->Window();
    return true;
}

// Only PresentResult::Ok leaves the present pass open for drawing and expects FinishPresent to
// follow. The render pass is closed first because the layout changes, submission and new pass
// below cannot happen inside it. With frameSkip nothing is submitted here: the recorded commands
// stay in the current command buffer.
GSDevice::PresentResult GSDeviceVK::BeginPresent(bool frameSkip) {
    CloseRenderPass();
    if (m_deviceLost)
        return PresentResult::DeviceLost;
    if (frameSkip)
        return PresentResult::FrameSkipped;
    if (m_swapChain)
        return BeginWindowPresent();
    FlushCommandBuffer(FlushWait::NoWait);
    // Nothing else ends a frame without a window: the spin's frame records
    // rotate and its countdown runs down here too.
    if (m_spinAvailable) {
        m_spinPredictor.EndFrame();
        if (m_spinCountdown > 0)
            --m_spinCountdown;
        m_recalibrateOnWait = m_extensions.Has(VkExtensionSet::kCalibratedTimestamps);
    }
    return m_deviceLost ? PresentResult::DeviceLost : PresentResult::FrameSkipped;
}

// Tries for an image at most twice: once as things stand, and once more after a resize or a new
// surface. A failure that neither can cure, or a second failure, skips the frame.
GSDevice::PresentResult GSDeviceVK::BeginWindowPresent() {
    VkResult res = VK_SUCCESS;
    bool resize = false;
    // A present that found the chain out of date has already set this flag, so the first acquire
    // is left out and the rebuild comes at once.
    if (m_swapChainNeedsResize) {
        m_swapChain->ReleaseCurrentImage();
        resize = true;
    } else {
        res = m_swapChain->AcquireImage();
        if (res != VK_SUCCESS) {
            m_swapChain->ReleaseCurrentImage();
            if (res == VK_SUBOPTIMAL_KHR || res == VK_ERROR_OUT_OF_DATE_KHR) {
                resize = true;
            } else if (res == VK_ERROR_SURFACE_LOST_KHR) {
                logWrite(3, 16, "VK: Surface lost, attempting to recreate");
                if (!RecreateLostSurface()) {
                    logWrite(3, 12, "VK: Failed to recreate surface after loss");
                    return SkipWindowPresent();
                }
            } else {
                ReportResult("BeginPresent", res, "vkAcquireNextImageKHR() failed: ");
                return SkipWindowPresent();
            }
        }
    }
    if (resize) {
        m_swapChainNeedsResize = false;
        // A swap chain whose last rebuild failed has no size: its acquire
        // reports the surface lost, which makes the surface again.
        const HostWindowDesc& window = m_swapChain->Window();
        if (window.surfaceWidth != 0 || window.surfaceHeight != 0) {
            vkDeviceWaitIdle(m_device);
            if (m_swapChain->Resize(0, 0, m_windowInfo.surfaceScale))
                m_windowInfo = m_swapChain->Window();
            else
                logWrite(3, 12, "VK: Failed to resize swap chain. Next present will fail.");
        }
        GSUpdateOverlayDisplaySize();
    }
    // After a surface was recreated, res still holds the loss, so this test covers that path as
    // well as the resize. VK_SUBOPTIMAL_KHR is accepted this time, since the image can still be
    // presented and another rebuild in the same frame might change nothing.
    if (res != VK_SUCCESS || resize) {
        res = m_swapChain->AcquireImage();
        if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR)
            return SkipWindowPresent();
    }
    GSTextureVK* image = m_swapChain->CurrentImage();
    // The old contents are not needed, because the pass below clears the whole image. Starting
    // from an unset layout lets the driver discard them and makes the image's earlier layout
    // irrelevant.
    image->AssumeLayout(GSTextureVK::TexLayout::Unset);
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::ColourTarget);
    m_currentFramebuffer = image->GetLinkedFramebuffer(nullptr, false, false);
    // The swap chain image is now the target, so the remembered game targets are dropped and
    // cannot be mistaken for what is bound.
    m_currentColourTarget = nullptr;
    m_currentDepthTarget = nullptr;
    if (!m_currentFramebuffer)
        return PresentResult::FrameSkipped;
    const GSVector4i area{0, 0, image->GetWidth(), image->GetHeight()};
    VkClearValue black{};
    black.color.float32[3] = 1.0f;
    OpenRenderPassWithClear(RenderPassForKey(0x01810000u | image->VulkanFormat()), area, &black, 1);
    const VkViewport vp{0.0f, 0.0f, static_cast<float>(area.right), static_cast<float>(area.bottom),
                        0.0f, 1.0f};
    const VkRect2D sc{
        {0, 0}, {static_cast<std::uint32_t>(area.right), static_cast<std::uint32_t>(area.bottom)}};
    vkCmdSetViewport(m_currentCommandBuffer, 0, 1, &vp);
    vkCmdSetScissor(m_currentCommandBuffer, 0, 1, &sc);
    // The cached state is set to what was just recorded and its dirty bits are cleared; otherwise
    // the next draw could put an older viewport or scissor back over these.
    m_viewport = vp;
    m_scissor = area;
    m_dirtyFlags &= ~(DirtyViewport | DirtyScissor);
    m_presentPassOpen = true;
    return PresentResult::Ok;
}

GSDevice::PresentResult GSDeviceVK::SkipWindowPresent() {
    // The frame's work still reaches the GPU; only its picture is not shown.
    CloseRenderPass();
    FlushCommandBuffer(FlushWait::NoWait);
    return m_deviceLost ? PresentResult::DeviceLost : PresentResult::FrameSkipped;
}

// Idles the device first, as frames in flight may still use the old swap chain's images. On
// success m_windowInfo is read back from the swap chain, so both describe the same window. The
// caller must still acquire an image.
bool GSDeviceVK::RecreateLostSurface() {
    // A surface is lost with its window: the description kept names a window
    // that is gone, so the host is asked for the one to present to now.
    vkDeviceWaitIdle(m_device);
    if (!AcquireWindow(true))
        return false;
    if (!m_swapChain->RecreateSurface(m_windowInfo))
        return false;
    m_windowInfo = m_swapChain->Window();
    return true;
}

// Submits the current command buffer and queues the image for display. The image must already be
// in the presentable layout with no render pass open. The caller has to move on to another command
// buffer afterwards, as FinishPresent and PresentBlankFrame both do.
void GSDeviceVK::PresentCurrentImage() {
    // The submission waits until the acquired image is free to write and signals when rendering
    // ends; the present then waits on that signal.
    m_submitWait = m_swapChain->ImageAvailable();
    m_submitSignal = m_swapChain->RenderingFinished();
    SubmitCommandBuffer();
    // Cleared at once so that later submissions without a present, such as flushes, do not wait on
    // or signal these semaphores again.
    m_submitWait = m_submitSignal = VK_NULL_HANDLE;
    if (m_deviceLost)
        return;
    const VkSwapchainKHR chain = m_swapChain->Handle();
    const std::uint32_t index = m_swapChain->CurrentImageIndex();
    const VkSemaphore finished = m_swapChain->RenderingFinished();
    // The stored result belongs to the image being handed over now. It is dropped before the
    // acquire below, which has to ask for a new image.
    m_swapChain->ForgetAcquireResult();
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &finished;
    pi.swapchainCount = 1;
    pi.pSwapchains = &chain;
    pi.pImageIndices = &index;
    const VkResult res = vkQueuePresentKHR(m_graphicsQueue, &pi);
    if (res == VK_SUCCESS || res == VK_SUBOPTIMAL_KHR) {
        // The next image is asked for now; the next present takes the
        // result as it finds it.
        m_swapChain->AcquireImage();
    } else if (res == VK_ERROR_OUT_OF_DATE_KHR) {
        m_swapChainNeedsResize = true;
    } else {
        ReportResult("SubmitCommandBuffer", res, "vkQueuePresentKHR failed: ");
    }
}

// Does nothing unless BeginWindowPresent opened the pass, so a call after a skipped frame is
// harmless. The overlay is drawn last, inside the same pass, and so lies over the picture.
void GSDeviceVK::FinishPresent() {
    if (!m_swapChain || !m_presentPassOpen)
        return;
    DrawImGuiData();
    CloseRenderPass();
    m_presentPassOpen = false;
    GSTextureVK* image = m_swapChain->CurrentImage();
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Presentable);
    m_currentFramebuffer = VK_NULL_HANDLE;
    PresentCurrentImage();
    AdvanceFrame();
}

// Shows opaque black on a new window before any frame is ready. It clears with a transfer command,
// which is not allowed inside a render pass, so the caller closes any open pass first.
void GSDeviceVK::PresentBlankFrame() {
    if (m_swapChain->AcquireImage() != VK_SUCCESS) {
        logWrite(3, 12, "VK: Failed to acquire image for blank frame present");
        return;
    }
    GSTextureVK* image = m_swapChain->CurrentImage();
    image->AssumeLayout(GSTextureVK::TexLayout::Unset);
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::CopyDest);
    VkClearColorValue black{};
    black.float32[3] = 1.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(m_currentCommandBuffer, image->Image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Presentable);
    PresentCurrentImage();
    // The submitted buffer cannot be recorded into any more, so the next slot becomes current; the
    // modulo takes the last slot back to 0.
    ActivateCommandBuffer((m_currentSlot + 1) % kFrameSlots);
}

void GSDeviceVK::DestroyPresentSurface() {
    if (m_device)
        vkDeviceWaitIdle(m_device);
    m_swapChain.reset();
}

// The old swap chain, and the surface it owns, go before a new window is asked for. Pending work
// is then flushed and waited for, so the blank frame starts in a fresh command buffer.
bool GSDeviceVK::UpdatePresentWindow() {
    if (m_device)
        vkDeviceWaitIdle(m_device);
    m_swapChain.reset();
    m_swapChainNeedsResize = false;
    if (!AcquireWindow(false))
        return false;
    // Running without a window counts as success; BeginPresent then takes its branch without a
    // swap chain.
    if (m_windowInfo.type == 0)
        return true;
    CloseRenderPass();
    FlushCommandBuffer(FlushWait::NoWait);
    vkDeviceWaitIdle(m_device);
    m_surface = m_windowInfo.type == kSdlWindowType
                    ? VKSwapChain::CreateVulkanSurface(
                          m_instance, static_cast<SDL_Window*>(m_windowInfo.windowHandle))
                    : VK_NULL_HANDLE;
    if (!m_surface) {
        logWrite(3, 12, "VK: Failed to create new surface for swap chain");
        return false;
    }
    if (!CreateSwapChainForWindow())
        return false;
    PresentBlankFrame();
    // PresentBlankFrame switched command buffers, and a new one inherits no bound state in Vulkan,
    // so the bindings are reset and the vertex stream is bound again.
    ResetBindingState();
    BindVertexStream(m_currentCommandBuffer);
    return true;
}

// An explicit resize replaces one still pending from a failed present. The scale is stored even
// without a swap chain.
void GSDeviceVK::ResizeWindow(int width, int height, float scale) {
    m_swapChainNeedsResize = false;
    m_windowInfo.surfaceScale = scale;
    if (!m_swapChain)
        return;
    vkDeviceWaitIdle(m_device);
    // Negative sizes become 0 before the cast; -5 would otherwise turn into 4294967291.
    if (!m_swapChain->Resize(static_cast<std::uint32_t>(std::max(width, 0)),
                             static_cast<std::uint32_t>(std::max(height, 0)), scale))
        logError("VK: Failed to resize swap chain");
    m_windowInfo = m_swapChain->Window();
}

// Both settings are stored before the early returns, so a swap chain created later starts from the
// requested mode.
void GSDeviceVK::SetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle) {
    m_allowPresentThrottle = allowPresentThrottle;
    m_vsyncMode = mode;
    if (!m_swapChain)
        return;
    VkPresentModeKHR present = VK_PRESENT_MODE_FIFO_KHR;
    if (!VKSwapChain::ChoosePresentMode(m_presentModes, m_vsyncMode, present))
        return;
    vkDeviceWaitIdle(m_device);
    if (!m_swapChain->ChangePresentMode(present))
        logError("VK: Failed to change present mode");
}

// Returns whether the request was met: turning timing off always succeeds, turning it on fails
// where the device lacks support.
bool GSDeviceVK::EnableGpuTiming(bool enable) {
    m_gpuTimingEnabled = enable && m_gpuTimingSupported;
    return enable ? m_gpuTimingEnabled : true;
}

// Reading resets the sum, so each call returns the time gathered since the previous one.
float GSDeviceVK::TakeGpuTime() {
    const float t = m_accumulatedGpuTime;
    m_accumulatedGpuTime = 0.0f;
    return t;
}

bool GSDeviceVK::EnablePipelineStats(bool enable) {
    m_pipelineStatsEnabled = enable && m_pipelineStatsSupported;
    return enable ? m_pipelineStatsEnabled : true;
}

// Fills out[0] with vertex and out[1] with fragment invocations since the last call, then restarts
// both counts.
void GSDeviceVK::TakePipelineStats(std::uint64_t out[2]) {
    out[0] = m_vertexInvocations;
    out[1] = m_fragmentInvocations;
    m_vertexInvocations = m_fragmentInvocations = 0;
}

bool GSDeviceVK::EnablePassTiming(bool enable) {
    if (!enable) {
        // Buffers already timed still give their times back.
        m_passTimingEnabled = false;
        return true;
    }
    if (!m_gpuTimingSupported || !m_device)
        return false;
    // The pool is made on first use and kept when timing is turned off, so turning it on again
    // costs nothing.
    if (!m_passQueryPool) {
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qpi.queryCount = kFrameSlots * kPassQueriesPerSlot;
        const VkResult res = vkCreateQueryPool(m_device, &qpi, nullptr, &m_passQueryPool);
        if (res != VK_SUCCESS) {
            ReportResult("EnablePassTiming", res, "vkCreateQueryPool failed: ");
            m_passQueryPool = VK_NULL_HANDLE;
            return false;
        }
    }
    // Timing starts with the next command buffer, whose first timestamp
    // opens it.
    m_passTimingEnabled = true;
    return true;
}

// Each slot owns a block of kPassQueriesPerSlot queries. In it, query 0 is the buffer's start, 1
// its end, and pass n uses 2 + 2n for its begin and 3 + 2n for its end. The third pass (n = 2)
// thus has queries 6 and 7.
void GSDeviceVK::BeginPassTimes(std::uint32_t i) {
    PassSlot& slot = m_passSlots[i];
    slot = PassSlot{};
    std::fill(std::begin(m_openPass), std::end(m_openPass), -1);
    if (!m_passTimingEnabled || !m_passQueryPool)
        return;
    const VkCommandBuffer cmd = m_frames[i].draw;
    // Queries must be reset before they are written again, and Vulkan allows this reset only
    // outside a render pass.
    vkCmdResetQueryPool(cmd, m_passQueryPool, i * kPassQueriesPerSlot, kPassQueriesPerSlot);
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_passQueryPool,
                        i * kPassQueriesPerSlot);
    slot.timed = true;
}

// m_openPass maps a kind of pass to its running number in this buffer, or -1 when it is not open;
// that number picks the query pair.
void GSDeviceVK::MarkPass(GSTimedPass pass, bool end) {
    const auto index = static_cast<std::size_t>(pass);
    if (index >= std::size(m_openPass) || m_deviceLost)
        return;
    PassSlot& slot = m_passSlots[m_currentSlot];
    const std::uint32_t base = m_currentSlot * kPassQueriesPerSlot + 2;
    if (end) {
        // An end without its begin in a timed buffer (the marks start at 0
        // before any buffer began its times) writes nothing.
        const std::int32_t open = m_openPass[index];
        m_openPass[index] = -1;
        if (open < 0 || !slot.timed || m_passQueryPool == VK_NULL_HANDLE)
            return;
        vkCmdWriteTimestamp(m_currentCommandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                            m_passQueryPool, base + 2 * static_cast<std::uint32_t>(open) + 1);
        return;
    }
    // A pass that runs inside another of its kind is timed as the outer one.
    if (!slot.timed || slot.passes == kTimedPassesPerBuffer || m_openPass[index] >= 0)
        return;
    const std::uint32_t n = slot.passes++;
    slot.pass[n] = static_cast<std::uint8_t>(index);
    m_openPass[index] = static_cast<std::int32_t>(n);
    vkCmdWriteTimestamp(m_currentCommandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_passQueryPool,
                        base + 2 * n);
}

// Must run while the slot's buffer is still recording. It closes each open pass before the
// buffer's own end, so every pass counted in slot.passes has both its timestamps.
void GSDeviceVK::EndPassTimes(std::uint32_t i) {
    PassSlot& slot = m_passSlots[i];
    if (!slot.timed)
        return;
    const VkCommandBuffer cmd = m_frames[i].draw;
    const std::uint32_t base = i * kPassQueriesPerSlot;
    // A pass the submission cuts (a flush for a readback inside it) counts
    // up to here; its end in the next buffer is not written.
    for (std::int32_t& open : m_openPass) {
        if (open >= 0)
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_passQueryPool,
                                base + 2 + 2 * static_cast<std::uint32_t>(open) + 1);
        open = -1;
    }
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_passQueryPool, base + 1);
}

void GSDeviceVK::CollectPassTimes(std::uint32_t i) {
    PassSlot& slot = m_passSlots[i];
    if (!slot.timed || !m_passQueryPool)
        return;
    // Cleared before the read, so one buffer's times are never added twice.
    slot.timed = false;
    // The slot's fence has signalled: every timestamp written is there, and
    // a buffer that never reached the GPU gives VK_NOT_READY and is left out.
    std::uint64_t ticks[kPassQueriesPerSlot];
    // Asks only for queries that were written: two passes give 6. Including an unused pair would
    // make the whole read return VK_NOT_READY.
    const std::uint32_t count = 2 + 2 * slot.passes;
    const VkResult res =
        vkGetQueryPoolResults(m_device, m_passQueryPool, i * kPassQueriesPerSlot, count,
                              sizeof(ticks), ticks, sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS)
        return;
    // Only the queue's valid timestamp bits count, and masking the difference keeps it right when
    // the counter wraps. With 36 bits, a start 10 ticks before the wrap and an end at 5 give 15.
    // The case of 64 is separate because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = m_graphicsTimestampBits >= 64
                                   ? ~std::uint64_t{0}
                                   : (std::uint64_t{1} << m_graphicsTimestampBits) - 1;
    // timestampPeriod is in nanoseconds per tick, so at a period of 40, 250000 ticks come to 10
    // ms.
    const double msPerTick = static_cast<double>(m_deviceProperties.limits.timestampPeriod) / 1e6;
    const auto span = [&](std::uint32_t first) {
        return static_cast<double>((ticks[first + 1] - ticks[first]) & mask) * msPerTick;
    };
    m_passTimes.bufferMs += span(0);
    ++m_passTimes.buffers;
    // Passes of different kinds may overlap, and each then counts the shared time, so the pass
    // times can add up to more than bufferMs.
    for (std::uint32_t n = 0; n < slot.passes; ++n) {
        m_passTimes.passMs[slot.pass[n]] += span(2 + 2 * n);
        ++m_passTimes.passRuns[slot.pass[n]];
    }
}

// Hands over the totals of all buffers collected since the last call and starts again from zero.
// Buffers still on the GPU count towards a later call.
void GSDeviceVK::TakePassTimes(GSPassTimes& out) {
    out = m_passTimes;
    m_passTimes = GSPassTimes{};
}

} // namespace OrvexGs
