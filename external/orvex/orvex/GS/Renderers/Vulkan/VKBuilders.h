#pragma once

// Small description records for Vulkan objects: each holds a create-info and
// fixed arrays for everything it points to, so describing an object takes no
// allocation. The caller owns what Build returns. Beside them: the names of
// VkResult values and the one error-log form after a failed Vulkan call.

#include <cstdint>

#include "VKLoader.h"

namespace Vulkan {

const char* ResultName(VkResult result);
// Writes "(%s) %s (%d: %s)" through logError.
void ReportResult(const char* function, VkResult result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Attaches `structure` at the end of head's pNext chain unless it is there.
void LinkStructure(void* head, void* structure);

} // namespace Vulkan

namespace OrvexGs {

class VKSetLayoutDesc {
public:
    static constexpr std::uint32_t kMaxBindings = 16;
    VKSetLayoutDesc() { Reset(); }
    void Reset();
    void DeclareBinding(std::uint32_t binding, VkDescriptorType type, std::uint32_t count,
                        VkShaderStageFlags stages);
    void MarkPushDescriptor();
    VkDescriptorSetLayout Build(VkDevice device);
    const VkDescriptorSetLayoutCreateInfo& Info() const { return m_ci; }

private:
    VkDescriptorSetLayoutCreateInfo m_ci;
    VkDescriptorSetLayoutBinding m_bindings[kMaxBindings];
};

class VKPipelineLayoutDesc {
public:
    static constexpr std::uint32_t kMaxSets = 8;
    VKPipelineLayoutDesc() { Reset(); }
    void Reset();
    void AppendSetLayout(VkDescriptorSetLayout layout);
    void AppendPushRange(VkShaderStageFlags stages, std::uint32_t offset, std::uint32_t size);
    VkPipelineLayout Build(VkDevice device);
    const VkPipelineLayoutCreateInfo& Info() const { return m_ci; }

private:
    VkPipelineLayoutCreateInfo m_ci;
    VkDescriptorSetLayout m_sets[kMaxSets];
    VkPushConstantRange m_push[1];
};

class VKGraphicsPipelineDesc {
public:
    VKGraphicsPipelineDesc() { Reset(); }
    VKGraphicsPipelineDesc(const VKGraphicsPipelineDesc&) = delete;
    VKGraphicsPipelineDesc& operator=(const VKGraphicsPipelineDesc&) = delete;
    void Reset();
    void PutShader(VkShaderStageFlagBits stage, VkShaderModule module, const char* entry);
    void DeclareVertexStream(std::uint32_t binding, std::uint32_t stride, VkVertexInputRate rate);
    void DeclareVertexInput(std::uint32_t location, std::uint32_t binding, VkFormat format,
                            std::uint32_t offset);
    void UseTopology(VkPrimitiveTopology topology, bool primitiveRestart);
    void UseRaster(VkPolygonMode mode, VkCullModeFlags cull, VkFrontFace front);
    void UseNoCull();
    void UseDepth(bool test, bool write, VkCompareOp op);
    void UseNoDepth();
    void UseStencil(bool enable, const VkStencilOpState& front, const VkStencilOpState& back);
    void UseNoStencil();
    void PutBlend(std::uint32_t attachment, bool enable, VkBlendFactor srcColour,
                  VkBlendFactor dstColour, VkBlendOp colourOp, VkBlendFactor srcAlpha,
                  VkBlendFactor dstAlpha, VkBlendOp alphaOp, VkColorComponentFlags writeMask);
    void PutWriteMask(std::uint32_t attachment, VkColorComponentFlags mask);
    void UseNoBlend();
    void DropBlends();
    void OrBlendFlags(VkPipelineColorBlendStateCreateFlags flags);
    void AppendDynamic(VkDynamicState state);
    void UseDynamicViewportScissor();
    void UseLayout(VkPipelineLayout layout);
    void UseRenderPass(VkRenderPass pass, std::uint32_t subpass);
    void UseProvokingVertex(VkProvokingVertexModeEXT mode);
    void UseLineMode(VkLineRasterizationModeEXT mode);
    VkPipeline Build(VkDevice device, VkPipelineCache cache, bool reset);
    const VkGraphicsPipelineCreateInfo& Info() const { return m_ci; }
    const VkPipelineRasterizationStateCreateInfo& Raster() const { return m_raster; }
    const VkPipelineColorBlendStateCreateInfo& Blend() const { return m_blend; }

private:
    VkGraphicsPipelineCreateInfo m_ci;
    VkPipelineShaderStageCreateInfo m_stages[3];
    VkPipelineVertexInputStateCreateInfo m_vertexInput;
    VkVertexInputBindingDescription m_vertexBindings[8];
    VkVertexInputAttributeDescription m_vertexAttributes[16];
    VkPipelineInputAssemblyStateCreateInfo m_inputAssembly;
    VkPipelineRasterizationStateCreateInfo m_raster;
    VkPipelineDepthStencilStateCreateInfo m_depthStencil;
    VkPipelineColorBlendStateCreateInfo m_blend;
    VkPipelineColorBlendAttachmentState m_blendAttachments[2];
    VkPipelineViewportStateCreateInfo m_viewportState;
    VkViewport m_viewport;
    VkRect2D m_scissor;
    VkPipelineDynamicStateCreateInfo m_dynamic;
    VkDynamicState m_dynamicStates[8];
    VkPipelineMultisampleStateCreateInfo m_multisample;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT m_provokingVertex;
    VkPipelineRasterizationLineStateCreateInfoEXT m_lineRaster;
};

class VKFramebufferDesc {
public:
    VKFramebufferDesc() { Reset(); }
    void Reset();
    void AppendView(VkImageView view);
    void UseExtent(std::uint32_t width, std::uint32_t height, std::uint32_t layers);
    void UseRenderPass(VkRenderPass pass);
    VkFramebuffer Build(VkDevice device, bool reset);

private:
    VkFramebufferCreateInfo m_ci;
    VkImageView m_views[2];
};

class VKDescriptorWriter {
public:
    VKDescriptorWriter() { Reset(); }
    void Reset();
    void WriteBuffer(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type,
                     VkBuffer buffer, std::uint32_t offset, std::uint32_t range);
    void WriteImageSampler(VkDescriptorSet set, std::uint32_t binding, VkImageView view,
                           VkSampler sampler, VkImageLayout layout);
    void WriteImage(VkDescriptorSet set, std::uint32_t binding, VkImageView view,
                    VkImageLayout layout, bool storage);
    void WriteInputAttachment(VkDescriptorSet set, std::uint32_t binding, VkImageView view,
                              VkImageLayout layout);
    void Apply(VkDevice device, bool reset);
    void Push(VkCommandBuffer cmd, VkPipelineBindPoint bindPoint, VkPipelineLayout layout,
              std::uint32_t setIndex, bool reset);
    std::uint32_t WriteCount() const { return m_writeCount; }

private:
    void writeImageInfo(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type,
                        VkImageView view, VkSampler sampler, VkImageLayout layout);
    VkWriteDescriptorSet m_writes[16];
    VkDescriptorBufferInfo m_bufferInfos[4];
    VkDescriptorImageInfo m_imageInfos[8];
    std::uint32_t m_writeCount = 0;
    std::uint32_t m_bufferCount = 0;
    std::uint32_t m_imageCount = 0;
};

} // namespace OrvexGs
