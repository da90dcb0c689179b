// The two readers of save sources: a whole PS2 memory-card image and a PSU
// export. Nothing in either is trusted; the first fault ends the read with
// the one text that names it.
#include "veskar2/card_image.h"
#include "veskar2/save_import.h"

#include <cstring>
#include <string_view>

namespace veskar2 {

namespace {

constexpr std::string_view kCardMagic = "Sony PS2 Memory Card Format ";
constexpr std::string_view kSavePrefix = "BASLUS-29713";
constexpr std::uint32_t kEntrySize = 512;
constexpr std::uint32_t kMaxRootDirectories = 512;
constexpr std::uint32_t kMaxSaveFiles = 256;
// 8 MiB for one file. Both readers test it before they copy any of the file's data.
constexpr std::uint32_t kMaxFileBytes = 8388608;
// The FAT word that ends a chain. It has the top bit set like a link to a next cluster, so it must
// be tested for before that bit is masked off.
constexpr std::uint32_t kChainEnd = 0xFFFFFFFFu;

// Little-endian: the bytes 00 02 give 512. Neither this nor u32At checks bounds, so the caller
// must know that the bytes are there.
std::uint16_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (month 1-12; a day past the month's end runs into the next month).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts a leap day at the very
    // end of the counted year. 1970-01-01 becomes year 1969, with era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11. For March the -3 wraps in unsigned arithmetic and
    // the sum still comes out as 0; April gives (153 + 2) / 5 = 31, the days of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Needs the whole 512-byte entry inside bytes, since nothing here checks. The mode is passed on
// unjudged: the callers decide whether the entry exists and is a file or a directory.
CardDirEntry decodeEntry(std::span<const std::uint8_t> bytes, std::size_t at) {
    CardDirEntry e;
    e.mode = u16At(bytes, at + 0x00);
    e.length = u32At(bytes, at + 0x04);
    e.cluster = u32At(bytes, at + 0x10);
    e.modified = ps2TimeToUnix(bytes, at + 0x18);
    e.name = entryName(bytes, at);
    return e;
}

bool isDotName(const std::string& name) {
    return name == "." || name == "..";
}

} // namespace

// Returns 0 for a date or time out of range, and setFileTime leaves a file's time alone for 0.
// Only day 1 to 31 is checked, so 31 April comes out as 1 May.
std::int64_t ps2TimeToUnix(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const unsigned seconds = bytes[offset + 1];
    const unsigned minutes = bytes[offset + 2];
    const unsigned hours = bytes[offset + 3];
    const unsigned day = bytes[offset + 4];
    const unsigned month = bytes[offset + 5];
    const unsigned year = u16At(bytes, offset + 6);
    if (year < 1990 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hours > 23 || minutes > 59 || seconds > 59) {
        return 0;
    }
    return daysFromCivil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// The name field is 32 bytes and needs no terminator when full, so the length is bounded here and
// not left to strlen. The bytes are taken as they stand; importSave puts the names through
// isSafeSaveName before they become paths.
std::string entryName(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const std::uint8_t* field = bytes.data() + offset + 0x40;
    std::size_t length = 0;
    while (length < 32 && field[length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<const char*>(field), length);
}

bool hasSavePrefix(const std::string& name) {
    return name.size() >= kSavePrefix.size() &&
           name.compare(0, kSavePrefix.size(), kSavePrefix) == 0;
}

// Checks the header and sets the geometry that the other methods rely on without testing again, so
// it must succeed before any of them is called.
bool CardImage::open(std::span<const std::uint8_t> image, std::string& error) {
    image_ = image;
    // The 512 bytes also cover the header fields read below, the last of which ends at 0x50 + 32 *
    // 4 = 208.
    if (image.size() < 512 ||
        std::memcmp(image.data(), kCardMagic.data(), kCardMagic.size()) != 0) {
        error = "not a PS2 memory card image";
        return false;
    }
    pageSize_ = u16At(image, 0x28);
    pagesPerCluster_ = u16At(image, 0x2A);
    // The code below has 1024-byte clusters and 256 words per cluster written in as numbers; they
    // hold only for this layout.
    if (pageSize_ != 512 || pagesPerCluster_ != 2) {
        error = "this card's page layout is not supported (only 512-byte pages, 2 per cluster)";
        return false;
    }
    clustersPerCard_ = u32At(image, 0x30);
    allocOffset_ = u32At(image, 0x34);
    allocEnd_ = u32At(image, 0x38);
    rootCluster_ = u32At(image, 0x3C);
    // The sum is taken in 64 bits so that two large values cannot wrap round and pass. After this,
    // a relative cluster below allocEnd_ plus allocOffset_ is always a cluster of the card.
    if (clustersPerCard_ < 64 || clustersPerCard_ > 262144 || allocOffset_ >= clustersPerCard_ ||
        allocEnd_ == 0 || static_cast<std::uint64_t>(allocOffset_) + allocEnd_ > clustersPerCard_ ||
        rootCluster_ >= allocEnd_) {
        error = "the card's geometry is not plausible";
        return false;
    }
    // Two sizes fit: 1024 bytes per cluster, or 1056 when each page is followed by 16 extra bytes.
    // For 8192 clusters that is 8388608 or 8650752. The stride steps over the extra bytes, and the
    // exact match means that every cluster below clustersPerCard_ lies wholly inside the image.
    if (image.size() == static_cast<std::uint64_t>(clustersPerCard_) * 1024) {
        stride_ = 512;
    } else if (image.size() == static_cast<std::uint64_t>(clustersPerCard_) * 1056) {
        stride_ = 528;
    } else {
        error =
            "the file size does not match the card's geometry (truncated or an unsupported dump)";
        return false;
    }
    for (std::uint32_t i = 0; i < 32; ++i) {
        indirect_[i] = u32At(image, 0x50 + i * 4);
    }
    // One flag per allocatable cluster, shared by all chains read from this card and cleared only
    // here.
    inUse_.assign(allocEnd_, false);
    return true;
}

// Reads one 32-bit word of a cluster; absolute must be below clustersPerCard_ and index below 256.
// Word 200 is byte 800, so it lies 288 bytes into the second page: for cluster 10 at stride 528
// that is 21 * 528 + 288 = 11376.
std::uint32_t CardImage::clusterWord(std::uint32_t absolute, std::uint32_t index) const {
    const std::uint32_t byte = index * 4;
    const std::size_t at =
        (static_cast<std::size_t>(absolute) * 2 + byte / 512) * stride_ + byte % 512;
    return u32At(image_, at);
}

// Appends the 1024 data bytes to out without clearing it, which lets readChain join clusters by
// calling it in turn. It does not touch inUse_.
bool CardImage::readCluster(std::uint32_t absolute, std::vector<std::uint8_t>& out,
                            std::string& error) const {
    if (absolute >= clustersPerCard_) {
        error = "a cluster number is outside the card";
        return false;
    }
    for (std::size_t page = 0; page < 2; ++page) {
        const std::uint8_t* from = image_.data() + (absolute * 2 + page) * stride_;
        out.insert(out.end(), from, from + 512);
    }
    return true;
}

// Finds the FAT word of a cluster in two steps: indirect_ names a cluster of FAT cluster numbers,
// and that names the FAT cluster. For cluster 70000, fatIndex is 273 and slot 1; word 17 there
// names the FAT cluster, and word 112 of that is the answer. Each number is checked before it is
// used to read.
bool CardImage::fatEntry(std::uint32_t relative, std::uint32_t& word, std::string& error) const {
    const std::uint32_t fatIndex = relative / 256;
    const std::uint32_t slot = fatIndex / 256;
    if (slot >= 32 || indirect_[slot] == 0 || indirect_[slot] == kChainEnd) {
        error = "the FAT is incomplete";
        return false;
    }
    if (indirect_[slot] >= clustersPerCard_) {
        error = "a cluster number is outside the card";
        return false;
    }
    const std::uint32_t fatCluster = clusterWord(indirect_[slot], fatIndex % 256);
    if (fatCluster == 0 || fatCluster == kChainEnd) {
        error = "the FAT is incomplete";
        return false;
    }
    if (fatCluster >= clustersPerCard_) {
        error = "a cluster number is outside the card";
        return false;
    }
    word = clusterWord(fatCluster, relative % 256);
    return true;
}

// Collects exactly count clusters and requires the chain to end right there, neither sooner nor
// later. With count 0 the first cluster is not looked at. Marks stay set after a failure, so the
// same chain cannot be tried again on this card object.
bool CardImage::followChain(std::uint32_t first, std::uint32_t count,
                            std::vector<std::uint32_t>& out, std::string& error) {
    out.clear();
    if (count == 0) {
        return true;
    }
    std::uint32_t c = first;
    for (;;) {
        // Must come before the inUse_ lookup, which has just allocEnd_ flags.
        if (c >= allocEnd_) {
            error = "a chain leaves the allocatable area";
            return false;
        }
        // The flags also bound the loop: no cluster is passed twice, so even a circular chain
        // stops.
        if (inUse_[c]) {
            error = "a chain loops or is shared with another file";
            return false;
        }
        inUse_[c] = true;
        out.push_back(c);
        std::uint32_t word = 0;
        if (!fatEntry(c, word, error)) {
            return false;
        }
        if (out.size() == count) {
            if (word != kChainEnd) {
                error = "a chain does not end where its file or directory does";
                return false;
            }
            return true;
        }
        if (word == kChainEnd) {
            error = "a chain ends early";
            return false;
        }
        if ((word & 0x80000000u) == 0) {
            error = "a chain runs into a free cluster";
            return false;
        }
        // The top bit marks the cluster as used and the rest is the next one: 0x80000005 leads to
        // cluster 5.
        c = word & 0x7FFFFFFFu;
    }
}

bool CardImage::readChain(std::uint32_t first, std::uint32_t length, std::vector<std::uint8_t>& out,
                          std::string& error) {
    out.clear();
    if (length == 0) {
        return true;
    }
    std::vector<std::uint32_t> chain;
    // Rounds up to whole clusters, so 1025 bytes need 2. The sum is 64-bit because a length near
    // the 32-bit limit would wrap to a tiny count.
    if (!followChain(first, static_cast<std::uint32_t>((std::uint64_t{length} + 1023) / 1024),
                     chain, error)) {
        return false;
    }
    out.reserve(chain.size() * 1024);
    for (const std::uint32_t relative : chain) {
        const std::uint64_t absolute = std::uint64_t{relative} + allocOffset_;
        if (absolute >= clustersPerCard_) {
            error = "a cluster number is outside the card";
            return false;
        }
        if (!readCluster(static_cast<std::uint32_t>(absolute), out, error)) {
            return false;
        }
    }
    // Cuts off the unused tail of the last cluster: 1500 bytes come from two clusters, 2048 bytes,
    // and are cut to 1500.
    out.resize(length);
    return true;
}

// Reads the first cluster by itself for the "." entry, then the whole directory through its chain.
// The first read sets no flag, so the chain does not clash with it. Deleted entries stay in out,
// and callers must test cardEntryExists.
bool CardImage::readDirectory(std::uint32_t first, std::uint32_t count, bool root,
                              std::vector<CardDirEntry>& out, std::string& error) {
    out.clear();
    if (first >= allocEnd_) {
        error = "a directory starts outside the allocatable area";
        return false;
    }
    std::vector<std::uint8_t> head;
    if (!readCluster(first + allocOffset_, head, error)) {
        return false;
    }
    const CardDirEntry dot = decodeEntry(head, 0);
    // No parent entry gives the root's size, so its own "." entry does, and the count passed in is
    // ignored.
    if (root) {
        count = dot.length;
    }
    if ((dot.mode & cardEntryExists) == 0 || (dot.mode & cardEntryDirectory) == 0) {
        error = "a directory has no \".\" entry";
        return false;
    }
    // The lower limit makes out[0] and out[1] valid below; the upper one keeps count * kEntrySize
    // at 2 MiB or less, so it cannot overflow.
    if (count < 2 || count > 4096) {
        error = "a directory entry count is not plausible";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!readChain(first, count * kEntrySize, bytes, error)) {
        return false;
    }
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(decodeEntry(bytes, std::size_t{i} * kEntrySize));
    }
    const auto isDir = [](const CardDirEntry& e, const char* name) {
        return (e.mode & cardEntryExists) != 0 && (e.mode & cardEntryDirectory) != 0 &&
               e.name == name;
    };
    if (!isDir(out[0], ".") || !isDir(out[1], "..")) {
        out.clear();
        error = "a directory lacks its \".\" and \"..\" entries";
        return false;
    }
    return true;
}

// Reads contents only for directories with this game's prefix. The others are returned with a name
// and no files, which is enough for importSave to say what the card holds instead. On failure out
// may keep the directories read so far, so it counts only when the result is true.
bool readCardImage(std::span<const std::uint8_t> image, std::vector<SaveDirectory>& out,
                   std::string& error) {
    out.clear();
    CardImage card;
    if (!card.open(image, error)) {
        return false;
    }
    std::vector<CardDirEntry> root;
    std::string why;
    if (!card.readDirectory(card.rootCluster(), 0, true, root, why)) {
        error = "root directory: " + why;
        return false;
    }
    std::uint32_t directories = 0;
    for (const CardDirEntry& entry : root) {
        if ((entry.mode & cardEntryExists) == 0 || (entry.mode & cardEntryDirectory) == 0 ||
            isDotName(entry.name)) {
            continue;
        }
        if (++directories > kMaxRootDirectories) {
            error = "too many save directories on the card";
            return false;
        }
        SaveDirectory dir;
        dir.name = entry.name;
        dir.modified = entry.modified;
        if (hasSavePrefix(entry.name)) {
            std::vector<CardDirEntry> entries;
            if (!card.readDirectory(entry.cluster, entry.length, false, entries, why)) {
                error = "save directory " + entry.name + ": " + why;
                return false;
            }
            std::uint32_t files = 0;
            for (const CardDirEntry& file : entries) {
                if ((file.mode & cardEntryExists) == 0 || isDotName(file.name)) {
                    continue;
                }
                if ((file.mode & cardEntryFile) == 0) {
                    error = "save directory " + entry.name + " holds a sub-directory (" +
                            file.name + "), which this importer does not read";
                    return false;
                }
                // The file's length is judged before its chain is read, so an absurd length is
                // refused without reserving memory for it.
                if (++files > kMaxSaveFiles || file.length > kMaxFileBytes) {
                    error = "save directory " + entry.name + " is too large";
                    return false;
                }
                SaveFile saved;
                saved.name = file.name;
                saved.modified = file.modified;
                if (!card.readChain(file.cluster, file.length, saved.data, why)) {
                    error = "save file " + entry.name + "/" + file.name + ": " + why;
                    return false;
                }
                dir.files.push_back(std::move(saved));
            }
        }
        out.push_back(std::move(dir));
    }
    return true;
}

// Walks the file front to back: a head entry, the two dot entries, then each file's entry followed
// by its data. One PSU gives one directory, and bytes after the last entry are ignored.
bool readPsu(std::span<const std::uint8_t> bytes, std::vector<SaveDirectory>& out,
             std::string& error) {
    out.clear();
    // Three entries of 512 bytes, the head and the two dot entries, are the least a PSU can have.
    if (bytes.size() < 1536) {
        error = "the PSU is too short";
        return false;
    }
    const CardDirEntry head = decodeEntry(bytes, 0);
    // The head's length counts entries and includes the two dot entries, so 258 allows the same
    // 256 files as a card save.
    if ((head.mode & cardEntryDirectory) == 0 || (head.mode & cardEntryFile) != 0 ||
        head.length < 2 || head.length > 258) {
        error = "not a PSU save";
        return false;
    }
    SaveDirectory dir;
    dir.name = head.name;
    dir.modified = head.modified;
    std::uint64_t at = kEntrySize;
    for (std::uint32_t i = 0; i < head.length; ++i) {
        if (at + kEntrySize > bytes.size()) {
            error = "the PSU ends inside its entry list";
            return false;
        }
        const CardDirEntry entry = decodeEntry(bytes, at);
        at += kEntrySize;
        if (i < 2) {
            if ((entry.mode & cardEntryDirectory) == 0 || entry.name != (i == 0 ? "." : "..")) {
                error = "the PSU lacks its \".\" and \"..\" entries";
                return false;
            }
            // The dot entries carry no data, so the next entry follows directly.
            continue;
        }
        if ((entry.mode & cardEntryFile) == 0) {
            error = "the PSU holds a sub-directory (" + entry.name +
                    "), which this importer does not read";
            return false;
        }
        // Tests the real length and not the padded one, so a file whose last padding is missing is
        // still accepted.
        if (entry.length > kMaxFileBytes || at + entry.length > bytes.size()) {
            error = "the PSU is truncated or a file length is wrong (" + entry.name + ")";
            return false;
        }
        SaveFile file;
        file.name = entry.name;
        file.modified = entry.modified;
        file.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + entry.length));
        dir.files.push_back(std::move(file));
        // Data is padded to 1024 bytes, so 1500 bytes move on by 2048. This may pass the end of
        // the input after the last file; if another entry is due, the check at the top of the loop
        // catches it.
        at += (std::uint64_t{entry.length} + 1023) / 1024 * 1024;
    }
    out.push_back(std::move(dir));
    return true;
}

} // namespace veskar2
