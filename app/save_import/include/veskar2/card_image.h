#pragma once

// The reader's state for one PS2 memory-card image, for readCardImage and the
// tests that walk an image cluster by cluster.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veskar2 {

struct CardDirEntry {
    std::uint16_t mode = 0;
    std::uint32_t length = 0;
    std::uint32_t cluster = 0;
    std::int64_t modified = 0;
    std::string name;
};

inline constexpr std::uint16_t cardEntryExists = 0x8000;
inline constexpr std::uint16_t cardEntryDirectory = 0x0020;
inline constexpr std::uint16_t cardEntryFile = 0x0010;

class CardImage {
public:
    // Checks the superblock, the geometry and the file size; the image stays
    // borrowed from the caller.
    bool open(std::span<const std::uint8_t> image, std::string& error);

    bool readCluster(std::uint32_t absolute, std::vector<std::uint8_t>& out,
                     std::string& error) const;
    bool fatEntry(std::uint32_t relative, std::uint32_t& word, std::string& error) const;
    // Marks every cluster it visits, so a chain that loops or meets one read
    // before is refused.
    bool followChain(std::uint32_t first, std::uint32_t count, std::vector<std::uint32_t>& out,
                     std::string& error);
    bool readChain(std::uint32_t first, std::uint32_t length, std::vector<std::uint8_t>& out,
                   std::string& error);
    bool readDirectory(std::uint32_t first, std::uint32_t count, bool root,
                       std::vector<CardDirEntry>& out, std::string& error);

    std::uint32_t rootCluster() const { return rootCluster_; }
    std::uint32_t pageStride() const { return stride_; }

private:
    // One little-endian word of a cluster, read in place.
    std::uint32_t clusterWord(std::uint32_t absolute, std::uint32_t index) const;

    std::span<const std::uint8_t> image_;
    std::uint32_t pageSize_ = 0;
    std::uint32_t pagesPerCluster_ = 0;
    std::uint32_t clustersPerCard_ = 0;
    std::uint32_t allocOffset_ = 0;
    std::uint32_t allocEnd_ = 0;
    std::uint32_t rootCluster_ = 0;
    std::uint32_t stride_ = 512;
    std::uint32_t clusterSize_ = 1024;
    std::uint32_t indirect_[32] = {};
    std::vector<bool> inUse_;
};

} // namespace veskar2
