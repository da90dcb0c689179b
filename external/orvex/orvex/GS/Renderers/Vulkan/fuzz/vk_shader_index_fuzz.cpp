// Random index and blob files into the shader cache's index reader. The
// input is split at its first byte: that many bytes (times 16) of index
// after a valid version and header, the rest is the blob.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VKShaderCache.h"
#include "temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static const std::string folder = vxtest::folderUntilExit("vk_index_fuzz").string();
    if (folder.empty())
        return 0;
    const std::string indexPath = folder + "/vulkan_shaders.idx";
    const std::string blobPath = folder + "/vulkan_shaders.bin";

    OrvexGs::VKPipelineCacheHeader header;
    header.vendorID = 0x10005;
    header.deviceID = 0;
    const std::size_t indexBytes = std::min<std::size_t>(size - 1, std::size_t(data[0]) * 16);
    const bool keepVersion = (data[0] & 1) == 0;

    std::FILE* f = std::fopen(indexPath.c_str(), "wb");
    if (!f)
        return 0;
    if (keepVersion) {
        const std::uint32_t version = OrvexGs::VKShaderCache::kCacheVersion;
        std::fwrite(&version, 4, 1, f);
        std::fwrite(&header, sizeof(header), 1, f);
    }
    std::fwrite(data + 1, 1, indexBytes, f);
    std::fclose(f);
    f = std::fopen(blobPath.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1 + indexBytes, 1, size - 1 - indexBytes, f);
    std::fclose(f);

    OrvexGs::VKShaderCache cache(header, VK_NULL_HANDLE);
    if (cache.ReadIndex(indexPath, blobPath)) {
        // Every entry read lies inside the blob.
        long blobSize = 0;
        if (std::FILE* b = std::fopen(blobPath.c_str(), "rb")) {
            std::fseek(b, 0, SEEK_END);
            blobSize = std::ftell(b);
            std::fclose(b);
        }
        for (const auto& [key, stored] : cache.Entries())
            if (static_cast<std::uint64_t>(stored.offset) + 4ull * stored.words >
                static_cast<std::uint64_t>(blobSize))
                __builtin_trap();
        // And the index now ends on an entry boundary.
        if (std::FILE* i = std::fopen(indexPath.c_str(), "rb")) {
            std::fseek(i, 0, SEEK_END);
            const long length = std::ftell(i);
            std::fclose(i);
            if ((length - 36) % 48 != 0)
                __builtin_trap();
        }
    }
    return 0;
}
