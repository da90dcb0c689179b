#pragma once

// GLSL to SPIR-V through shaderc (loaded at run time), with the compiled
// SPIR-V kept in an index and a blob file and the Vulkan pipeline cache in a
// third file, all in the GS cache folder and tied to the GPU and driver by
// the pipeline-cache header.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VKLoader.h"

class Error;

namespace OrvexGs {

struct VKPipelineCacheHeader {
    std::uint32_t headerLength = 32;
    std::uint32_t headerVersion = 1;
    std::uint32_t vendorID = 0;
    std::uint32_t deviceID = 0;
    std::uint8_t uuid[VK_UUID_SIZE] = {};
};
static_assert(sizeof(VKPipelineCacheHeader) == 32);

struct VKShaderCacheKey {
    std::uint8_t sourceDigest[16] = {};
    std::uint32_t sourceLength = 0;
    std::uint32_t type = 0;
    bool operator==(const VKShaderCacheKey&) const = default;
};

struct VKShaderCacheKeyHash {
    std::size_t operator()(const VKShaderCacheKey& key) const;
};

// One index entry: the key, where the SPIR-V lies in the blob (bytes, and
// 32-bit words) and the MD5 of those SPIR-V bytes.
struct VKShaderIndexEntry {
    std::uint8_t sourceDigest[16];
    std::uint32_t sourceLength;
    std::uint32_t type;
    std::uint32_t blobOffset;
    std::uint32_t blobWords;
    std::uint8_t blobDigest[16];
};
static_assert(sizeof(VKShaderIndexEntry) == 48);

class VKShaderCache {
public:
    static constexpr std::uint32_t kCacheVersion = 119;
    static constexpr std::uint32_t kSpirvMagic = 0x07230203;

    enum ShaderType : std::uint32_t { Vertex = 0, Fragment = 1, Compute = 2 };

    struct Stored {
        std::uint32_t offset;
        std::uint32_t words;
        std::uint8_t digest[16];
    };

    // `device` may be null: the cache then keeps no pipeline cache.
    VKShaderCache(const VKPipelineCacheHeader& deviceHeader, VkDevice device);
    ~VKShaderCache();
    VKShaderCache(const VKShaderCache&) = delete;
    VKShaderCache& operator=(const VKShaderCache&) = delete;

    // Makes the process-wide cache for the current Vulkan device.
    static void Setup();
    static void Teardown();

    void OpenFiles();
    bool ReadIndex(const std::string& indexPath, const std::string& blobPath);
    bool RecreateIndex(const std::string& indexPath, const std::string& blobPath);
    bool HeaderMatchesDevice(const VKPipelineCacheHeader& header, std::size_t length) const;

    VkShaderModule GetShaderModule(std::uint32_t type, std::string_view source);
    VkShaderModule VertexModule(std::string_view source) { return GetShaderModule(Vertex, source); }
    VkShaderModule FragmentModule(std::string_view source) {
        return GetShaderModule(Fragment, source);
    }
    VkShaderModule ComputeModule(std::string_view source) {
        return GetShaderModule(Compute, source);
    }
    std::optional<std::vector<std::uint32_t>> LookUpSpirv(std::uint32_t type,
                                                          std::string_view source);
    static std::optional<std::vector<std::uint32_t>>
    CompileShaderToSPV(std::uint32_t type, std::string_view source, bool debug);
    VkPipelineCache PipelineCacheHandle(bool markChanged);
    bool FlushPipelineCache();

    std::size_t EntryCount() const { return m_entries.size(); }
    const std::unordered_map<VKShaderCacheKey, Stored, VKShaderCacheKeyHash>& Entries() const {
        return m_entries;
    }
    bool HasIndexFile() const { return m_indexFile != nullptr; }
    bool PipelineCacheChanged() const { return m_changed; }
    const std::string& PipelineCachePath() const { return m_pipelineCachePath; }

    // How the cache opens its files; tests put a failing open here.
    using OpenFileFunction = std::FILE* (*)(const char* path, const char* mode, Error* error);
    static OpenFileFunction s_openFile;
    // Compiles made by this process.
    static inline std::uint32_t s_compileCount = 0;
    // Non-semantic debug information when compiling debug shaders.
    static inline bool s_nonSemanticDebugInfo = false;

private:
    std::optional<std::vector<std::uint32_t>> CompileAndStore(const VKShaderCacheKey& key,
                                                              std::string_view source);
    bool ReadExistingPipelineCache();
    bool CreateNewPipelineCache();
    void CloseFiles();

    VKPipelineCacheHeader m_deviceHeader;
    VkDevice m_device;
    std::FILE* m_indexFile = nullptr;
    std::FILE* m_blobFile = nullptr;
    std::string m_pipelineCachePath;
    std::unordered_map<VKShaderCacheKey, Stored, VKShaderCacheKeyHash> m_entries;
    VkPipelineCache m_pipelineCache = VK_NULL_HANDLE;
    bool m_changed = false;
};

extern VKShaderCache* vulkanShaderCache;

// Writes orvex_bad_shader_{n}.txt into the GS data folder.
void WriteBadShaderReport(std::string_view source, std::string_view message);

} // namespace OrvexGs
