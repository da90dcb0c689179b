// The Vulkan device's readback spin: a compute loop submitted into the
// GPU's idle gaps around a readback, its slots and their submission, and
// the calibration of its cycles against the GPU's timestamps.

#include "GSDeviceVK.h"

#include "VKShaderCache.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

// Keeps the GPU busy with a compute shader whose running time scales with a requested cycle count,
// and measures how long each run took. Resources are built once and each frame slot owns a
// matching spin slot. SubmitCommandBuffer decides the count and calls SubmitSpinCommand right
// after the frame's own submission; once the spin's fence signals, SpinCommandCompleted passes the
// measured times to m_spinPredictor, which the next decisions draw on. With calibrated timestamps,
// an offset moves GPU times onto the host clock so both kinds can be compared. A slot must not be
// recorded again while its inFlight flag is set.
const char* const kSpinShaderSource = R"(#version 460 core
layout(set = 0, binding = 0) buffer SpinBuffer { uint spin[]; };
layout(push_constant) uniform SpinConstants { uint cycles; };
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
void main()
{
    uint value = spin[0];
    for (uint i = 0; i < cycles; i++)
        value = spin[value];
    spin[0] = value;
}
)";

// Reports success when spinning is unavailable, since that is not a startup error. A failure part
// way leaves the objects made so far in their members, where ReleaseSpinObjects finds them by
// testing each handle.
bool GSDeviceVK::InitSpinResources() {
    if (!m_spinAvailable)
        return true;
    VKSetLayoutDesc sl;
    sl.DeclareBinding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT);
    VkResult res = vkCreateDescriptorSetLayout(m_device, &sl.Info(), nullptr, &m_spinSetLayout);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreateDescriptorSetLayout failed: ");
        return false;
    }
    VKPipelineLayoutDesc pl;
    pl.AppendSetLayout(m_spinSetLayout);
    // The four bytes are the shader's single uint, cycles; this range must match the
    // vkCmdPushConstants call in SubmitSpinCommand.
    pl.AppendPushRange(VK_SHADER_STAGE_COMPUTE_BIT, 0, 4);
    res = vkCreatePipelineLayout(m_device, &pl.Info(), nullptr, &m_spinPipelineLayout);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreatePipelineLayout failed: ");
        return false;
    }
    VkShaderModule module =
        vulkanShaderCache ? vulkanShaderCache->ComputeModule(kSpinShaderSource) : VK_NULL_HANDLE;
    // A missing shader cache ends up here too, because the module is then null; no result code
    // exists to report.
    if (!module)
        return false;
    VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = m_spinPipelineLayout;
    res = vkCreateComputePipelines(m_device, VK_NULL_HANDLE, 1, &cpi, nullptr, &m_spinPipeline);
    // The pipeline does not need the module after creation, and destroying it before the result
    // check covers the failure path as well.
    vkDestroyShaderModule(m_device, module, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreateComputePipelines failed: ");
        return false;
    }
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // One uint is enough, because the shader only reaches element 0 as long as that element holds
    // zero.
    bci.size = 4;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    res = vmaCreateBuffer(m_allocator, &bci, &aci, &m_spinBuffer, &m_spinBufferAllocation, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vmaCreateBuffer failed: ");
        return false;
    }
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = m_globalDescriptorPool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &m_spinSetLayout;
    res = vkAllocateDescriptorSets(m_device, &dai, &m_spinDescriptorSet);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkAllocateDescriptorSets failed: ");
        return false;
    }
    // The descriptor writer's range is 32 bits; the whole buffer is named here.
    VkDescriptorBufferInfo whole{m_spinBuffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = m_spinDescriptorSet;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &whole;
    vkUpdateDescriptorSets(m_device, 1, &w, 0, nullptr);
    // Each slot gets its own pool, so resetting one slot's recording cannot touch a spin that is
    // still running from another slot.
    for (SpinSlot& s : m_spinSlots) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = m_spinQueueFamily;
        res = vkCreateCommandPool(m_device, &pci, nullptr, &s.pool);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkCreateCommandPool failed: ");
            return false;
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = s.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        res = vkAllocateCommandBuffers(m_device, &ai, &s.cmd);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkAllocateCommandBuffers failed: ");
            return false;
        }
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // Created signalled to match a slot that has nothing pending; SubmitSpinCommand resets it
        // before the first use.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        res = vkCreateFence(m_device, &fci, nullptr, &s.fence);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkCreateFence failed: ");
            return false;
        }
        // Two queues have no order between them, so the frame must signal a semaphore for the spin
        // to wait on. On a shared queue, submission order and the barrier in SubmitSpinCommand do
        // that job.
        if (!m_spinSharesGraphicsQueue) {
            VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            res = vkCreateSemaphore(m_device, &sci, nullptr, &s.semaphore);
            if (res != VK_SUCCESS) {
                ReportResult("InitSpinResources", res, "vkCreateSemaphore failed: ");
                return false;
            }
        }
    }
    return true;
}

// Must follow the frame submission of the same slot, and only when the slot's earlier spin has
// finished: SubmitCommandBuffer waits for it first, since the fence and pool are reset here.
// Failures while recording are reported and recording goes on; only a failed submit leaves the
// slot marked idle.
void GSDeviceVK::SubmitSpinCommand(std::uint32_t i, std::uint32_t cycles) {
    SpinSlot& s = m_spinSlots[i];
    VkResult res = vkResetFences(m_device, 1, &s.fence);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkResetFences failed: ");
    res = vkResetCommandPool(m_device, s.pool, 0);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkResetCommandPool failed: ");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    res = vkBeginCommandBuffer(s.cmd, &bi);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkBeginCommandBuffer failed: ");
    // The shader uses each value it loads as the next index. Zero makes every load return to
    // element 0, inside the 4-byte buffer, while each step still depends on the previous one. One
    // fill suffices, because the shader then writes zero back.
    if (!m_spinBufferCleared) {
        m_spinBufferCleared = true;
        vkCmdFillBuffer(s.cmd, m_spinBuffer, 0, VK_WHOLE_SIZE, 0);
        VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        // Makes the zero fill visible to the shader; without it the first loop could read the
        // buffer's undefined initial contents and index with them.
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.srcQueueFamilyIndex = m_spinQueueFamily;
        b.dstQueueFamilyIndex = m_spinQueueFamily;
        b.buffer = m_spinBuffer;
        b.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(s.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1, &b, 0,
                             nullptr);
    }
    {
        // The spins of earlier submissions wrote the same buffer: order those
        // writes before this one's reads and write.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        // On a shared queue the source stage covers all earlier commands, including the frame just
        // submitted, so the spin starts after that work instead of overlapping it. On a separate
        // queue only earlier spins need ordering, as the semaphore handles the frame.
        vkCmdPipelineBarrier(s.cmd,
                             m_spinSharesGraphicsQueue ? VK_PIPELINE_STAGE_ALL_COMMANDS_BIT
                                                       : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
    }
    // Spin queries sit behind those of the frames, which use 2 * i and 2 * i + 1. For slot 1 the
    // frame has queries 2 and 3 and the spin 8 and 9. The two groups stay apart only with at most
    // three frame slots, whose last query is 5.
    vkCmdResetQueryPool(s.cmd, m_timestampQueryPool, 6 + 2 * i, 2);
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool, 6 + 2 * i);
    vkCmdPushConstants(s.cmd, m_spinPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &cycles);
    vkCmdBindPipeline(s.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipeline);
    vkCmdBindDescriptorSets(s.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipelineLayout, 0, 1,
                            &m_spinDescriptorSet, 0, nullptr);
    vkCmdDispatch(s.cmd, 1, 1, 1);
    // Written once the dispatch has finished its compute stage, so the difference between the two
    // queries covers the loop.
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, m_timestampQueryPool,
                        7 + 2 * i);
    res = vkEndCommandBuffer(s.cmd);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkEndCommandBuffer failed: ");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &s.cmd;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // SubmitCommandBuffer signals this semaphore under the same condition, a spin above zero on a
    // separate queue. The two conditions must change together, or this wait would never be met.
    if (!m_spinSharesGraphicsQueue) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &s.semaphore;
        si.pWaitDstStageMask = &waitStage;
    }
    res = vkQueueSubmit(m_spinQueue, 1, &si, s.fence);
    if (res != VK_SUCCESS) {
        // Its fence will not signal: the slot is not in flight.
        ReportResult("SubmitSpinCommand", res, "vkQueueSubmit failed: ");
        return;
    }
    // Kept so that SpinCommandCompleted can pair the measured time with the count that caused it.
    s.cycles = cycles;
    s.inFlight = true;
    ++m_spinSubmissions;
}

// Call only after the slot's fence has signalled: the query read does not ask to wait and would
// report not-ready otherwise. The slot is freed first, so a failed read loses one measurement but
// does not block the slot.
void GSDeviceVK::SpinCommandCompleted(std::uint32_t i) {
    SpinSlot& s = m_spinSlots[i];
    s.inFlight = false;
    std::uint64_t ticks[2];
    VkResult res =
        vkGetQueryPoolResults(m_device, m_timestampQueryPool, 6 + 2 * i, 2, sizeof(ticks), ticks,
                              sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS) {
        ReportResult("SpinCommandCompleted", res, "vkGetQueryPoolResults failed: ");
        return;
    }
    double begin = static_cast<double>(ticks[0]) * m_timestampPeriod;
    double end = static_cast<double>(ticks[1]) * m_timestampPeriod;
    // With the offset added, spin times share the host time base that SubmitCommandBuffer uses for
    // submitTime; without the extension they stay on the GPU's own clock.
    if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps)) {
        begin += m_hostTimestampOffset;
        end += m_hostTimestampOffset;
    }
    // Going through 64 bits keeps the low 32 bits, whereas converting a too-large double straight
    // to 32 bits is undefined. A time of 5000000000 becomes 705032704, so the values wrap and only
    // differences between nearby times mean anything.
    m_spinPredictor.NoteSpinTiming(s.cycles,
                                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(begin)),
                                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(end)));
}

// Does nothing without the extension or its entry point. A failed query returns before the
// assignment at the end, so the previous offset stays in use.
void GSDeviceVK::CalibrateSpinTimestamp() {
    if (!m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) || !vkGetCalibratedTimestampsEXT)
        return;
    VkCalibratedTimestampInfoEXT infos[2] = {{VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT},
                                             {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT}};
    infos[0].timeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
    infos[1].timeDomain = static_cast<VkTimeDomainEXT>(m_hostTimeDomain);
    std::uint64_t ts[2] = {};
    std::uint64_t deviation = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        VkResult res = vkGetCalibratedTimestampsEXT(m_device, 2, infos, ts, &deviation);
        if (res != VK_SUCCESS) {
            ReportResult("CalibrateSpinTimestamp", res, "vkGetCalibratedTimestampsEXT failed: ");
            return;
        }
        // The deviation is in nanoseconds, so a sample is accepted below 100 microseconds. After
        // four tries the last sample is used anyway, with a warning.
        if (deviation < 100000)
            break;
        if (attempt == 3)
            logWarning("vkGetCalibratedTimestampsEXT returned high max deviation of %lluus",
                       static_cast<unsigned long long>(deviation / 1000));
    }
    // Samples both clocks at nearly the same moment and keeps their distance. If the host reads
    // 9000 and the device 1000 ticks of period 2, the offset is 7000; a later device tick of 1500
    // then maps to 3000 + 7000 = 10000.
    m_hostTimestampOffset = static_cast<double>(ts[1]) * m_performanceCounterPeriod -
                            static_cast<double>(ts[0]) * m_timestampPeriod;
}

// Waits for nothing, so the GPU must already be done with every spin. Handles are tested one by
// one, which lets this clean up after an InitSpinResources that stopped half way.
void GSDeviceVK::ReleaseSpinObjects() {
    if (m_spinBuffer) {
        vmaDestroyBuffer(m_allocator, m_spinBuffer, m_spinBufferAllocation);
        m_spinBuffer = VK_NULL_HANDLE;
        m_spinBufferAllocation = nullptr;
    }
    if (m_spinPipeline)
        vkDestroyPipeline(m_device, m_spinPipeline, nullptr);
    if (m_spinPipelineLayout)
        vkDestroyPipelineLayout(m_device, m_spinPipelineLayout, nullptr);
    if (m_spinSetLayout)
        vkDestroyDescriptorSetLayout(m_device, m_spinSetLayout, nullptr);
    // Freeing a single set is only legal if the global pool was created with the
    // free-descriptor-set flag.
    if (m_spinDescriptorSet)
        vkFreeDescriptorSets(m_device, m_globalDescriptorPool, 1, &m_spinDescriptorSet);
    m_spinPipeline = VK_NULL_HANDLE;
    m_spinPipelineLayout = VK_NULL_HANDLE;
    m_spinSetLayout = VK_NULL_HANDLE;
    m_spinDescriptorSet = VK_NULL_HANDLE;
    for (SpinSlot& s : m_spinSlots) {
        if (s.semaphore)
            vkDestroySemaphore(m_device, s.semaphore, nullptr);
        if (s.fence)
            vkDestroyFence(m_device, s.fence, nullptr);
        // The command buffer has to go before its pool, since destroying the pool frees it and
        // leaves the handle stale.
        if (s.cmd)
            vkFreeCommandBuffers(m_device, s.pool, 1, &s.cmd);
        if (s.pool)
            vkDestroyCommandPool(m_device, s.pool, nullptr);
        s = SpinSlot{};
    }
}

} // namespace OrvexGs
