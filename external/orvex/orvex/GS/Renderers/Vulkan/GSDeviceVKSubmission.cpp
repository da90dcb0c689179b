// The Vulkan device's command buffers: the frame slots, their submission
// and retirement through fences, the flushes the GS core asks for, objects
// destroyed once the GPU is done with them, and the binding state a new
// command buffer starts from.

#include "GSDeviceVK.h"

#include <algorithm>
#include <cstdarg>

#include "GSTextureVK.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "orvex/common/SpinWait.h"
#include "orvex/common/Timer.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Runs the device's command recording as a ring of frame slots, each holding a prologue and a draw
// command buffer, a fence and a list of deferred work. A flush closes the render pass, submits the
// current slot, then activates the next one, waiting if the GPU still uses it, and rebuilds the
// binding state there. Every activation takes a rising counter, and m_completedFenceCounter
// records how far the GPU has come. Retiring a slot runs its deferred destructions and reads its
// timestamps. Those timings feed the predictor that decides, at submission, whether a readback
// spin follows the frame.
constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/GSDeviceVKSubmission";

// Formats into a stack buffer first and falls back to the heap for longer text; a formatting error
// gives an empty string.
std::string formatV(const char* format, std::va_list args) {
    char buffer[512];
    std::va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets the copy and args stays fresh
    // for a second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (n < static_cast<int>(sizeof(buffer)))
        return std::string(buffer, static_cast<std::size_t>(n));
    // vsnprintf returns the length without the terminator. 511 characters still fit in the buffer;
    // 512 come here, get 513 bytes, and the resize below drops the terminator again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

} // namespace

// Every slot has its own pool, because ActivateCommandBuffer resets a whole pool while other slots
// may still be executing.
bool GSDeviceVK::CreateFrameSlots() {
    for (FrameSlot& slot : m_frames) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = m_graphicsQueueFamily;
        VkResult res = vkCreateCommandPool(m_device, &pci, nullptr, &slot.pool);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkCreateCommandPool failed: ");
            return false;
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = slot.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 2;
        VkCommandBuffer buffers[2];
        res = vkAllocateCommandBuffers(m_device, &ai, buffers);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkAllocateCommandBuffers failed: ");
            return false;
        }
        slot.prologue = buffers[0];
        slot.draw = buffers[1];
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // A slot that was never submitted must not block a wait, so its fence starts out
        // signalled.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        res = vkCreateFence(m_device, &fci, nullptr, &slot.fence);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkCreateFence failed: ");
            return false;
        }
    }
    return true;
}

// Makes slot i the one being recorded. The GPU must have finished the slot's previous use before
// its fence, pool and queries are reset, hence the wait at the top. Results of that previous use
// have to be collected before the new recording resets the queries.
void GSDeviceVK::ActivateCommandBuffer(std::uint32_t i) {
    FrameSlot& slot = m_frames[i];
    if (m_completedFenceCounter < slot.fenceCounter)
        WaitForCommandBufferCompletion(i);
    VkResult res = vkResetFences(m_device, 1, &slot.fence);
    if (res != VK_SUCCESS)
        ReportResult("ActivateCommandBuffer", res, "vkResetFences failed: ");
    res = vkResetCommandPool(m_device, slot.pool, 0);
    if (res != VK_SUCCESS)
        ReportResult("ActivateCommandBuffer", res, "vkResetCommandPool failed: ");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    res = vkBeginCommandBuffer(slot.draw, &bi);
    const bool begun = res == VK_SUCCESS;
    if (!begun) {
        // Recording into a command buffer that never began would only hand
        // the driver garbage: the frame is dropped like on a lost device.
        ReportResult("ActivateCommandBuffer", res, "vkBeginCommandBuffer failed: ");
        m_deviceLost = true;
    }
    if (begun && (m_gpuTimingEnabled || m_spinCountdown != 0) && m_timestampQueryPool) {
        vkCmdResetQueryPool(slot.draw, m_timestampQueryPool, 2 * i, 2);
        vkCmdWriteTimestamp(slot.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool,
                            2 * i);
        // The state goes from 0, nothing written, to 1, start written, to 2 once
        // SubmitCommandBuffer adds the end; RetireFrame reads the pair only in state 2.
        slot.timestampState = 1;
    }
    CollectPassTimes(i);
    if (begun)
        BeginPassTimes(i);
    // State 2 means the last submission of this slot ended its statistics query. It must be read
    // here, before the reset below discards it; the one query yields two counters, for vertex and
    // fragment invocations.
    if (slot.statisticsState == 2) {
        slot.statisticsState = 0;
        std::uint64_t values[2];
        res = vkGetQueryPoolResults(m_device, m_statisticsQueryPool, i, 1, sizeof(values), values,
                                    sizeof(std::uint64_t),
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        if (res == VK_SUCCESS) {
            m_vertexInvocations += values[0];
            m_fragmentInvocations += values[1];
        } else {
            ReportResult("ActivateCommandBuffer", res, "vkGetQueryPoolResults failed: ");
        }
    }
    if (begun && m_pipelineStatsEnabled) {
        slot.statisticsState = 1;
        vkCmdResetQueryPool(slot.draw, m_statisticsQueryPool, i, 1);
        // Begun outside any render pass, so it must also end outside one; FlushCommandBuffer
        // closes the pass before SubmitCommandBuffer ends the query.
        vkCmdBeginQuery(slot.draw, m_statisticsQueryPool, i, 0);
    }
    // The counter is assigned when recording opens, not at submission, so work can be tagged with
    // it while the slot is still open.
    slot.fenceCounter = m_nextFenceCounter++;
    slot.prologueUsed = false;
    m_currentSlot = i;
    m_currentCommandBuffer = slot.draw;
    vmaSetCurrentFrameIndex(m_allocator, static_cast<std::uint32_t>(m_nextFenceCounter));
}

// Returns the buffer that runs ahead of the slot's draw commands, beginning it on first use.
// Copies recorded here need no break in a render pass open in the draw buffer, but they take
// effect before all of the slot's draws, including those recorded earlier.
VkCommandBuffer GSDeviceVK::OpenPrologueCommandBuffer() {
    FrameSlot& slot = m_frames[m_currentSlot];
    if (!slot.prologueUsed) {
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VkResult res = vkBeginCommandBuffer(slot.prologue, &bi);
        if (res != VK_SUCCESS) {
            ReportResult("OpenPrologueCommandBuffer", res, "vkBeginCommandBuffer failed: ");
            m_deviceLost = true;
        }
        slot.prologueUsed = true;
    }
    return slot.prologue;
}

// Ends and submits the current slot without moving on; the caller has to activate another slot
// before recording again, as FlushCommandBuffer does through AdvanceFrame.
void GSDeviceVK::SubmitCommandBuffer() {
    const std::uint32_t i = m_currentSlot;
    FrameSlot& slot = m_frames[i];
    if (slot.prologueUsed) {
        VkResult res = vkEndCommandBuffer(slot.prologue);
        if (res != VK_SUCCESS) {
            ReportResult("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
            assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::SubmitCommandBuffer",
                            "Failed to end command buffer");
        }
    }
    if ((m_gpuTimingEnabled || m_spinCountdown != 0) && slot.timestampState == 1) {
        vkCmdWriteTimestamp(slot.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool,
                            2 * i + 1);
        slot.timestampState = 2;
    }
    if (slot.statisticsState == 1) {
        slot.statisticsState = 2;
        vkCmdEndQuery(slot.draw, m_statisticsQueryPool, i);
    }
    EndPassTimes(i);
    VkResult res = vkEndCommandBuffer(slot.draw);
    if (res != VK_SUCCESS) {
        ReportResult("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
        assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::SubmitCommandBuffer",
                        "Failed to end command buffer");
    }

    std::uint32_t spin = 0;
    const bool spinArmed = m_spinCountdown != 0;
    // All bits set marks a submission unknown to the predictor; RetireFrame then passes no timing
    // for it.
    slot.spinId = 0xFFFFFFFFu;
    if (spinArmed) {
        // Finished frames and spins are gathered first, so that the predictor's request below
        // rests on the newest timings.
        PollCompletedFences();
        for (std::uint32_t s = 0; s < kFrameSlots; ++s)
            if (m_spinSlots[s].inFlight &&
                vkGetFenceStatus(m_device, m_spinSlots[s].fence) == VK_SUCCESS)
                SpinCommandCompleted(s);
        const ReadbackSpinPredictor::Request req =
            m_spinPredictor.NoteSubmit(m_renderPassesSinceSubmit);
        slot.spinId = req.id;
        const double r = m_spinPredictor.Rate();
        std::uint32_t overhead = static_cast<std::uint32_t>(r * 400000);
        if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps))
            overhead /= 2;
        // With a rate of 0.5 and calibrated timestamps, overhead is 200000 / 2 = 100000, the
        // threshold 100000 + 100000 = 200000 and the ceiling 8000000. A request of 300000 cycles
        // therefore spins 200000, while one of 200000 is not above the threshold and gives none.
        const std::uint32_t most =
            std::max<std::uint32_t>(1024, static_cast<std::uint32_t>(r * 16000000));
        const std::uint32_t threshold =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(r * 200000)) + overhead;
        if (req.cycles > threshold)
            spin = std::min(most, req.cycles - overhead);
    }
    m_renderPassesSinceSubmit = 0;

    // The new spin will reuse this slot's fence, pool and queries, so an earlier spin still
    // running must finish and have its timing read first.
    if (spin > 0 && m_spinSlots[i].inFlight) {
        res = vkWaitForFences(m_device, 1, &m_spinSlots[i].fence, VK_TRUE, UINT64_MAX);
        if (res != VK_SUCCESS) {
            ReportResult("WaitForSpinCompletion", res, "vkWaitForFences failed: ");
            m_deviceLost = true;
        } else {
            SpinCommandCompleted(i);
        }
    }
    // Taken just before the submit on the host clock; RetireFrame pairs it with the GPU's end time
    // converted to the same clock.
    if (spinArmed && m_extensions.Has(VkExtensionSet::kCalibratedTimestamps))
        slot.submitTime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
            static_cast<double>(Timer::CurrentTicks()) * m_performanceCounterPeriod));

    VkCommandBuffer buffers[2];
    std::uint32_t count = 0;
    // Array order is execution order, so the prologue goes first; one that was never begun must
    // not be submitted.
    if (slot.prologueUsed)
        buffers[count++] = slot.prologue;
    buffers[count++] = slot.draw;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = count;
    si.pCommandBuffers = buffers;
    VkSemaphore signals[2];
    std::uint32_t nSignals = 0;
    if (spin > 0 && !m_spinSharesGraphicsQueue)
        signals[nSignals++] = m_spinSlots[i].semaphore;
    if (m_submitSignal)
        signals[nSignals++] = m_submitSignal;
    si.signalSemaphoreCount = nSignals;
    si.pSignalSemaphores = nSignals ? signals : nullptr;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    if (m_submitWait) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &m_submitWait;
        si.pWaitDstStageMask = &waitStage;
    }
    res = vkQueueSubmit(m_graphicsQueue, 1, &si, slot.fence);
    // The fence was reset and will now never signal. Marking the device lost is what keeps
    // FlushCommandBuffer from waiting on it.
    if (res != VK_SUCCESS) {
        ReportResult("SubmitCommandBuffer", res, "vkQueueSubmit failed: ");
        m_deviceLost = true;
        return;
    }
    // Has to come after the frame's submit: the spin relies on queue order or on the semaphore
    // that submit signals.
    if (spin > 0)
        SubmitSpinCommand(i, spin);
}

// Blocks on one slot's fence, then retires that slot and all older ones, since a fence on a queue
// also covers the submissions before it. Callers pass a slot whose counter is still above
// m_completedFenceCounter, because that value is simply overwritten at the end.
void GSDeviceVK::WaitForCommandBufferCompletion(std::uint32_t i) {
    VkResult res = vkWaitForFences(m_device, 1, &m_frames[i].fence, VK_TRUE, UINT64_MAX);
    if (res != VK_SUCCESS) {
        ReportResult("WaitForCommandBufferCompletion", res, "vkWaitForFences failed: ");
        m_deviceLost = true;
        return;
    }
    const std::uint64_t counter = m_frames[i].fenceCounter;
    // The slot after the current one is the oldest, so this walks in submission order. With slot 0
    // open at 7, slots 1 and 2 at 5 and 6 and 4 completed, waiting on slot 2 retires 5, then 6.
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter > counter)
            break;
        if (m_frames[j].fenceCounter > m_completedFenceCounter)
            RetireFrame(j);
    }
    // The loop stops short of the current slot, which is the newest and so is retired last.
    if (i == m_currentSlot && m_frames[i].fenceCounter > m_completedFenceCounter)
        RetireFrame(i);
    m_completedFenceCounter = counter;
}

// Requires that the slot's fence has signalled, as the deferred work destroys objects the GPU was
// using. The caller updates m_completedFenceCounter afterwards.
void GSDeviceVK::RetireFrame(std::uint32_t j) {
    FrameSlot& slot = m_frames[j];
    std::vector<std::function<void()>> work;
    // Emptying the slot's list before running it keeps the iteration valid even if a callback
    // queues more work.
    work.swap(slot.deferred);
    for (auto& f : work)
        f();
    // Skips the queries when nobody wants them or the pair is incomplete, such as when timing was
    // switched off between start and end.
    if ((!m_gpuTimingEnabled && slot.spinId == 0xFFFFFFFFu) || slot.timestampState != 2) {
        slot.timestampState = 0;
        return;
    }
    std::uint64_t ticks[2];
    VkResult res = vkGetQueryPoolResults(m_device, m_timestampQueryPool, 2 * j, 2, sizeof(ticks),
                                         ticks, sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS) {
        ReportResult("ReadGPUTiming", res, "vkGetQueryPoolResults failed: ");
    } else {
        const double period = m_deviceProperties.limits.timestampPeriod;
        // Ticks times the period are nanoseconds, and dividing by a million gives milliseconds:
        // 2000000 ticks at a period of 1 add 2 ms.
        if (ticks[0] != 0 && m_gpuTimingEnabled)
            m_accumulatedGpuTime +=
                static_cast<float>(static_cast<double>(ticks[1] - ticks[0]) * period / 1000000.0);
        if (slot.spinId != 0xFFFFFFFFu) {
            // With calibration the predictor gets the span from host submit to GPU end. Otherwise
            // it gets the GPU's own start and end, which leave out the delay before execution.
            if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) && ticks[1] != 0) {
                m_spinPredictor.NoteSubmitTiming(
                    slot.spinId, slot.submitTime,
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                        static_cast<double>(ticks[1]) * m_timestampPeriod +
                        m_hostTimestampOffset)));
            } else if (ticks[0] != 0) {
                m_spinPredictor.NoteSubmitTiming(
                    slot.spinId,
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                        static_cast<double>(ticks[0]) * m_timestampPeriod)),
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                        static_cast<double>(ticks[1]) * m_timestampPeriod)));
            }
        }
    }
    slot.timestampState = 0;
}

// The non-blocking counterpart of WaitForCommandBufferCompletion. It goes from oldest to newest
// and stops at the first unsignalled fence, so slots retire in order and the completed counter
// only rises.
void GSDeviceVK::PollCompletedFences() {
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter <= m_completedFenceCounter)
            continue;
        if (vkGetFenceStatus(m_device, m_frames[j].fence) != VK_SUCCESS)
            break;
        RetireFrame(j);
        m_completedFenceCounter = m_frames[j].fenceCounter;
    }
}

// Waits until the work tagged with this counter is done. Returns at once for finished work, and
// rejects counters not handed out yet.
void GSDeviceVK::WaitUntilCompleted(std::uint64_t counter) {
    if (m_completedFenceCounter >= counter)
        return;
    if (counter >= m_nextFenceCounter) {
        assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::WaitUntilCompleted",
                        "Waiting for a submission that was never made");
        return;
    }
    // The open slot's fence is signalled only once it is submitted: submit it
    // first instead of waiting on a fence that would never signal.
    if (counter == CurrentFenceCounter()) {
        // The flush moves m_currentSlot on, so the slot to wait for must be noted beforehand.
        const std::uint32_t slot = m_currentSlot;
        FlushCommandBuffer(FlushWait::NoWait);
        if (!m_deviceLost)
            WaitForCommandBufferCompletion(slot);
        return;
    }
    std::uint32_t target = m_currentSlot;
    // Picks the oldest slot that covers the counter. With slots 1 and 2 at 5 and 6, a counter of 5
    // selects slot 1 and leaves 6 running.
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter >= counter) {
            target = j;
            break;
        }
    }
    WaitForCommandBufferCompletion(target);
}

// The order matters: activation replaces m_currentCommandBuffer, and the vertex buffer must be
// bound in the new one. This blocks when the GPU is a whole ring behind.
void GSDeviceVK::AdvanceFrame() {
    ActivateCommandBuffer((m_currentSlot + 1) % kFrameSlots);
    ResetBindingState();
    BindVertexStream(m_currentCommandBuffer);
}

// Decides how the waiting flushes in FlushEndingPass and FlushForReadback wait; returning
// SpinOnFence here would make them poll first.
FlushWait GSDeviceVK::OptionChosenWait() const {
    return FlushWait::BlockOnFence;
}

void GSDeviceVK::FlushCommandBuffer(FlushWait wait) {
    if (m_deviceLost)
        return;
    // A pass left open would be submitted unended, and the next close would
    // end it in the new command buffer, where it never began.
    CloseRenderPass();
    const std::uint32_t i = m_currentSlot;
    SubmitCommandBuffer();
    AdvanceFrame();
    if (wait != FlushWait::NoWait && !m_deviceLost) {
        // Calibrating before the wait lets the retirement inside it convert this frame's
        // timestamps with the fresh offset.
        if (m_recalibrateOnWait)
            CalibrateSpinTimestamp();
        if (wait == FlushWait::SpinOnFence)
            SpinOnFence(i);
        // Needed even after polling, since this call retires the slot and advances the completed
        // counter.
        WaitForCommandBufferCompletion(i);
    }
    m_dirtyFlags |= 0x20000;
}

// Any status other than not-ready ends the loop, errors included; the blocking wait that follows
// in FlushCommandBuffer reports those.
void GSDeviceVK::SpinOnFence(std::uint32_t slot) {
    while (vkGetFenceStatus(m_device, m_frames[slot].fence) == VK_NOT_READY)
        SpinPause();
}

void GSDeviceVK::FlushEndingPass(bool wait) {
    CloseRenderPass();
    FlushCommandBuffer(wait ? OptionChosenWait() : FlushWait::NoWait);
}

void GSDeviceVK::FlushWithReason(bool wait, const char* reason, ...) {
    std::va_list args;
    va_start(args, reason);
    const std::string text = formatV(reason, args);
    va_end(args);
    logWarning("VK: Executing command buffer due to '%s'", text.c_str());
    FlushEndingPass(wait);
}

void GSDeviceVK::FlushWithReasonInPresentPass(bool wait, const char* reason, ...) {
    std::va_list args;
    va_start(args, reason);
    const std::string text = formatV(reason, args);
    va_end(args);
    logWarning("VK: Executing command buffer due to '%s'", text.c_str());
    // Without a swap chain there is no present pass to end and reopen.
    FlushEndingPass(wait);
}

// Takes finished text rather than a format, so percent signs in it are printed as they are. An
// open pass would be ended here, as in the other flushes.
void GSDeviceVK::FlushKeepingRenderPass(bool wait, const char* reason) {
    logWarning("VK: Executing command buffer due to '%s'", reason);
    // No render pass is ever open before the pipelines exist.
    FlushEndingPass(wait);
}

void GSDeviceVK::FlushForReadback() {
    CloseRenderPass();
    FlushCommandBuffer(OptionChosenWait());
    if (m_spinAvailable && GSConfig.vkReadbackSpin) {
        // Armed after the flush, so spinning starts with later submissions, unless an earlier
        // readback had already armed it.
        m_spinCountdown = kSpinCountdownFrames;
        m_spinPredictor.NoteReadback();
        if (!m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) && !m_calibratedWarningShown) {
            m_calibratedWarningShown = true;
            qngsHostAddOsdMessage("GSDeviceVK_NoCalibratedTimestamps",
                                  "Spin GPU During Readbacks is enabled, but calibrated "
                                  "timestamps are unavailable.  This might be really slow.",
                                  10.0f);
        }
    }
}

// Queues the destruction on the slot being recorded, the latest that can refer to the buffer, and
// RetireFrame runs it. The handles are captured by value, so the caller may clear its own copies
// at once.
void GSDeviceVK::DeferBufferDestruction(VkBuffer buffer, VmaAllocation allocation) {
    VmaAllocator a = m_allocator;
    m_frames[m_currentSlot].deferred.push_back(
        [a, buffer, allocation]() { vmaDestroyBuffer(a, buffer, allocation); });
}

void GSDeviceVK::DeferFramebufferDestruction(VkFramebuffer framebuffer) {
    VkDevice d = m_device;
    m_frames[m_currentSlot].deferred.push_back(
        [d, framebuffer]() { vkDestroyFramebuffer(d, framebuffer, nullptr); });
}

void GSDeviceVK::DeferImageDestruction(VkImage image, VmaAllocation allocation) {
    VmaAllocator a = m_allocator;
    m_frames[m_currentSlot].deferred.push_back(
        [a, image, allocation]() { vmaDestroyImage(a, image, allocation); });
}

void GSDeviceVK::DeferImageViewDestruction(VkImageView view) {
    VkDevice d = m_device;
    m_frames[m_currentSlot].deferred.push_back(
        [d, view]() { vkDestroyImageView(d, view, nullptr); });
}

// Vulkan state does not carry over between command buffers, so everything is marked for rebinding.
// The render pass handle is left alone, so a pass must already be closed.
void GSDeviceVK::ResetBindingState() {
    m_dirtyFlags = 0x3FF7F;
    // Empty texture slots hold the placeholder, so descriptor writes find a texture in each slot.
    for (GSTextureVK*& t : m_boundTextures)
        t = m_placeholderTexture;
    m_utilityTexture = m_placeholderTexture;
    m_utilityLayoutBound = false;
    m_hwLayoutBound = false;
    // A new command buffer writes the draw constants again: the dynamic
    // offsets kept from an earlier one point at ring space that may hold
    // other data by now.
    m_hwUniformsDirty = true;
    m_currentColourTarget = nullptr;
    m_currentDepthTarget = nullptr;
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_currentFeedbackFlags = 0;
}

void GSDeviceVK::BindVertexStream(VkCommandBuffer cmd) {
    // Slots can be activated before the stream buffers exist; there is then nothing to bind.
    if (!m_streamBuffers[0].Buffer() || m_deviceLost)
        return;
    const VkBuffer buffer = m_streamBuffers[0].Buffer();
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
}

// Call before a texture goes away, so that no binding or open pass still refers to it.
void GSDeviceVK::ForgetTextureBindings(GSTextureVK* tex) {
    // Goes through all eight slots without stopping, as one texture may be bound to several.
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (m_boundTextures[i] == tex) {
            m_boundTextures[i] = m_placeholderTexture;
            // Slots 0 to 6 use the bit of their own number, while slot 7 uses bit 8; bit 7 is also
            // the one left out of the mask in ResetBindingState.
            m_dirtyFlags |= 1u << (i < 7 ? i : 8);
        }
    }
    if (m_utilityTexture == tex) {
        m_utilityTexture = m_placeholderTexture;
        m_dirtyFlags |= DirtyUtilityTexture;
    }
    if (tex == m_currentColourTarget || tex == m_currentDepthTarget) {
        // The open pass renders into a framebuffer built on this texture, so it has to end before
        // the targets are dropped.
        CloseRenderPass();
        m_currentFramebuffer = VK_NULL_HANDLE;
        m_currentColourTarget = nullptr;
        m_currentDepthTarget = nullptr;
    }
}

// Does nothing when no pass is open, so callers may close freely; FlushEndingPass and
// FlushCommandBuffer both do, and only a pass really ended is counted.
void GSDeviceVK::CloseRenderPass() {
    if (!m_currentRenderPass)
        return;
    vkCmdEndRenderPass(m_currentCommandBuffer);
    m_currentRenderPass = VK_NULL_HANDLE;
    g_gs_statistics.Add(GSPerfCounter::RenderPasses, 1.0);
}

// Only waits: no slot is retired, so deferred destructions stay queued and m_completedFenceCounter
// does not move.
void GSDeviceVK::WaitIdle() {
    vkDeviceWaitIdle(m_device);
}

} // namespace OrvexGs
