/*
 * Serves a numbered table of CD calls for the emulated IOP, reading sectors from a disc image or,
 * when that fails, from an ISO 9660 volume made up from a host folder. dispatchImport finishes
 * each call before it returns, keeps the status in lastError_ and leaves a completed read or seek
 * for takeCallback. The volume is built on first need: walkFolder fills entries_, sectors are then
 * given out, and sectorMap_ and filesBySector_ answer reads. The other tables refer to entries_ by
 * index, so its order must not change after the walk.
 */
#include "iop_cd_drive.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/iop/disc_read_hook.h"
#include "runtime/iop/iop_device_path.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace plexo::iop::detail {
namespace {

namespace fs = std::filesystem;
namespace log = veskar2::log;

constexpr uint32_t readErrorCode = 0x30;
constexpr uint32_t readLimitSectors = 1024;
constexpr uint32_t firstDirectorySector = 20;
constexpr uint32_t minimumVolumeSectors = 32;
constexpr int walkDepthLimit = 128;

bool cdLogOn() {
    static const bool on = veskar2::env::on("PLEXO_IOP_CD_LOG");
    return on;
}

// Counted for the whole process: all drives share the 200 lines that fail may print, and reset
// does not renew them.
std::atomic<uint32_t> cdLogLines{0};

// Works byte by byte, so a letter that takes two bytes in UTF-8 becomes two underscores. Different
// host names can therefore end up as the same ISO name.
std::string isoNameOf(const fs::path& path, bool directory) {
    std::string name = path.filename().string();
    for (char& c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80)
            c = '_';
        else if (b >= 'a' && b <= 'z')
            c = static_cast<char>(b - 32);
    }
    // The cut keeps a record within its one-byte length field: 200 characters plus ";1" make 202,
    // and recordLength then gives 33 + 202 + 1 = 236.
    if (name.size() > 200)
        name.resize(200);
    if (!directory && name.find(';') == std::string::npos)
        name += ";1";
    return name;
}

// An even name length gets a pad byte, which makes every record even: 33 + 1 = 34 for a one-byte
// name, 33 + 12 + 1 = 46 for a twelve-byte one.
uint32_t recordLength(size_t nameLength) {
    return static_cast<uint32_t>(33 + nameLength + (nameLength % 2 == 0 ? 1 : 0));
}

// Stores the value little-endian and then big-endian in eight bytes: 0x12345678 becomes 78 56 34
// 12 12 34 56 78.
void bothOrders32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
        at[7 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void bothOrders16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// The caller must have made recordLength(name.size()) bytes available at the target. They are
// cleared first, so the pad byte and the fields not set here are zero.
void writeRecord(uint8_t* at, uint32_t sector, uint32_t size, bool directory,
                 std::string_view name) {
    const uint32_t length = recordLength(name.size());
    std::memset(at, 0, length);
    at[0] = static_cast<uint8_t>(length);
    bothOrders32(at + 2, sector);
    bothOrders32(at + 10, size);
    at[25] = directory ? 2 : 0;
    bothOrders16(at + 28, 1);
    at[32] = static_cast<uint8_t>(name.size());
    std::memcpy(at + 33, name.data(), name.size());
}

// Holds two decimal digits, so the value must lie in 0 to 99: 59 becomes 0x59.
uint8_t bcd(int value) {
    return static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}

} // namespace

// Makes names comparable by dropping a numeric version and raising ASCII letters: "file.bin;1"
// becomes "FILE.BIN". A bare ";" at the end goes too, while "A;B" keeps its tail because B is no
// digit.
std::string normalizeIsoName(std::string_view name) {
    std::string text(name);
    const size_t semicolon = text.rfind(';');
    if (semicolon != std::string::npos &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1, text.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        text.resize(semicolon);
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

IopCdDrive::~IopCdDrive() {
    closeAll();
}

void IopCdDrive::closeAll() {
    if (imageHandle_ != 0)
        host_.closeHostFile(imageHandle_);
    imageHandle_ = 0;
    // Lets the next read try the image again, even if an earlier attempt to open it had failed.
    imageTried_ = false;
    for (IopVirtualEntry& entry : entries_)
        if (entry.handle != 0) {
            host_.closeHostFile(entry.handle);
            entry.handle = 0;
        }
    openOrder_.clear();
}

void IopCdDrive::reset() {
    // Must come before entries_ is cleared, because the handles of open files are stored in the
    // entries and would be lost with them.
    closeAll();
    callbackFunction_ = callbackGp_ = 0;
    pending_ = {};
    initialised_ = false;
    kept75_ = seekPosition_ = lastError_ = 0;
    kept50First_ = kept50Second_ = 0;
    eventFlag_ = 0;
    // The next search or fallback read then walks the host folder afresh and sees files added
    // since.
    built_ = buildOk_ = false;
    volumeSectors_ = 0;
    entries_.clear();
    sectorMap_.clear();
    filesBySector_.clear();
}

// Only the flag is cleared, so a second call returns the same function and reason with pending
// false.
IopCdCallback IopCdDrive::takeCallback() {
    const IopCdCallback taken = pending_;
    pending_.pending = false;
    return taken;
}

void IopCdDrive::fail(const char* reason, uint32_t sector, uint32_t count, uint32_t destination) {
    lastError_ = readErrorCode;
    if (cdLogOn() && cdLogLines.fetch_add(1) < 200)
        log::print(log::blocks::iopCd, "read FAILED (%s) lsn=0x%X sectors=%u dest=0x%X\n", reason,
                   sector, count, destination);
}

bool IopCdDrive::read(uint32_t sector, uint32_t count, uint32_t destination) {
    if (count == 0) {
        lastError_ = 0;
        return true;
    }
    const uint64_t bytes = uint64_t{count} * sectorBytes;
    // The count is checked before the buffer is allocated, which bounds the allocation to 1024
    // sectors. The product is taken in 64 bits, so a huge count cannot wrap to a small size.
    if (count > readLimitSectors || !memory_.isRangeWritten(destination, bytes)) {
        fail("destination outside IOP RAM", sector, count, destination);
        return false;
    }
    std::vector<uint8_t> buffer(bytes, 0);
    bool done = false;
    const std::string image = host_.hostDirectory(2);
    if (!image.empty()) {
        // imageTried_ keeps an image that would not open from being tried again on each read.
        if (imageHandle_ == 0 && !imageTried_) {
            imageHandle_ = host_.openHostFile(image);
            imageTried_ = true;
        }
        uint64_t got = 0;
        done = imageHandle_ != 0 &&
               host_.readHostFile(imageHandle_, uint64_t{sector} * sectorBytes, buffer.data(),
                                  bytes, got) &&
               got == bytes;
    }
    // The image counts only if it delivers the whole request. A short read may have left bytes in
    // the buffer, so it is cleared and all sectors come from the virtual disc, never a mix of
    // both.
    if (!done) {
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!buildVirtualDisc()) {
            fail("disc image read", sector, count, destination);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (!readVirtualSector(sector + i, buffer.data() + uint64_t{i} * sectorBytes)) {
                fail("disc image read", sector, count, destination);
                return false;
            }
    }
    // The hook runs before the copy and gets the buffer itself, so a byte it changes is what
    // reaches IOP RAM. RAM is written only after all sectors have been read.
    invokeDiscReadHook(sector, buffer.data(), bytes, 1);
    if (!memory_.writeBlock(destination, buffer.data(), bytes)) {
        fail("writeRam", sector, count, destination);
        return false;
    }
    lastError_ = 0;
    return true;
}

// Appends the folder's contents to entries_ depth first. A folder that cannot be listed is left
// empty, but one nested deeper than the limit fails the whole build.
bool IopCdDrive::walkFolder(uint64_t index, int depth) {
    if (depth > walkDepthLimit)
        return false;
    struct Found {
        fs::path path;
        std::string isoName;
        bool directory;
        uint64_t size;
    };
    std::vector<Found> found;
    std::error_code error;
    fs::directory_iterator it(fs::path(entries_[index].hostPath), error);
    if (!error) {
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            // The link itself is examined, not its target, and links are skipped, so a link back
            // to a parent folder cannot make the walk endless.
            const fs::file_status status = it->symlink_status(error);
            if (error || fs::is_symlink(status))
                continue;
            const bool directory = fs::is_directory(status);
            if (!directory && !fs::is_regular_file(status))
                continue;
            uint64_t size = 0;
            if (!directory) {
                size = fs::file_size(it->path(), error);
                if (error)
                    continue;
            }
            found.push_back({it->path(), isoNameOf(it->path(), directory), directory, size});
        }
    }
    // Names that differ only in case become one ISO name: both are listed,
    // in the order of their host names, and a search takes the first.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.isoName != b.isoName)
            return a.isoName < b.isoName;
        return a.path.filename().string() < b.path.filename().string();
    });
    for (const Found& f : found) {
        IopVirtualEntry entry;
        entry.hostPath = f.path.string();
        entry.isoName = f.isoName;
        entry.parent = index;
        entry.directory = f.directory;
        // The size field has 32 bits: a file of 4 GiB or more is listed, and can be read, as
        // 0xFFFFFFFF bytes.
        entry.size = f.size >= 0x100000000ull ? 0xFFFFFFFFu : static_cast<uint32_t>(f.size);
        // The child's index is taken before the push. entries_[index] is looked up anew afterwards
        // because push_back may move the vector, which would leave a held reference dangling.
        const uint64_t child = entries_.size();
        entries_.push_back(std::move(entry));
        entries_[index].children.push_back(child);
        if (f.directory && !walkFolder(child, depth + 1))
            return false;
    }
    return true;
}

// Needs the sector numbers and extents of the entry, its parent and its children, so
// buildVirtualDisc calls it only after they are all assigned.
std::vector<uint8_t> IopCdDrive::directoryBytes(const IopVirtualEntry& entry) const {
    std::vector<uint8_t> bytes;
    // Moves to the next sector when the record would not fit in the current one. It returns an
    // offset because a later resize may move the bytes.
    auto place = [&](uint32_t length) {
        const size_t inSector = bytes.size() % sectorBytes;
        if (inSector + length > sectorBytes)
            bytes.resize(bytes.size() + (sectorBytes - inSector), 0);
        const size_t at = bytes.size();
        bytes.resize(at + length, 0);
        return at;
    };
    const IopVirtualEntry& parent = entries_[entry.parent];
    size_t at = place(34);
    writeRecord(bytes.data() + at, entry.firstSector, entry.sectors * sectorBytes, true,
                std::string_view("\0", 1));
    at = place(34);
    writeRecord(bytes.data() + at, parent.firstSector, parent.sectors * sectorBytes, true,
                std::string_view("\1", 1));
    for (const uint64_t c : entry.children) {
        const IopVirtualEntry& child = entries_[c];
        at = place(recordLength(child.isoName.size()));
        writeRecord(bytes.data() + at, child.firstSector,
                    child.directory ? child.sectors * sectorBytes : child.size, child.directory,
                    child.isoName);
    }
    return bytes;
}

bool IopCdDrive::buildVirtualDisc() {
    if (built_)
        return buildOk_;
    // Set before the work starts, so a failed build is remembered too and not repeated on every
    // read until reset.
    built_ = true;
    buildOk_ = false;
    const std::string root = host_.hostDirectory(1);
    std::error_code error;
    if (root.empty() || !fs::is_directory(fs::path(root), error))
        return false;
    entries_.clear();
    IopVirtualEntry top;
    top.hostPath = root;
    // The root is its own parent, so its second directory record points back to itself.
    top.parent = 0;
    top.directory = true;
    entries_.push_back(top);
    if (!walkFolder(0, 0)) {
        entries_.clear();
        return false;
    }
    // Directory extents: the records of a directory never cross a sector.
    for (IopVirtualEntry& entry : entries_) {
        if (!entry.directory)
            continue;
        uint64_t used = 0;
        // Follows the same packing rule as place in directoryBytes. If the two differed, the
        // resize to entry.sectors below would cut records off or the recorded directory size would
        // be wrong.
        auto add = [&](uint32_t length) {
            if (used % sectorBytes + length > sectorBytes)
                used += sectorBytes - used % sectorBytes;
            used += length;
        };
        add(34);
        add(34);
        for (const uint64_t c : entry.children)
            add(recordLength(entries_[c].isoName.size()));
        entry.sectors =
            static_cast<uint32_t>(std::max<uint64_t>(1, (used + sectorBytes - 1) / sectorBytes));
    }
    // Directories come first, then files, each on consecutive sectors. With a root of 1 sector and
    // a subfolder of 2, the root lies at 20, the subfolder at 21 and 22, and the first file starts
    // at 23.
    uint64_t next = firstDirectorySector;
    for (IopVirtualEntry& entry : entries_)
        if (entry.directory) {
            entry.firstSector = static_cast<uint32_t>(next);
            next += entry.sectors;
        }
    filesBySector_.clear();
    for (uint64_t i = 0; i < entries_.size(); ++i) {
        IopVirtualEntry& entry = entries_[i];
        if (entry.directory)
            continue;
        entry.firstSector = static_cast<uint32_t>(next);
        entry.sectors =
            static_cast<uint32_t>((uint64_t{entry.size} + sectorBytes - 1) / sectorBytes);
        next += entry.sectors;
        // An empty file takes no sectors and shares its first sector with whatever follows, so
        // listing it could hide the next file from the search in readVirtualSector.
        if (entry.sectors > 0)
            filesBySector_.push_back(i);
    }
    // The 32-bit sector numbers stored above may have been cut by then, so the entries are dropped
    // along with the index list that refers to them.
    if (next > 0xFFFFFFFFull) {
        entries_.clear();
        filesBySector_.clear();
        return false;
    }
    // A small disc is stretched to 32 sectors: if the last file ends at sector 24, sectors 25 to
    // 31 still read as zeros.
    volumeSectors_ = static_cast<uint32_t>(std::max<uint64_t>(next, minimumVolumeSectors));

    sectorMap_.clear();
    // The volume descriptor sits at sector 16 and its terminator at 17, where ISO 9660 readers
    // look for them. Sectors below 16, and 18 and 19, are not in the map and read as zeros.
    std::array<uint8_t, sectorBytes> pvd{};
    pvd[0] = 1;
    std::memcpy(pvd.data() + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd.data() + 8, ' ', 32);
    std::memcpy(pvd.data() + 8, "DAVAVIVIRAR", 11);
    std::memset(pvd.data() + 40, ' ', 32);
    std::memcpy(pvd.data() + 40, "PLEXO VIRTUAL DISC", 18);
    bothOrders32(pvd.data() + 80, volumeSectors_);
    bothOrders16(pvd.data() + 120, 1);
    bothOrders16(pvd.data() + 124, 1);
    bothOrders16(pvd.data() + 128, sectorBytes);
    writeRecord(pvd.data() + 156, entries_[0].firstSector, entries_[0].sectors * sectorBytes, true,
                std::string_view("\0", 1));
    pvd[881] = 1;
    sectorMap_[16] = pvd;
    std::array<uint8_t, sectorBytes> terminator{};
    terminator[0] = 255;
    std::memcpy(terminator.data() + 1, "CD001", 5);
    terminator[6] = 1;
    sectorMap_[17] = terminator;
    for (const IopVirtualEntry& entry : entries_) {
        if (!entry.directory)
            continue;
        std::vector<uint8_t> bytes = directoryBytes(entry);
        bytes.resize(uint64_t{entry.sectors} * sectorBytes, 0);
        for (uint32_t s = 0; s < entry.sectors; ++s) {
            std::array<uint8_t, sectorBytes>& sector = sectorMap_[entry.firstSector + s];
            std::memcpy(sector.data(), bytes.data() + uint64_t{s} * sectorBytes, sectorBytes);
        }
    }
    buildOk_ = true;
    return true;
}

// Keeps at most openFileLimit files open, with the least recently used one at the front of
// openOrder_. An index is in that list exactly while its entry holds a handle, and a hit moves it
// to the back.
uint64_t IopCdDrive::fileHandle(uint64_t index) {
    IopVirtualEntry& entry = entries_[index];
    const auto known = std::find(openOrder_.begin(), openOrder_.end(), index);
    if (entry.handle != 0) {
        if (known != openOrder_.end())
            openOrder_.erase(known);
        openOrder_.push_back(index);
        return entry.handle;
    }
    // Room is made before the open, so the oldest file is closed even if the new one then fails to
    // open.
    if (openOrder_.size() >= openFileLimit) {
        IopVirtualEntry& oldest = entries_[openOrder_.front()];
        host_.closeHostFile(oldest.handle);
        oldest.handle = 0;
        openOrder_.erase(openOrder_.begin());
    }
    entry.handle = host_.openHostFile(entry.hostPath);
    if (entry.handle != 0)
        openOrder_.push_back(index);
    return entry.handle;
}

bool IopCdDrive::readVirtualSector(uint32_t sector, uint8_t* out) {
    std::memset(out, 0, sectorBytes);
    const auto held = sectorMap_.find(sector);
    if (held != sectorMap_.end()) {
        std::memcpy(out, held->second.data(), sectorBytes);
        return true;
    }
    // Finds the last file that starts at or before the sector. This relies on filesBySector_ being
    // in ascending order, which follows from sectors being given out in the order of entries_.
    const auto it = std::upper_bound(
        filesBySector_.begin(), filesBySector_.end(), sector,
        [this](uint32_t s, uint64_t index) { return s < entries_[index].firstSector; });
    if (it != filesBySector_.begin()) {
        const uint64_t index = *(it - 1);
        const IopVirtualEntry& entry = entries_[index];
        if (sector - entry.firstSector < entry.sectors) {
            const uint64_t offset = uint64_t{sector - entry.firstSector} * sectorBytes;
            // The last sector of a file may be partly filled: for a file of one sector plus 10
            // bytes, the second sector asks for 10 and the rest stays zero from the memset. Fewer
            // bytes than wanted, as when the host file has shrunk, is a failure.
            const uint64_t want = std::min<uint64_t>(sectorBytes, entry.size - offset);
            const uint64_t handle = fileHandle(index);
            uint64_t got = 0;
            return handle != 0 && host_.readHostFile(handle, offset, out, want, got) && got == want;
        }
    }
    // A sector inside the volume that belongs to nothing succeeds with zeros; one past the end
    // fails.
    return sector < volumeSectors_;
}

bool IopCdDrive::searchFile(uint32_t record, uint32_t pathAddress) {
    if (record == 0 || pathAddress == 0)
        return false;
    const std::string path = memory_.readCString(pathAddress, 1024);
    if (!buildVirtualDisc())
        return false;
    // The device must be named: a bare path, which the parser takes for the
    // disc, finds nothing here.
    const size_t colon = path.find(':');
    if (colon == std::string::npos || parseIopDevicePath(path).kind != IopDeviceKind::cdrom)
        return false;
    const std::string rest = path.substr(colon + 1);
    // The search starts at entry 0, the root, and goes down one child per component. A path with
    // nothing after the colon yields the root directory itself.
    uint64_t current = 0;
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t slash = std::min(rest.find('/', start), rest.size());
        const std::string component = rest.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == ".." || !entries_[current].directory)
            return false;
        // Both sides are normalised, so case and a version number make no difference: "data.bin"
        // finds "DATA.BIN;1".
        const std::string wanted = normalizeIsoName(component);
        bool found = false;
        for (const uint64_t c : entries_[current].children)
            if (normalizeIsoName(entries_[c].isoName) == wanted) {
                current = c;
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    const IopVirtualEntry& entry = entries_[current];
    uint8_t bytes[32] = {};
    std::memcpy(bytes, &entry.firstSector, 4);
    const uint32_t size = entry.directory ? entry.sectors * sectorBytes : entry.size;
    std::memcpy(bytes + 4, &size, 4);
    const std::string name = normalizeIsoName(entry.isoName);
    // A longer name is cut to 16 bytes, and one of exactly 16 fills the field without a
    // terminating zero of its own.
    std::memcpy(bytes + 8, name.data(), std::min<size_t>(16, name.size()));
    bytes[24] = entry.directory ? 2 : 0;
    return memory_.writeBlock(record, bytes, sizeof bytes);
}

bool IopCdDrive::readClock(uint32_t record) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return false;
    // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and the remainder: for 2024,
    // tm_year is 124, which leaves 24 and is stored as 0x24.
    const uint8_t bytes[8] = {
        0, bcd(local.tm_sec),  bcd(local.tm_min),     bcd(local.tm_hour),
        0, bcd(local.tm_mday), bcd(local.tm_mon + 1), bcd(local.tm_year % 100)};
    return memory_.writeBlock(record, bytes, sizeof bytes);
}

// Arguments come from registers 4 to 6 and the result goes to v0. False means that the index is
// not served here, and v0 is then unchanged.
bool IopCdDrive::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    // Signals the event flag at once but only records the callback. There is one slot, so a second
    // completion before takeCallback replaces the first.
    auto finished = [this](uint32_t reason) {
        if (eventFlag_ != 0)
            threads_.setEventFlag(static_cast<int32_t>(eventFlag_), 0x29);
        if (callbackFunction_ != 0)
            pending_ = {callbackFunction_, callbackGp_, reason, true};
    };
    switch (index) {
    case 4:
        // With 5 only the error is cleared; other values also drop the registered callback and one
        // still pending.
        if (a0 != 5) {
            initialised_ = true;
            callbackFunction_ = callbackGp_ = 0;
            pending_.pending = false;
        }
        lastError_ = 0;
        v0 = 1;
        return true;
    case 5:
        v0 = 1;
        return true;
    case 6:
        // A failed read signals no event and queues no callback; the caller sees the 0 in v0, and
        // call 8 returns the error code. A read of zero sectors completes like a normal one.
        if (read(a0, a1, a2)) {
            finished(1);
            v0 = 1;
        } else {
            v0 = 0;
        }
        return true;
    case 7:
        seekPosition_ = a0;
        lastError_ = 0;
        finished(4);
        v0 = 1;
        return true;
    case 8:
        v0 = lastError_;
        return true;
    case 10:
        v0 = searchFile(a0, a1) ? 1 : 0;
        return true;
    case 11:
        v0 = 0;
        return true;
    case 12:
        v0 = 20;
        return true;
    case 13:
        v0 = 2;
        return true;
    case 24:
        v0 = readClock(a0) ? 1 : 0;
        return true;
    case 28:
        v0 = 10;
        return true;
    case 37:
        // Returns the previous function so that the caller can restore it. The gp register is
        // saved with the new one, and both travel with a completion.
        v0 = callbackFunction_;
        callbackFunction_ = a0;
        callbackGp_ = cpu.gpr[iopRegGp];
        return true;
    case 50: {
        const int32_t code = static_cast<int32_t>(a0);
        switch (code) {
        case 0:
        case 1:
        case 2:
        case -1:
            if (a1 != 0)
                memory_.write32(a1, lastError_ & 0xFF);
            // Code -1 only asks: it returns the kept value without replacing it, whereas 0 to 2
            // are stored and returned.
            if (code >= 0)
                kept50First_ = a0;
            v0 = kept50First_;
            break;
        case -2:
            lastError_ = a1 != 0 ? memory_.read8(a1) : 0;
            v0 = lastError_;
            break;
        case -9:
            v0 = 550;
            break;
        case -11:
            // The flag is created on the first request and its id returned from then on, until
            // reset forgets it.
            if (eventFlag_ == 0)
                eventFlag_ = static_cast<uint32_t>(threads_.createEventFlag(2, 0, 41));
            v0 = eventFlag_;
            break;
        case -15:
            v0 = 15000;
            break;
        case -17:
            v0 = 5000;
            break;
        case -18:
            kept50Second_ = a1 != 0 ? memory_.read32(a1) : 0;
            v0 = 0;
            break;
        case -23:
            v0 = a1 != 0 ? memory_.read32(a1) : 0;
            break;
        default:
            v0 = 0;
            break;
        }
        return true;
    }
    case 75:
        kept75_ = a0;
        v0 = 1;
        return true;
    default:
        return false;
    }
}

} // namespace plexo::iop::detail
