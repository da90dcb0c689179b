#include "VKBuilders.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "orvex/common/TextUtil.h"
#include "platform/log.h"

namespace Vulkan {

const char* ResultName(VkResult result) {
    switch (static_cast<int>(result)) {
    case 0:
        return "VK_SUCCESS";
    case 1:
        return "VK_NOT_READY";
    case 2:
        return "VK_TIMEOUT";
    case 3:
        return "VK_EVENT_SET";
    case 4:
        return "VK_EVENT_RESET";
    case 5:
        return "VK_INCOMPLETE";
    case -1:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case -2:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case -3:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case -4:
        return "VK_ERROR_DEVICE_LOST";
    case -5:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case -6:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case -7:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case -8:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case -9:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case -10:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case -11:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case -1000000000:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case -1000000001:
        return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case 1000001003:
        return "VK_SUBOPTIMAL_KHR";
    case -1000001004:
        return "VK_ERROR_OUT_OF_DATE_KHR";
    case -1000003001:
        return "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR";
    case -1000011001:
        return "VK_ERROR_VALIDATION_FAILED_EXT";
    case -1000012000:
        return "VK_ERROR_INVALID_SHADER_NV";
    default:
        return "UNKNOWN_VK_RESULT";
    }
}

void ReportResult(const char* function, VkResult result, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    char buffer[512];
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    std::string text;
    if (n >= static_cast<int>(sizeof(buffer))) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.assign(buffer, static_cast<std::size_t>(n));
    }
    va_end(args);
    logError("(%s) %s (%d: %s)", function, text.c_str(), static_cast<int>(result),
             ResultName(result));
}

void LinkStructure(void* head, void* structure) {
    auto* node = static_cast<VkBaseOutStructure*>(head);
    auto* added = static_cast<VkBaseOutStructure*>(structure);
    while (true) {
        if (node == added)
            return;
        if (!node->pNext)
            break;
        node = node->pNext;
    }
    node->pNext = added;
}

} // namespace Vulkan

namespace OrvexGs {

using namespace Vulkan;

void VKSetLayoutDesc::Reset() {
    m_ci = {};
    m_ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
}

void VKSetLayoutDesc::DeclareBinding(std::uint32_t binding, VkDescriptorType type,
                                     std::uint32_t count, VkShaderStageFlags stages) {
    m_bindings[m_ci.bindingCount++] = {binding, type, count, stages, nullptr};
    m_ci.pBindings = m_bindings;
}

void VKSetLayoutDesc::MarkPushDescriptor() {
    m_ci.flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
}

VkDescriptorSetLayout VKSetLayoutDesc::Build(VkDevice device) {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkResult res = vkCreateDescriptorSetLayout(device, &m_ci, nullptr, &layout);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreateDescriptorSetLayout() failed: ");
        return VK_NULL_HANDLE;
    }
    Reset();
    return layout;
}

void VKPipelineLayoutDesc::Reset() {
    m_ci = {};
    m_ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
}

void VKPipelineLayoutDesc::AppendSetLayout(VkDescriptorSetLayout layout) {
    m_sets[m_ci.setLayoutCount++] = layout;
    m_ci.pSetLayouts = m_sets;
}

void VKPipelineLayoutDesc::AppendPushRange(VkShaderStageFlags stages, std::uint32_t offset,
                                           std::uint32_t size) {
    m_push[m_ci.pushConstantRangeCount++] = {stages, offset, size};
    m_ci.pPushConstantRanges = m_push;
}

VkPipelineLayout VKPipelineLayoutDesc::Build(VkDevice device) {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkResult res = vkCreatePipelineLayout(device, &m_ci, nullptr, &layout);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreatePipelineLayout() failed: ");
        return VK_NULL_HANDLE;
    }
    Reset();
    return layout;
}

void VKGraphicsPipelineDesc::Reset() {
    m_ci = {};
    m_ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    std::memset(m_stages, 0, sizeof(m_stages));
    m_vertexInput = {};
    m_vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    m_inputAssembly = {};
    m_inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    m_inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    m_raster = {};
    m_raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    m_raster.polygonMode = VK_POLYGON_MODE_FILL;
    m_raster.cullMode = VK_CULL_MODE_NONE;
    m_raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    m_raster.lineWidth = 1.0f;
    m_depthStencil = {};
    m_depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    m_depthStencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    m_blend = {};
    m_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    m_blend.attachmentCount = 1;
    m_blend.pAttachments = m_blendAttachments;
    UseNoBlend();
    m_viewportState = {};
    m_viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    m_viewport = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    m_scissor = {{0, 0}, {1, 1}};
    m_viewportState.viewportCount = 1;
    m_viewportState.pViewports = &m_viewport;
    m_viewportState.scissorCount = 1;
    m_viewportState.pScissors = &m_scissor;
    m_dynamic = {};
    m_dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    m_multisample = {};
    m_multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    m_multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    m_provokingVertex = {};
    m_provokingVertex.sType =
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
    m_lineRaster = {};
    m_lineRaster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT;

    m_ci.pStages = m_stages;
    m_ci.pVertexInputState = &m_vertexInput;
    m_ci.pInputAssemblyState = &m_inputAssembly;
    m_ci.pViewportState = &m_viewportState;
    m_ci.pRasterizationState = &m_raster;
    m_ci.pMultisampleState = &m_multisample;
    m_ci.pDepthStencilState = &m_depthStencil;
    m_ci.pColorBlendState = &m_blend;
    m_ci.basePipelineIndex = -1;
}

void VKGraphicsPipelineDesc::PutShader(VkShaderStageFlagBits stage, VkShaderModule module,
                                       const char* entry) {
    for (std::uint32_t i = 0; i < m_ci.stageCount; ++i) {
        if (m_stages[i].stage == stage) {
            m_stages[i].module = module;
            m_stages[i].pName = entry;
            return;
        }
    }
    VkPipelineShaderStageCreateInfo& s = m_stages[m_ci.stageCount++];
    s = {};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    s.stage = stage;
    s.module = module;
    s.pName = entry;
}

void VKGraphicsPipelineDesc::DeclareVertexStream(std::uint32_t binding, std::uint32_t stride,
                                                 VkVertexInputRate rate) {
    m_vertexBindings[m_vertexInput.vertexBindingDescriptionCount++] = {binding, stride, rate};
    m_vertexInput.pVertexBindingDescriptions = m_vertexBindings;
}

void VKGraphicsPipelineDesc::DeclareVertexInput(std::uint32_t location, std::uint32_t binding,
                                                VkFormat format, std::uint32_t offset) {
    m_vertexAttributes[m_vertexInput.vertexAttributeDescriptionCount++] = {location, binding,
                                                                           format, offset};
    m_vertexInput.pVertexAttributeDescriptions = m_vertexAttributes;
}

void VKGraphicsPipelineDesc::UseTopology(VkPrimitiveTopology topology, bool primitiveRestart) {
    m_inputAssembly.topology = topology;
    m_inputAssembly.primitiveRestartEnable = primitiveRestart ? VK_TRUE : VK_FALSE;
}

void VKGraphicsPipelineDesc::UseRaster(VkPolygonMode mode, VkCullModeFlags cull,
                                       VkFrontFace front) {
    m_raster.polygonMode = mode;
    m_raster.cullMode = cull;
    m_raster.frontFace = front;
}

void VKGraphicsPipelineDesc::UseNoCull() {
    UseRaster(VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE);
}

void VKGraphicsPipelineDesc::UseDepth(bool test, bool write, VkCompareOp op) {
    m_depthStencil.depthTestEnable = test ? VK_TRUE : VK_FALSE;
    m_depthStencil.depthWriteEnable = write ? VK_TRUE : VK_FALSE;
    m_depthStencil.depthCompareOp = op;
}

void VKGraphicsPipelineDesc::UseNoDepth() {
    UseDepth(false, false, VK_COMPARE_OP_ALWAYS);
}

void VKGraphicsPipelineDesc::UseStencil(bool enable, const VkStencilOpState& front,
                                        const VkStencilOpState& back) {
    m_depthStencil.stencilTestEnable = enable ? VK_TRUE : VK_FALSE;
    m_depthStencil.front = front;
    m_depthStencil.back = back;
}

void VKGraphicsPipelineDesc::UseNoStencil() {
    UseStencil(false, {}, {});
}

void VKGraphicsPipelineDesc::PutBlend(std::uint32_t attachment, bool enable,
                                      VkBlendFactor srcColour, VkBlendFactor dstColour,
                                      VkBlendOp colourOp, VkBlendFactor srcAlpha,
                                      VkBlendFactor dstAlpha, VkBlendOp alphaOp,
                                      VkColorComponentFlags writeMask) {
    m_blendAttachments[attachment] = {enable ? VK_TRUE : VK_FALSE,
                                      srcColour,
                                      dstColour,
                                      colourOp,
                                      srcAlpha,
                                      dstAlpha,
                                      alphaOp,
                                      writeMask};
    if (attachment >= m_blend.attachmentCount)
        m_blend.attachmentCount = attachment + 1;
}

void VKGraphicsPipelineDesc::PutWriteMask(std::uint32_t attachment, VkColorComponentFlags mask) {
    m_blendAttachments[attachment].colorWriteMask = mask;
}

void VKGraphicsPipelineDesc::UseNoBlend() {
    std::memset(m_blendAttachments, 0, sizeof(m_blendAttachments));
    m_blendAttachments[0] = {VK_FALSE,
                             VK_BLEND_FACTOR_ONE,
                             VK_BLEND_FACTOR_ZERO,
                             VK_BLEND_OP_ADD,
                             VK_BLEND_FACTOR_ONE,
                             VK_BLEND_FACTOR_ZERO,
                             VK_BLEND_OP_ADD,
                             0xF};
    m_blend.attachmentCount = 1;
}

void VKGraphicsPipelineDesc::DropBlends() {
    std::memset(m_blendAttachments, 0, sizeof(m_blendAttachments));
    m_blend.attachmentCount = 0;
}

void VKGraphicsPipelineDesc::OrBlendFlags(VkPipelineColorBlendStateCreateFlags flags) {
    m_blend.flags |= flags;
}

void VKGraphicsPipelineDesc::AppendDynamic(VkDynamicState state) {
    m_dynamicStates[m_dynamic.dynamicStateCount++] = state;
    m_dynamic.pDynamicStates = m_dynamicStates;
    m_ci.pDynamicState = &m_dynamic;
}

void VKGraphicsPipelineDesc::UseDynamicViewportScissor() {
    AppendDynamic(VK_DYNAMIC_STATE_VIEWPORT);
    AppendDynamic(VK_DYNAMIC_STATE_SCISSOR);
}

void VKGraphicsPipelineDesc::UseLayout(VkPipelineLayout layout) {
    m_ci.layout = layout;
}

void VKGraphicsPipelineDesc::UseRenderPass(VkRenderPass pass, std::uint32_t subpass) {
    m_ci.renderPass = pass;
    m_ci.subpass = subpass;
}

void VKGraphicsPipelineDesc::UseProvokingVertex(VkProvokingVertexModeEXT mode) {
    LinkStructure(&m_raster, &m_provokingVertex);
    m_provokingVertex.provokingVertexMode = mode;
}

void VKGraphicsPipelineDesc::UseLineMode(VkLineRasterizationModeEXT mode) {
    LinkStructure(&m_raster, &m_lineRaster);
    m_lineRaster.lineRasterizationMode = mode;
}

VkPipeline VKGraphicsPipelineDesc::Build(VkDevice device, VkPipelineCache cache, bool reset) {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult res = vkCreateGraphicsPipelines(device, cache, 1, &m_ci, nullptr, &pipeline);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreateGraphicsPipelines() failed: ");
        return VK_NULL_HANDLE;
    }
    if (reset)
        Reset();
    return pipeline;
}

void VKFramebufferDesc::Reset() {
    m_ci = {};
    m_ci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
}

void VKFramebufferDesc::AppendView(VkImageView view) {
    m_views[m_ci.attachmentCount++] = view;
    m_ci.pAttachments = m_views;
}

void VKFramebufferDesc::UseExtent(std::uint32_t width, std::uint32_t height, std::uint32_t layers) {
    m_ci.width = width;
    m_ci.height = height;
    m_ci.layers = layers;
}

void VKFramebufferDesc::UseRenderPass(VkRenderPass pass) {
    m_ci.renderPass = pass;
}

VkFramebuffer VKFramebufferDesc::Build(VkDevice device, bool reset) {
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkResult res = vkCreateFramebuffer(device, &m_ci, nullptr, &fb);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreateFramebuffer() failed: ");
        return VK_NULL_HANDLE;
    }
    if (reset)
        Reset();
    return fb;
}

void VKDescriptorWriter::Reset() {
    m_writeCount = m_bufferCount = m_imageCount = 0;
}

void VKDescriptorWriter::WriteBuffer(VkDescriptorSet set, std::uint32_t binding,
                                     VkDescriptorType type, VkBuffer buffer, std::uint32_t offset,
                                     std::uint32_t range) {
    VkDescriptorBufferInfo& info = m_bufferInfos[m_bufferCount++];
    info = {buffer, offset, range};
    VkWriteDescriptorSet& w = m_writes[m_writeCount++];
    w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = &info;
}

void VKDescriptorWriter::writeImageInfo(VkDescriptorSet set, std::uint32_t binding,
                                        VkDescriptorType type, VkImageView view, VkSampler sampler,
                                        VkImageLayout layout) {
    VkDescriptorImageInfo& info = m_imageInfos[m_imageCount++];
    info = {sampler, view, layout};
    VkWriteDescriptorSet& w = m_writes[m_writeCount++];
    w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = &info;
}

void VKDescriptorWriter::WriteImageSampler(VkDescriptorSet set, std::uint32_t binding,
                                           VkImageView view, VkSampler sampler,
                                           VkImageLayout layout) {
    writeImageInfo(set, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, view, sampler, layout);
}

void VKDescriptorWriter::WriteImage(VkDescriptorSet set, std::uint32_t binding, VkImageView view,
                                    VkImageLayout layout, bool storage) {
    writeImageInfo(set, binding,
                   storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                   view, VK_NULL_HANDLE, layout);
}

void VKDescriptorWriter::WriteInputAttachment(VkDescriptorSet set, std::uint32_t binding,
                                              VkImageView view, VkImageLayout layout) {
    writeImageInfo(set, binding, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, view, VK_NULL_HANDLE, layout);
}

void VKDescriptorWriter::Apply(VkDevice device, bool reset) {
    vkUpdateDescriptorSets(device, m_writeCount, m_writeCount ? m_writes : nullptr, 0, nullptr);
    if (reset)
        Reset();
}

void VKDescriptorWriter::Push(VkCommandBuffer cmd, VkPipelineBindPoint bindPoint,
                              VkPipelineLayout layout, std::uint32_t setIndex, bool reset) {
    vkCmdPushDescriptorSetKHR(cmd, bindPoint, layout, setIndex, m_writeCount, m_writes);
    if (reset)
        Reset();
}

} // namespace OrvexGs
