/*
 * Builds memory-card images and PSU exports in byte vectors, both out of the same 512-byte
 * directory entries. Constructing a Card lays down the superblock and a free FAT; allocate() then
 * hands out chained clusters from a rising counter, and put() fills them along the chain recorded
 * in `chains`. addFile(), addDirectory() and build() rest on those two, and image() gives the
 * finished page layout. Cluster numbers passed between methods are relative to allocOffset_, while
 * clusterAt() takes absolute ones. build() belongs first on a fresh card, because the root must
 * get relative cluster 0.
 */
#include "card_maker.h"

#include <cstring>
#include <stdexcept>

namespace cardmaker {

namespace {

// Low byte first, whatever the host's byte order: 0x8427 is stored as 27 84.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

// The year fills the last two bytes, low byte first: 2005 is 0x07D5, so they are D5 07.
Stamp stamp(int year, int month, int day, int hour, int minute, int second) {
    return {0,
            static_cast<std::uint8_t>(second),
            static_cast<std::uint8_t>(minute),
            static_cast<std::uint8_t>(hour),
            static_cast<std::uint8_t>(day),
            static_cast<std::uint8_t>(month),
            static_cast<std::uint8_t>(year & 0xFF),
            static_cast<std::uint8_t>(year >> 8)};
}

Bytes entryBytes(const Entry& e) {
    Bytes b(512, 0);
    put16(b, 0x00, e.mode);
    put32(b, 0x04, e.length);
    std::memcpy(&b[0x08], e.time.data(), 8); // creation
    put32(b, 0x10, e.cluster);
    std::memcpy(&b[0x18], e.time.data(), 8);
    // A name of 32 bytes or more fills the field without a zero inside it; a shorter one ends in
    // the zeros already there.
    std::memcpy(&b[0x40], e.name.data(), std::min<std::size_t>(e.name.size(), 32));
    return b;
}

// Bytes that nothing writes later stay 0xFF. With the default 1024 clusters there are (1024 + 255)
// / 256 = 4 FAT clusters at 9 to 12, so allocOffset_ is 13 and allocEnd_ is 1024 - 13 - 8 = 1003.
Card::Card(std::uint32_t clustersPerCard) : raw_(std::size_t{clustersPerCard} * 1024, 0xFF) {
    clusters_ = clustersPerCard;
    // Enough FAT clusters for every cluster of the card.
    const std::uint32_t fatClusters = (clustersPerCard + 255) / 256;
    allocOffset_ = 9 + fatClusters;
    allocEnd_ = clustersPerCard - allocOffset_ - 8; // 8 clusters kept back, as real cards do
    std::memset(raw_.data(), 0, 1024);
    std::memcpy(raw_.data(), "Sony PS2 Memory Card Format 1.2.0.0", 35);
    put16(raw_, 0x28, 512);
    put16(raw_, 0x2A, 2);
    put16(raw_, 0x2C, 16);
    put32(raw_, 0x30, clustersPerCard);
    put32(raw_, 0x34, allocOffset_);
    put32(raw_, 0x38, allocEnd_);
    put32(raw_, 0x3C, 0);
    put32(raw_, 0x50, indirectCluster());
    std::memset(&raw_[clusterAt(8)], 0, 1024);
    for (std::uint32_t i = 0; i < fatClusters; ++i) {
        // The indirect cluster lists the FAT clusters by absolute number. It has room for 256 of
        // them, which covers 65536 clusters.
        put32(raw_, clusterAt(8) + i * 4, fatCluster(i));
        // Every cluster starts free.
        for (std::uint32_t w = 0; w < 256; ++w) {
            put32(raw_, clusterAt(fatCluster(i)) + w * 4, 0x7FFFFFFF);
        }
    }
}

// Clusters come from a counter that is not turned back, so a chain is always one consecutive run.
// Three clusters from 5 on get the words 0x80000006, 0x80000007 and 0xFFFFFFFF.
std::uint32_t Card::allocate(std::uint32_t count) {
    if (count == 0) {
        return 0xFFFFFFFF;
    }
    // Both sides are relative numbers; the check comes before any change, so a refused request
    // leaves the card as it was.
    if (next_ + count > allocEnd_) {
        throw std::runtime_error("card maker: the card is full");
    }
    const std::uint32_t first = next_;
    std::vector<std::uint32_t>& chain = chains[first];
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t c = next_++;
        chain.push_back(c);
        setFat(c, i + 1 == count ? 0xFFFFFFFF : (0x80000000u | (c + 1)));
    }
    return first;
}

void Card::put(std::uint32_t first, const Bytes& bytes) {
    // The recorded chain is followed, not the FAT, so bytes still land where they were allocated
    // after a test has altered a FAT word. An unknown `first`, or more bytes than the chain holds,
    // throws std::out_of_range.
    const std::vector<std::uint32_t>& chain = chains.at(first);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t c = chain.at(i / 1024);
        raw_[clusterAt(c + allocOffset_) + i % 1024] = bytes[i];
    }
}

std::uint32_t Card::addFile(const Bytes& data) {
    const std::uint32_t first = allocate(static_cast<std::uint32_t>((data.size() + 1023) / 1024));
    if (!data.empty()) {
        put(first, data);
    }
    // An empty file owns no clusters and reports 0, not the 0xFFFFFFFF that allocate(0) returns.
    return data.empty() ? 0 : first;
}

std::uint32_t Card::addDirectory(const std::vector<Entry>& entries, const Stamp& time) {
    const std::uint32_t count = static_cast<std::uint32_t>(entries.size() + 2);
    // Two entries fit in a cluster: three entries plus "." and ".." make five, which take three
    // clusters. The clusters come before the bytes because "." records `first`. An unused last
    // half keeps its 0xFF filling.
    const std::uint32_t first = allocate((count + 1) / 2);
    Bytes bytes;
    Entry dot{kDirMode, count, first, time, "."};
    Entry dotdot{kDirMode, 0, 0, time, ".."};
    for (const Entry& e : {dot, dotdot}) {
        const Bytes b = entryBytes(e);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    for (const Entry& e : entries) {
        const Bytes b = entryBytes(e);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    put(first, bytes);
    return first;
}

void Card::build(const std::vector<DirSpec>& dirs) {
    // The root comes first, at relative cluster 0, with room for its entries.
    const std::uint32_t rootCount = static_cast<std::uint32_t>(dirs.size() + 2);
    // The root's clusters are taken before its entries exist; their number is already known from
    // dirs.size(). The bytes follow at the end, once each directory has its first cluster.
    const std::uint32_t root = allocate((rootCount + 1) / 2);
    placed[""] = root;
    std::vector<Entry> rootEntries;
    // The lambda takes itself as `self`, as a lambda has no name to call itself by. It works from
    // the leaves up: files, then subdirectories, then the directory, since an entry needs the
    // first cluster of what it points to.
    const auto makeDir = [&](auto& self, const DirSpec& dir, const std::string& path) -> Entry {
        std::vector<Entry> entries;
        for (const FileSpec& f : dir.files) {
            const std::uint32_t c = addFile(f.data);
            placed[path + "/" + f.name] = c;
            entries.push_back(
                {kFileMode, static_cast<std::uint32_t>(f.data.size()), c, f.time, f.name});
        }
        for (const DirSpec& sub : dir.subdirs) {
            entries.push_back(self(self, sub, path + "/" + sub.name));
        }
        const std::uint32_t c = addDirectory(entries, dir.time);
        placed[path] = c;
        return {kDirMode, static_cast<std::uint32_t>(entries.size() + 2), c, dir.time, dir.name};
    };
    for (const DirSpec& dir : dirs) {
        rootEntries.push_back(makeDir(makeDir, dir, dir.name));
    }
    Bytes bytes;
    for (const Entry& e :
         {Entry{kDirMode, rootCount, root, {}, "."}, Entry{kDirMode, 0, 0, {}, ".."}}) {
        const Bytes b = entryBytes(e);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    for (const Entry& e : rootEntries) {
        const Bytes b = entryBytes(e);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    put(root, bytes);
    put32(raw_, 0x3C, root);
}

std::uint32_t Card::fat(std::uint32_t relative) const {
    // Each FAT cluster holds 256 words: relative cluster 300 is word 44 of the second one, so byte
    // 176 of absolute cluster 10.
    return u32(clusterAt(fatCluster(relative / 256)) + (relative % 256) * 4);
}

void Card::setFat(std::uint32_t relative, std::uint32_t word) {
    put32(raw_, clusterAt(fatCluster(relative / 256)) + (relative % 256) * 4, word);
}

void Card::setU16(std::size_t at, std::uint16_t v) {
    put16(raw_, at, v);
}
void Card::setU32(std::size_t at, std::uint32_t v) {
    put32(raw_, at, v);
}

std::uint32_t Card::u32(std::size_t at) const {
    // The top byte is widened to unsigned first, since shifting it as an int could reach the sign
    // bit.
    return raw_[at] | (raw_[at + 1] << 8) | (raw_[at + 2] << 16) |
           (static_cast<std::uint32_t>(raw_[at + 3]) << 24);
}

std::size_t Card::entryOffset(std::uint32_t first, std::uint32_t index) const {
    // Entry 3 lies in the second cluster of the chain, 512 bytes in.
    const std::uint32_t c = chains.at(first).at(index / 2);
    return clusterAt(c + allocOffset_) + (index % 2) * 512;
}

Bytes Card::image(std::uint32_t stride) const {
    if (stride == 512) {
        return raw_;
    }
    Bytes out;
    out.reserve(raw_.size() / 512 * stride);
    for (std::size_t page = 0; page < raw_.size() / 512; ++page) {
        out.insert(out.end(), raw_.begin() + page * 512, raw_.begin() + (page + 1) * 512);
        // Spare bytes as a dump holds them: error-correction bytes, then 0xFF.
        for (std::uint32_t i = 0; i < stride - 512; ++i) {
            // The first 12 spare bytes follow from the page number, cut to eight bits: page 40
            // starts at 280, stored as 24.
            out.push_back(static_cast<std::uint8_t>(i < 12 ? page * 7 + i : 0xFF));
        }
    }
    return out;
}

Bytes makePsu(const DirSpec& dir, bool pad) {
    Bytes out;
    const auto add = [&](const Entry& e) {
        const Bytes b = entryBytes(e);
        out.insert(out.end(), b.begin(), b.end());
    };
    // The count covers the subdirectories too, although they appear below as bare entries of
    // length 2 without their files.
    const std::uint32_t count =
        static_cast<std::uint32_t>(dir.files.size() + dir.subdirs.size() + 2);
    add({kDirMode, count, 0, dir.time, dir.name});
    add({kDirMode, 0, 0, dir.time, "."});
    add({kDirMode, 0, 0, dir.time, ".."});
    for (const DirSpec& sub : dir.subdirs) {
        add({kDirMode, 2, 0, sub.time, sub.name});
    }
    for (std::size_t i = 0; i < dir.files.size(); ++i) {
        const FileSpec& f = dir.files[i];
        add({kFileMode, static_cast<std::uint32_t>(f.data.size()), 0, f.time, f.name});
        out.insert(out.end(), f.data.begin(), f.data.end());
        const bool last = i + 1 == dir.files.size();
        if (pad || !last) {
            // Fills up to the next multiple of 1024: 1500 bytes get 548 zeros. The outer remainder
            // keeps a file of 0 or 2048 bytes from getting a whole extra block.
            out.resize(out.size() + (1024 - f.data.size() % 1024) % 1024, 0);
        }
    }
    return out;
}

} // namespace cardmaker
