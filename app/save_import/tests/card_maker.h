#pragma once

// Makes PS2 memory-card images and PSU exports for the tests, from the
// public card format (superblock, indirect FAT list, FAT clusters, 512-byte
// directory entries), with no code shared with the readers. Every field is
// reachable, so a test can break one thing at a time.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cardmaker {

using Bytes = std::vector<std::uint8_t>;
using Stamp = std::array<std::uint8_t, 8>;

// A PS2 timestamp: seconds, minutes, hours, day, month, year.
Stamp stamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

inline constexpr std::uint16_t kDirMode = 0x8427;
inline constexpr std::uint16_t kFileMode = 0x8497;

struct Entry {
    std::uint16_t mode = kFileMode;
    std::uint32_t length = 0;
    std::uint32_t cluster = 0;
    Stamp time{};
    std::string name;
};

// One 512-byte directory entry.
Bytes entryBytes(const Entry& e);

struct FileSpec {
    std::string name;
    Bytes data;
    Stamp time{};
};

struct DirSpec {
    std::string name;
    std::vector<FileSpec> files;
    Stamp time{};
    std::vector<DirSpec> subdirs; // written as directory entries inside
};

class Card {
public:
    // The superblock in cluster 0, the indirect FAT cluster at 8, the FAT
    // clusters after it, and the allocatable area behind them.
    explicit Card(std::uint32_t clustersPerCard = 1024);

    // `count` free clusters chained in order; the relative number of the
    // first, or 0xFFFFFFFF for none.
    std::uint32_t allocate(std::uint32_t count);
    // Writes bytes along the chain that starts at `first`, as allocated.
    void put(std::uint32_t first, const Bytes& bytes);
    std::uint32_t addFile(const Bytes& data);
    // A directory holding ".", ".." and the entries; "." carries the count.
    std::uint32_t addDirectory(const std::vector<Entry>& entries, const Stamp& time = {});

    // The card's whole tree: the root with one entry per directory.
    void build(const std::vector<DirSpec>& dirs);

    // The FAT word of a relative cluster, in the image itself.
    std::uint32_t fat(std::uint32_t relative) const;
    void setFat(std::uint32_t relative, std::uint32_t word);
    void setU16(std::size_t at, std::uint16_t v);
    void setU32(std::size_t at, std::uint32_t v);
    std::uint32_t u32(std::size_t at) const;
    // The byte offset of entry `index` of the directory that starts at the
    // relative cluster `first` (plain layout).
    std::size_t entryOffset(std::uint32_t first, std::uint32_t index) const;

    std::uint32_t allocOffset() const { return allocOffset_; }
    std::uint32_t allocEnd() const { return allocEnd_; }
    std::uint32_t indirectCluster() const { return 8; }
    std::uint32_t fatCluster(std::uint32_t index) const { return 9 + index; }

    // Where build() put things: "" is the root, "DIR" a directory, "DIR/FILE"
    // a file (first relative cluster).
    std::map<std::string, std::uint32_t> placed;
    std::map<std::uint32_t, std::vector<std::uint32_t>> chains;

    // The image with 512 bytes per page, or 528 with 16 spare bytes behind
    // each page.
    Bytes image(std::uint32_t stride = 512) const;

private:
    std::size_t clusterAt(std::uint32_t absolute) const { return std::size_t{absolute} * 1024; }

    Bytes raw_;
    std::uint32_t clusters_;
    std::uint32_t allocOffset_;
    std::uint32_t allocEnd_;
    std::uint32_t next_ = 0;
};

// A PSU export of one directory; `pad` false leaves the last file's
// padding out.
Bytes makePsu(const DirSpec& dir, bool pad = true);

} // namespace cardmaker
