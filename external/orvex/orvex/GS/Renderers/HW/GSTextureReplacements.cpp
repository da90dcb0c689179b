// Texture replacements and dumps: names and folders, the replacement index,
// the decoded-image cache shared with the loader thread, the loader thread
// itself and the dumps it writes.
//
// Locks: jobLock (queue, run flag, thread), loadedLock (decoded images,
// pending and finished loads), dumpLock (dumped names). loadedLock may be
// held while jobLock is taken, never the reverse; dumpLock is never held
// with another.

#include "orvex/GS/GSTextureReplacements.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSUtil.h"
#include "orvex/common/FileSystem.h"
#include "orvex/common/Threading.h"
#include "platform/log.h"

namespace GSTextureReplacements {

using OrvexGs::GSConfig;
using OrvexGs::GSTexture;

namespace {

// The option fields of the GS options record these rules read.
bool dumpsOn(const OrvexGs::GSConfigOptions& o) {
    return o.dumpReplaceableTextures;
}
bool replacementsOn(const OrvexGs::GSConfigOptions& o) {
    return o.loadTextureReplacements;
}
bool loadInBackground(const OrvexGs::GSConfigOptions& o) {
    return o.replacementSwitchA;
}
bool preloadOn(const OrvexGs::GSConfigOptions& o) {
    return o.replacementSwitchB;
}

using NameSet = std::unordered_set<TextureName, TextureNameHash>;
// std::hash has no specialisation for TextureName here, so maps and sets keyed by it must name
// TextureNameHash explicitly.
template <typename V> using NameMap = std::unordered_map<TextureName, V, TextureNameHash>;

// One unit of work for the loader thread. In the queue, jobs with priority stand ahead of those
// without, an order that PostLoaderJob keeps on insertion.
struct Job {
    std::function<void()> run;
    bool priority = false;
};

// GS thread only.
std::string g_texturesFolder;
std::string g_gameSerial;
// Maps a texture's name to the path of its replacement file. Rescan fills it without decoding any
// image, so an entry says nothing about whether the file can be read.
NameMap<std::string> g_replacementIndex;
NameSet g_replacementNames;
HashCacheInjector g_injector;
// Nothing resets this flag, so the message about compressed textures without mipmaps appears once
// per process rather than once per game.
bool g_mipmapWarningShown = false;

std::mutex g_jobLock;
std::condition_variable g_jobSignal;
std::deque<Job> g_loaderJobs;
// Tells the loader thread whether to go on. It is separate from g_loaderThread because the halting
// thread clears it first and joins afterwards.
bool g_loaderRunning = false;
std::unique_ptr<Threading::Thread> g_loaderThread;
std::function<void()> g_jobHook;

std::mutex g_loadedLock;
NameMap<LoadedTexture> g_loadedTextures;
// Names queued or loaded but not yet handed over. The value is true while only a preload has asked
// for the image, and false once a draw is waiting for it. Removing an entry cancels the load,
// since the job drops its result when it finds none.
NameMap<bool> g_pendingLoads;
// Images that TakeLoaded still has to deal with, each with the mipmap setting it was requested
// with. Images listed here are not evicted by placeLoaded.
std::vector<std::pair<TextureName, bool>> g_finishedLoads;
// The pixel bytes of g_loadedTextures, and its names oldest first (a name
// may be listed after its image went).
std::uint64_t g_loadedBytes = 0;
std::deque<TextureName> g_loadOrder;
std::uint64_t g_loadedBytesLimit = kLoadedBytesLimit;

std::mutex g_dumpLock;
NameSet g_dumpedNames;

// The 64-bit FNV-1a hash over the eight bytes of the value, lowest byte first, so the result does
// not depend on the byte order of the machine.
std::uint64_t fnv1a(std::uint64_t value) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 8; i++) {
        h ^= (value >> (8 * i)) & 0xFF;
        h *= 0x100000001B3ull;
    }
    return h;
}

// 24- and 16-bit colour formats read TEXA.
bool psmUsesTexa(std::uint32_t psm) {
    return psm == 0x01 || psm == 0x02 || psm == 0x0A;
}

// Folds only the letters A to Z, by adding 32 to the character code, so the result does not depend
// on the locale. Other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); i++) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string serialFolder() {
    return pathCombine(TexturesFolder(), g_gameSerial);
}

void warnCase(const std::string& found, const std::string& expected) {
    const std::string text = fmt::format(
        "Texture replacement directory {} will not work on case sensitive filesystems.\n"
        "Rename it to {} to remove this warning.",
        found, expected);
    qngsHostAddOsdMessage("TextureReplacementDirCaseMismatch", text, 10.0f);
}

// The first folder in `parent` whose name differs from `name` only in case.
std::optional<std::string> caseMismatch(const std::string& parent, std::string_view name) {
    std::vector<FindResult> entries;
    fsFindFiles(parent.c_str(), "*", findFolders | findHiddenFiles, &entries);
    for (const FindResult& e : entries) {
        const std::string_view entryName = fsGetFileName(e.fileName);
        if (entryName.size() == name.size() && entryName != name &&
            equalsIgnoringCase(entryName, name)) {
            return e.fileName;
        }
    }
    return std::nullopt;
}

// Runs without g_jobLock held. The hook is copied out under the lock, so SetLoaderJobHook can
// replace it while the old one is still running.
void runLoaderJob(Job& job) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_jobLock);
        hook = g_jobHook;
    }
    if (hook) {
        hook();
    }
    job.run();
}

// Holds g_jobLock except while waiting or running a job. The run flag is tested before the queue,
// so after a halt the jobs still queued are left alone, for DropQueuedWork to discard.
void loaderThreadMain() {
    Threading::NameCallingThread("TextureLoader");
    std::unique_lock<std::mutex> lock(g_jobLock);
    for (;;) {
        if (!g_loaderRunning) {
            return;
        }
        if (g_loaderJobs.empty()) {
            // The wait has no predicate; going round the loop again checks both the flag and the
            // queue, which also covers spurious wake-ups.
            g_jobSignal.wait(lock);
            continue;
        }
        Job job = std::move(g_loaderJobs.front());
        g_loaderJobs.pop_front();
        // The lock has to be released here. Load jobs take g_loadedLock, and other threads take
        // g_jobLock while holding that one, so running a job under g_jobLock could deadlock. It
        // would also block everyone who posts work.
        lock.unlock();
        runLoaderJob(job);
        lock.lock();
        job = Job{};
    }
}

} // namespace

// ---- Names ----

std::size_t TextureNameHash::operator()(const TextureName& name) const noexcept {
    // Packs the name into four 64-bit words, with two 32-bit fields sharing each of the last two.
    const std::uint64_t quarters[4] = {
        name.textureHash, name.clutHash,
        name.regionWidth | (static_cast<std::uint64_t>(name.regionHeight) << 32),
        name.formatBits | (static_cast<std::uint64_t>(name.mipLevel) << 32)};
    std::uint64_t seed = 0;
    for (std::uint64_t q : quarters) {
        // Mixing in shifted copies of the seed makes the position of each word count, so swapping
        // the texture hash and the palette hash gives a different result.
        seed ^= fnv1a(q) + 0x9E3779B9 + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
}

// These are the indexed pixel formats. For the others a palette hash means nothing, and the
// callers leave it out of names and keys.
bool PsmHasPalette(std::uint32_t psm) {
    return psm == 0x13 || psm == 0x14 || psm == 0x1B || psm == 0x24 || psm == 0x2C;
}

// Builds the name that both dumps and replacement lookups use. The format word holds the pixel
// format in bits 0 to 5, log2 width in 6 to 9, log2 height in 10 to 13, TA0 in 15 to 22, AEM in 23
// and TA1 in 24 to 31. Format 0x13 at 256x128 with a zero TEXA gives 0x13 + (8 << 6) + (7 << 10) =
// 0x1E13.
TextureName NameFromKey(const HashCacheKey& key, std::uint32_t level) {
    TextureName name;
    // The shift has to come before the narrowing: the height field occupies bits 30 to 33 of TEX0
    // and would lose its top half if the value were cut to 32 bits first.
    const std::uint32_t psm = static_cast<std::uint32_t>(key.tex0Bits >> 20) & 0x3F;
    name.textureHash = key.textureHash;
    name.clutHash = PsmHasPalette(psm) ? key.clutHash : 0;
    name.regionWidth = key.regionWidth;
    name.regionHeight = key.regionHeight;
    const OrvexGs::GIFRegTEXA texa(key.texaBits);
    name.formatBits = (static_cast<std::uint32_t>(key.tex0Bits >> 20) & 0x3FFF & ~(1u << 14)) |
                      (static_cast<std::uint32_t>(texa.TA0) << 15) |
                      (static_cast<std::uint32_t>(texa.AEM) << 23) |
                      (static_cast<std::uint32_t>(texa.TA1) << 24);
    name.mipLevel = level;
    return name;
}

// Rebuilds a cache key for the injector from a name alone. Only the format and size fields of TEX0
// come back; the buffer address and the other fields are not part of a name and are not set here.
HashCacheKey KeyFromName(const TextureName& name) {
    HashCacheKey key;
    const std::uint32_t psm = name.psm();
    key.tex0Bits = (static_cast<std::uint64_t>(name.formatBits & 0x3FF) << 20) |
                   (static_cast<std::uint64_t>((name.formatBits >> 10) & 0xF) << 30);
    // TEXA is restored only for formats that read it. TA0 returns to bits 0 to 7, AEM to bit 15
    // and TA1 to bits 32 to 39, the places they have in the register.
    if (!PsmHasPalette(psm) && psmUsesTexa(psm)) {
        key.texaBits = ((name.formatBits >> 15) & 0xFF) |
                       (static_cast<std::uint64_t>((name.formatBits >> 23) & 1) << 15) |
                       (static_cast<std::uint64_t>((name.formatBits >> 24) & 0xFF) << 32);
    }
    key.textureHash = name.textureHash;
    key.clutHash = PsmHasPalette(psm) ? name.clutHash : 0;
    key.regionWidth = name.regionWidth;
    key.regionHeight = name.regionHeight;
    return key;
}

// Tries the accepted name layouts in turn. Each pattern ends by reading one more character, which
// must be the dot of the extension, so trailing text is refused: a dump named with "-mip1" before
// the extension yields no name and is never indexed.
std::optional<TextureName> NameFromFileName(const std::string& fileName) {
    const char* s = fileName.c_str();
    unsigned long long hash = 0, clut = 0, region = 0;
    unsigned int width = 0, height = 0, bits = 0;
    char end = 0;
    TextureName name;
    // Decodes a region written as one hexadecimal word of four signed 16-bit halves, keeping only
    // its size. For 0040000000800040 the width is 0x80 - 0x40 = 64 and the height is 0x40 - 0 =
    // 64.
    auto fromRegion = [&](unsigned long long word) {
        auto half = [&](int shift) {
            return static_cast<std::int32_t>(static_cast<std::int16_t>((word >> shift) & 0xFFFF));
        };
        name.regionWidth = static_cast<std::uint32_t>(half(16) - half(0));
        name.regionHeight = static_cast<std::uint32_t>(half(48) - half(32));
    };
    // The width-by-height form must be tried before the hexadecimal one. DumpFileName can write
    // "r0x64" when just the height is set, and %llx would accept that as the hexadecimal number
    // 0x64. A failed attempt may leave values in the locals, but the name is only filled in by the
    // branch that matched.
    if (std::sscanf(s, "%llx-%llx-r%ux%u-%08x%c", &hash, &clut, &width, &height, &bits, &end) ==
            6 &&
        end == '.') {
        name.clutHash = clut;
        name.regionWidth = width;
        name.regionHeight = height;
    } else if (std::sscanf(s, "%llx-r%ux%u-%08x%c", &hash, &width, &height, &bits, &end) == 5 &&
               end == '.') {
        name.regionWidth = width;
        name.regionHeight = height;
    } else if (std::sscanf(s, "%llx-%llx-r%llx-%08x%c", &hash, &clut, &region, &bits, &end) == 5 &&
               end == '.') {
        name.clutHash = clut;
        fromRegion(region);
    } else if (std::sscanf(s, "%llx-r%llx-%08x%c", &hash, &region, &bits, &end) == 4 &&
               end == '.') {
        fromRegion(region);
    } else if (std::sscanf(s, "%llx-%llx-%08x%c", &hash, &clut, &bits, &end) == 4 && end == '.') {
        name.clutHash = clut;
    } else if (std::sscanf(s, "%llx-%08x%c", &hash, &bits, &end) == 3 && end == '.') {
    } else {
        return std::nullopt;
    }
    name.textureHash = hash;
    // Bit 14 is cleared here just as NameFromKey leaves it clear, so a file name that has it set
    // still matches a key.
    name.formatBits = bits & ~(1u << 14);
    name.mipLevel = 0;
    return name;
}

// Writes the layout that NameFromFileName reads back. The palette part appears only for indexed
// formats and the region part only if either side is non-zero. Hashes are not padded, while the
// format word is padded to eight digits.
std::string DumpFileName(const TextureName& name, std::uint32_t level) {
    std::string out = fmt::format("{:x}", name.textureHash);
    if (PsmHasPalette(name.psm())) {
        out += fmt::format("-{:x}", name.clutHash);
    }
    if (name.regionWidth != 0 || name.regionHeight != 0) {
        out += fmt::format("-r{}x{}", name.regionWidth, name.regionHeight);
    }
    out += fmt::format("-{:08x}", name.formatBits);
    if (level != 0) {
        out += fmt::format("-mip{}", level);
    }
    return out + ".png";
}

void SetTexturesFolder(std::string folder) {
    g_texturesFolder = std::move(folder);
}

// Settles on a folder beside the module at first use and then keeps it. Passing an empty string to
// SetTexturesFolder brings this default back. The cached value is written without a lock, so this
// belongs on the GS thread.
const std::string& TexturesFolder() {
    if (g_texturesFolder.empty()) {
        g_texturesFolder = pathCombine(fsGetDirectory(fsModulePath()), "textures");
    }
    return g_texturesFolder;
}

const std::string& GameSerial() {
    return g_gameSerial;
}

std::string ReplacementFolder() {
    return pathCombine(serialFolder(), "replacements");
}

std::string DumpFolder() {
    return pathCombine(serialFolder(), "dumps");
}

// Returns an empty path when no serial is set or a folder cannot be made, and DumpTexture takes
// that as a reason not to dump. The first dump for a game also creates the replacements folder
// next to the dumps folder.
std::string MakeDumpPath(const TextureName& name, std::uint32_t level) {
    if (g_gameSerial.empty()) {
        return {};
    }
    const std::string dumps = DumpFolder();
    if (!fsDirectoryExists(dumps.c_str())) {
        if (!fsMakeDirectory(serialFolder().c_str(), false) ||
            !fsEnsureDirectory(dumps.c_str(), false) ||
            !fsEnsureDirectory(ReplacementFolder().c_str(), false)) {
            return {};
        }
    }
    return pathCombine(dumps, DumpFileName(name, level));
}

void Rescan() {
    {
        std::unique_lock<std::mutex> lock(g_jobLock);
        // Lets the loader empty its queue before the index is rebuilt, giving up the lock on each
        // round so that it can take jobs. Without a thread nobody would drain the queue, so there
        // is no wait. The last job may still be running afterwards; the clearing of g_pendingLoads
        // below makes such a load drop its result.
        while (g_loaderThread && !g_loaderJobs.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
    // Comes before the early return, so a rescan with no serial or with replacements switched off
    // leaves the index empty instead of stale.
    ForgetReplacements();
    if (g_gameSerial.empty() || !replacementsOn(GSConfig)) {
        return;
    }
    // Folder names are compared exactly by the file system; a name that
    // differs only in case works elsewhere but not here, so say so.
    const std::string expectedSerial = serialFolder();
    if (const auto found = caseMismatch(TexturesFolder(), g_gameSerial)) {
        warnCase(*found, expectedSerial);
    } else if (const auto foundReplacements = caseMismatch(expectedSerial, "replacements")) {
        warnCase(*foundReplacements, ReplacementFolder());
    }
    std::vector<FindResult> files;
    fsFindFiles(ReplacementFolder().c_str(), "*", findRecursive | findHiddenFiles | findFiles,
                &files);
    for (const FindResult& file : files) {
        const std::string fileName(fsGetFileName(file.fileName));
        if (FindImageReader(fileName) == nullptr) {
            continue;
        }
        const std::optional<TextureName> name = NameFromFileName(fileName);
        if (!name) {
            continue;
        }
        // emplace keeps the first entry, so when two files carry the same name, say in different
        // subfolders or with different extensions, the one listed first is used.
        g_replacementIndex.emplace(*name, file.fileName);
        g_replacementNames.insert(*name);
    }
    if (!g_replacementIndex.empty()) {
        if (preloadOn(GSConfig)) {
            PreloadAllReplacements();
        }
        if (GSConfig.textureCacheSwitchA && GSConfig.texturePreloading != 2) {
            logWarning("Replacement textures were found, and GPU palette conversion is enabled "
                       "without full preloading.");
            logWarning("Palette textures will be disabled. Please enable full preloading or "
                       "disable GPU palette conversion.");
        }
    }
}

// True as soon as the index has an entry, whether or not its image has been decoded yet.
bool AnyLoaded() {
    return !g_replacementIndex.empty();
}

bool Has(const HashCacheKey& key) {
    HashCacheKey copy = key;
    copy.clutHash = 0;
    return g_replacementNames.count(NameFromKey(copy, 0)) != 0;
}

std::size_t IndexedCount() {
    return g_replacementIndex.size();
}

// ---- Loading ----

namespace {

// Counts the stored pixel data of the base and all mip levels. placeLoaded adds this amount on
// insertion and subtracts it on eviction, so a stored image's pixel buffers must not change size
// in between.
std::uint64_t imageBytes(const LoadedTexture& image) {
    std::uint64_t bytes = image.pixels.size();
    for (const LoadedMipLevel& level : image.mips) {
        bytes += level.pixels.size();
    }
    return bytes;
}

// Needs g_loadedLock. The three variables describe the same set of images and have to be reset
// together.
void clearLoaded() {
    g_loadedTextures.clear();
    g_loadOrder.clear();
    g_loadedBytes = 0;
}

// Under g_loadedLock: the image kept under the name (one already there wins),
// after the oldest images that no hand-over waits for made room; null when
// the image alone is past the limit.
LoadedTexture* placeLoaded(const TextureName& name, LoadedTexture&& image) {
    if (const auto there = g_loadedTextures.find(name); there != g_loadedTextures.end()) {
        return &there->second;
    }
    const std::uint64_t bytes = imageBytes(image);
    if (bytes > g_loadedBytesLimit) {
        logWarning("Replacement texture %016llx takes %llu bytes, more than the %llu kept.",
                   static_cast<unsigned long long>(name.textureHash),
                   static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(g_loadedBytesLimit));
        return nullptr;
    }
    // An image with an entry in g_finishedLoads must survive until TakeLoaded has seen it.
    // Otherwise the draw that reported it as pending would never receive its texture.
    const auto awaited = [](const TextureName& n) {
        return std::any_of(g_finishedLoads.begin(), g_finishedLoads.end(),
                           [&](const auto& entry) { return entry.first == n; });
    };
    std::deque<TextureName> kept;
    // With a limit of 100, images A and B of 40 each and a new one of 30, the sum of 110 is too
    // much. If A is awaited it is set aside and B goes, leaving 40 + 30 = 70. When everything left
    // is awaited the loop runs out of names and the total may pass the limit for a while.
    while (g_loadedBytes + bytes > g_loadedBytesLimit && !g_loadOrder.empty()) {
        const TextureName oldest = g_loadOrder.front();
        g_loadOrder.pop_front();
        const auto entry = g_loadedTextures.find(oldest);
        // The name is listed but its image is gone already, so there are no bytes to give back.
        if (entry == g_loadedTextures.end()) {
            continue;
        }
        if (awaited(oldest)) {
            kept.push_back(oldest);
            continue;
        }
        g_loadedBytes -= imageBytes(entry->second);
        g_loadedTextures.erase(entry);
    }
    // Puts the spared names back at the front in their old order, so they are again the first
    // candidates next time.
    g_loadOrder.insert(g_loadOrder.begin(), kept.begin(), kept.end());
    LoadedTexture& placed = g_loadedTextures.emplace(name, std::move(image)).first->second;
    g_loadedBytes += bytes;
    g_loadOrder.push_back(name);
    return &placed;
}

} // namespace

// Evicts nothing by itself; a lower limit takes effect when the next image is placed.
void SetLoadedBytesLimitForTest(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(g_loadedLock);
    g_loadedBytesLimit = bytes;
}

// Gives the longest side a replacement may have for a texture side given as a log2: 8 means 256
// texels, multiplied by the scale limit and capped at the overall maximum. The exponent is clamped
// to 15 and the product is formed in 64 bits, so neither step can overflow.
std::uint32_t ReplacementSideLimit(std::uint32_t sizeLog2) {
    const std::uint64_t side = std::uint64_t{1} << std::min<std::uint32_t>(sizeLog2, 15);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(side * kReplacementScaleLimit, kMaxReplacementSide));
}

// Touches neither the index nor the shared maps and takes no lock of this file, so it can run on
// the GS thread from Find as well as on the loader thread. Callers store the result themselves.
std::optional<LoadedTexture> ReadReplacementFile(const TextureName& name, const std::string& path,
                                                 bool baseLevelOnly) {
    const ImageReader reader = FindImageReader(path);
    if (reader == nullptr) {
        return std::nullopt;
    }
    // Checked before anything is decoded: a small file can name a huge image.
    if (const auto size = ReadImageSize(path)) {
        const std::uint32_t maxWidth = ReplacementSideLimit(name.tw());
        const std::uint32_t maxHeight = ReplacementSideLimit(name.th());
        if (size->first > maxWidth || size->second > maxHeight) {
            logWarning("Replacement texture %s is %ux%u, larger than the %ux%u its texture allows.",
                       path.c_str(), size->first, size->second, maxWidth, maxHeight);
            return std::nullopt;
        }
    }
    LoadedTexture texture;
    if (!reader(path, texture, baseLevelOnly)) {
        logWarning("Failed to load replacement texture %s", path.c_str());
        return std::nullopt;
    }
    MeasureAlphaRange(texture);
    return texture;
}

// Uploads the base image as level 0 and mips[i] as level i + 1, which is why the texture is
// created with one level more than the list holds. Find and TakeLoaded call it with g_loadedLock
// held, so the loader thread cannot evict the image during the upload.
GSTexture* MakeDeviceTexture(const LoadedTexture& texture, bool mipmaps) {
    if (OrvexGs::g_gs_device == nullptr) {
        return nullptr;
    }
    if (mipmaps && GSTexture::IsCompressedFormat(texture.format) && texture.mips.empty() &&
        !g_mipmapWarningShown) {
        logWarning(
            "Disabling autogenerated mipmaps on one or more compressed replacement textures.");
        qngsHostAddOsdMessage("DisablingReplacementAutoGeneratedMipmap",
                              "Disabling autogenerated mipmaps on one or more compressed "
                              "replacement textures. Please generate mipmaps when compressing "
                              "your textures.",
                              10.0f);
        g_mipmapWarningShown = true;
    }
    GSTexture* device = OrvexGs::g_gs_device->CreateSampledTexture(
        static_cast<int>(texture.width), static_cast<int>(texture.height),
        static_cast<int>(texture.mips.size() + 1), texture.format, false);
    if (device == nullptr) {
        return nullptr;
    }
    device->Update(OrvexGs::GSVector4i{0, 0, static_cast<int>(texture.width),
                                       static_cast<int>(texture.height)},
                   texture.pixels.data(), static_cast<int>(texture.pitch), 0);
    for (std::size_t i = 0; i < texture.mips.size(); i++) {
        const LoadedMipLevel& level = texture.mips[i];
        device->Update(OrvexGs::GSVector4i{0, 0, static_cast<int>(level.width),
                                           static_cast<int>(level.height)},
                       level.pixels.data(), static_cast<int>(level.pitch), static_cast<int>(i + 1));
    }
    return device;
}

// There are three outcomes. A texture is ready to use; null with pending set means the loader will
// deliver it later through the injector; null without pending means there is no usable replacement
// now. The index is consulted first, so textures without a replacement cost no lock.
GSTexture* Find(const HashCacheKey& key, bool mipmaps, bool& pending, std::uint8_t alphaRange[2]) {
    const TextureName name = NameFromKey(key, 0);
    pending = false;
    const auto indexed = g_replacementIndex.find(name);
    if (indexed == g_replacementIndex.end()) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_loadedLock);
        const auto loaded = g_loadedTextures.find(name);
        if (loaded != g_loadedTextures.end()) {
            alphaRange[0] = loaded->second.alphaMin;
            alphaRange[1] = loaded->second.alphaMax;
            return MakeDeviceTexture(loaded->second, mipmaps);
        }
        if (loadInBackground(GSConfig)) {
            // Has to stay inside the locked block, because the callee reads and changes
            // g_pendingLoads without locking it itself.
            QueueAsyncReplacementTextureLoad(name, indexed->second, mipmaps, false);
            pending = true;
            return nullptr;
        }
    }
    // Decoding happens without g_loadedLock so the loader thread is not held up. It may store the
    // same image meanwhile; placeLoaded then returns the stored copy and this one is discarded.
    std::optional<LoadedTexture> read = ReadReplacementFile(name, indexed->second, !mipmaps);
    if (!read) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_loadedLock);
    const LoadedTexture* placed = placeLoaded(name, std::move(*read));
    if (placed == nullptr) {
        return nullptr;
    }
    alphaRange[0] = placed->alphaMin;
    alphaRange[1] = placed->alphaMax;
    return MakeDeviceTexture(*placed, mipmaps);
}

// The caller must hold g_loadedLock. A name already pending is not queued again, except when a
// draw now wants an image that was only being preloaded: the entry is then replaced and a second
// job posted with priority, while the first stays in the queue.
void QueueAsyncReplacementTextureLoad(const TextureName& name, const std::string& path,
                                      bool mipmaps, bool preload) {
    const auto existing = g_pendingLoads.find(name);
    if (existing != g_pendingLoads.end()) {
        if (preload || !existing->second) {
            return;
        }
        g_pendingLoads.erase(existing);
    }
    g_pendingLoads.emplace(name, preload);
    PostLoaderJob(
        [name, path, mipmaps]() {
            std::optional<LoadedTexture> read = ReadReplacementFile(name, path, !mipmaps);
            std::lock_guard<std::mutex> lock(g_loadedLock);
            const auto entry = g_pendingLoads.find(name);
            // The entry disappears when replacements are forgotten, when queued work is dropped,
            // or when TakeLoaded has already dealt with the name. The image just read is not
            // wanted then.
            if (entry == g_pendingLoads.end()) {
                return;
            }
            // Another job or a direct load stored the image first. Any hand-over it needs is
            // already listed in g_finishedLoads, so only the pending entry has to go.
            if (g_loadedTextures.count(name) != 0) {
                g_pendingLoads.erase(entry);
                return;
            }
            if (read && placeLoaded(name, std::move(*read)) != nullptr) {
                g_finishedLoads.emplace_back(name, mipmaps);
            } else {
                // Nothing was stored, so the name is released. Had it stayed pending, later
                // requests for it would be ignored.
                g_pendingLoads.erase(entry);
            }
        },
        !preload);
}

// Hands finished images to the hash cache. It creates device textures and reads g_injector, so it
// must run on the GS thread. The decoded images remain in g_loadedTextures and become evictable
// once the finished list is cleared.
void TakeLoaded() {
    std::lock_guard<std::mutex> lock(g_loadedLock);
    for (const auto& [name, mipmaps] : g_finishedLoads) {
        const auto entry = g_pendingLoads.find(name);
        if (entry != g_pendingLoads.end()) {
            const bool preload = entry->second;
            g_pendingLoads.erase(entry);
            // No draw has asked for a preloaded image, so no device texture is made. It waits in
            // memory until Find picks it up. A name without a pending entry goes on to the
            // hand-over, since a second job for it may have removed the entry.
            if (preload) {
                continue;
            }
        }
        const auto loaded = g_loadedTextures.find(name);
        if (loaded == g_loadedTextures.end()) {
            continue;
        }
        GSTexture* texture = MakeDeviceTexture(loaded->second, mipmaps);
        if (texture == nullptr) {
            continue;
        }
        if (g_injector) {
            // The key is rebuilt from the name because the loader carries only names; the texture
            // passes to the injector.
            g_injector(KeyFromName(name), texture, loaded->second.alphaMin,
                       loaded->second.alphaMax);
        } else {
            // Without an injector nobody would take the texture, so it goes back to the device's
            // pool instead of leaking.
            OrvexGs::g_gs_device->ReturnToPool(texture);
        }
    }
    g_finishedLoads.clear();
}

void PreloadAllReplacements() {
    const bool mipmaps = GSConfig.hwMipmap || GSConfig.textureCacheBytes[0] == 2;
    // Held across the whole loop because the queueing function needs it. Each post takes g_jobLock
    // inside it, the permitted order of the two locks.
    std::lock_guard<std::mutex> lock(g_loadedLock);
    for (const auto& [name, path] : g_replacementIndex) {
        if (g_loadedTextures.count(name) == 0) {
            QueueAsyncReplacementTextureLoad(name, path, mipmaps, true);
        }
    }
}

// Clearing the pending names also cancels a load in progress: its job finds no entry and discards
// the image. The index belongs to the GS thread, so this must be called there.
void ForgetReplacements() {
    g_replacementIndex.clear();
    g_replacementNames.clear();
    std::lock_guard<std::mutex> lock(g_loadedLock);
    clearLoaded();
    g_pendingLoads.clear();
    g_finishedLoads.clear();
}

void SetHashCacheInjector(HashCacheInjector injector) {
    g_injector = std::move(injector);
}

// An estimate at four bytes per pixel of the base level, so 512x256 counts as 524288 bytes
// whatever the format and without mip levels. Eviction goes by g_loadedBytes instead, which counts
// the stored bytes.
std::uint64_t LoadedMemoryBytes() {
    std::lock_guard<std::mutex> lock(g_loadedLock);
    std::uint64_t total = 0;
    for (const auto& entry : g_loadedTextures) {
        total += std::uint64_t{entry.second.width} * entry.second.height * 4;
    }
    return total;
}

std::size_t LoadedCount() {
    std::lock_guard<std::mutex> lock(g_loadedLock);
    return g_loadedTextures.size();
}

std::size_t PendingCount() {
    std::lock_guard<std::mutex> lock(g_loadedLock);
    return g_pendingLoads.size();
}

// ---- Loader thread ----

void PostLoaderJob(std::function<void()> job, bool priority) {
    {
        std::lock_guard<std::mutex> lock(g_jobLock);
        if (!priority) {
            g_loaderJobs.push_back({std::move(job), false});
        } else {
            // Walks back over the ordinary jobs and inserts behind the last priority one. With P1,
            // P2, N1 queued, a new P3 gives P1, P2, P3, N1, so requests of equal priority keep
            // their order.
            auto at = g_loaderJobs.end();
            while (at != g_loaderJobs.begin() && !std::prev(at)->priority) {
                --at;
            }
            g_loaderJobs.insert(at, {std::move(job), true});
        }
    }
    // One wake-up is enough, as there is a single loader thread. If none has been launched, the
    // job stays queued until one is.
    g_jobSignal.notify_one();
}

void LaunchLoaderThread() {
    std::lock_guard<std::mutex> lock(g_jobLock);
    if (g_loaderThread) {
        return;
    }
    // Set before the thread starts, since the loader leaves at once when it finds the flag false.
    // The new thread cannot test it before this function releases g_jobLock.
    g_loaderRunning = true;
    auto thread = std::make_unique<Threading::Thread>();
    if (!thread->Start(&loaderThreadMain)) {
        // Undone before throwing, so a later call can try again from a consistent state.
        g_loaderRunning = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Failed to start the texture loader thread");
    }
    g_loaderThread = std::move(thread);
}

// Lets the running job finish but starts no other. The caller must hold neither g_jobLock nor
// g_loadedLock, and must not be the loader thread itself, which would be joining itself.
void HaltLoaderThread() {
    std::unique_ptr<Threading::Thread> thread;
    {
        std::lock_guard<std::mutex> lock(g_jobLock);
        if (!g_loaderThread) {
            return;
        }
        g_loaderRunning = false;
        // The thread object is moved out so that the join happens without g_jobLock, which the
        // loader must take again before it can leave its loop.
        thread = std::move(g_loaderThread);
    }
    g_jobSignal.notify_one();
    thread->Join();
    DropQueuedWork();
}

bool LoaderThreadRunning() {
    std::lock_guard<std::mutex> lock(g_jobLock);
    return g_loaderThread != nullptr;
}

std::size_t QueuedJobCount() {
    std::lock_guard<std::mutex> lock(g_jobLock);
    return g_loaderJobs.size();
}

void DropQueuedWork() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(g_jobLock);
        // Swapping keeps the locked part short. The jobs, and the pixel buffers that dump jobs
        // own, are then destroyed with no lock held.
        dropped.swap(g_loaderJobs);
    }
    while (!dropped.empty()) {
        dropped.pop_back();
    }
    std::lock_guard<std::mutex> lock(g_loadedLock);
    // The dropped jobs will never clear their own entries. Left in place, these would make later
    // requests for the same names look already queued.
    g_pendingLoads.clear();
    g_finishedLoads.clear();
}

void ForgetDumpedNames() {
    std::lock_guard<std::mutex> lock(g_dumpLock);
    g_dumpedNames.clear();
}

void Start() {
    // The serial has to be known before Rescan, which derives the folder to search from it and
    // finds nothing without it.
    g_gameSerial = OrvexGs::GSHostGameSerial();
    if (dumpsOn(GSConfig) || replacementsOn(GSConfig)) {
        LaunchLoaderThread();
    }
    Rescan();
}

void Stop() {
    // Joining first means that no job is still running while the state below is cleared.
    HaltLoaderThread();
    g_gameSerial.clear();
    ForgetReplacements();
    ForgetDumpedNames();
}

// Expects GSConfig to hold the new options already and compares them with the previous ones. The
// thread is brought into line before Rescan, which may queue preloads.
void OnConfigChange(const OrvexGs::GSConfigOptions& previous) {
    const bool dumps = dumpsOn(GSConfig);
    const bool replacements = replacementsOn(GSConfig);
    const bool dumpsWere = dumpsOn(previous);
    const bool replacementsWere = replacementsOn(previous);
    if (LoaderThreadRunning() && !dumps && !replacements) {
        HaltLoaderThread();
    }
    if (!LoaderThreadRunning() && (dumps || replacements)) {
        LaunchLoaderThread();
    }
    if ((dumpsWere && !dumps) || (replacementsWere && !replacements)) {
        DropQueuedWork();
    }
    if (replacements && !replacementsWere) {
        Rescan();
    } else if (!replacements && replacementsWere) {
        ForgetReplacements();
    }
    if (dumpsWere && !dumps) {
        ForgetDumpedNames();
    }
    // If replacements were switched on in the same change, Rescan has already queued the preloads.
    // Asking again does no harm, as names that are loaded or pending are skipped.
    if (replacements && preloadOn(GSConfig) && !preloadOn(previous)) {
        PreloadAllReplacements();
    }
}

void SetLoaderJobHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_jobLock);
    g_jobHook = std::move(hook);
}

// ---- Dumps ----

namespace {

// Memory from aligned_alloc has to be released with free; the default deleter of shared_ptr would
// use delete.
struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

} // namespace

// Reads the texels from local memory at once, on the calling thread, because their contents may
// change afterwards. Only the PNG encoding and the file write are left to the loader thread.
void DumpTexture(const HashCacheKey& key, OrvexGs::GIFRegTEX0 tex0, OrvexGs::GIFRegTEXA texa,
                 SourceRegion region, const OrvexGs::GSLocalMemory& mem, std::uint32_t level) {
    const TextureName name = NameFromKey(key, level);
    {
        std::lock_guard<std::mutex> lock(g_dumpLock);
        if (g_dumpedNames.count(name) != 0 || g_replacementIndex.count(name) != 0) {
            return;
        }
        // Recorded before anything is written, so a dump that fails or finds its file already
        // present is not tried again until ForgetDumpedNames.
        g_dumpedNames.insert(name);
    }
    const std::string path = MakeDumpPath(name, level);
    if (path.empty() || fsFileExists(path.c_str())) {
        return;
    }
    const std::string_view title = fsGetFileTitle(path);
    logDev("Dumping %ux%u texture '%.*s'.",
           name.regionWidth != 0 ? name.regionWidth : 1u << name.tw(),
           name.regionHeight != 0 ? name.regionHeight : 1u << name.th(),
           static_cast<int>(title.size()), title.data());

    // Starts from the full size in TEX0 and narrows each axis only where the region sets it, so a
    // region may limit just the width or just the height.
    int left = 0, top = 0;
    int right = 1 << tex0.TW, bottom = 1 << tex0.TH;
    if (region.hasX()) {
        left = region.minX();
        right = region.maxX();
    }
    if (region.hasY()) {
        top = region.minY();
        bottom = region.maxY();
    }
    if (right <= left || bottom <= top) {
        return;
    }
    const std::uint32_t w = static_cast<std::uint32_t>(right - left);
    const std::uint32_t h = static_cast<std::uint32_t>(bottom - top);
    const OrvexGs::GSPsmInfo& psm = OrvexGs::GSPsmTable[tex0.PSM];
    const int bw = static_cast<int>(psm.blockMaskX) + 1;
    const int bh = static_cast<int>(psm.blockMaskY) + 1;
    // Widens the rectangle to whole blocks for the read, rounding down on the left and top and up
    // on the right and bottom. With blocks 8 wide, 5 to 13 becomes 0 to 16 and the pitch 16 * 4 =
    // 64 bytes. The masks rely on block sides being powers of two.
    const int wideLeft = left & ~(bw - 1);
    const int wideTop = top & ~(bh - 1);
    const int wideRight = (right + bw - 1) & ~(bw - 1);
    const int wideBottom = (bottom + bh - 1) & ~(bh - 1);
    const std::uint32_t pitch = static_cast<std::uint32_t>(wideRight - wideLeft) * 4;
    const std::size_t bytes = std::size_t{pitch} * static_cast<std::size_t>(wideBottom - wideTop);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 32.
    // The pointer is shared because std::function needs a copyable callable, which a captured
    // unique_ptr would prevent.
    std::shared_ptr<std::uint8_t> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(32, (bytes + 31) & ~std::size_t{31})),
        AlignedFree{});
    if (!buffer) {
        return;
    }
    const OrvexGs::GSAddressTable table =
        psm.Bind(static_cast<std::uint32_t>(tex0.TBP0), static_cast<std::uint32_t>(tex0.TBW),
                 static_cast<std::uint32_t>(tex0.PSM));
    mem.ReadTexture(table, OrvexGs::GSVector4i{wideLeft, wideTop, wideRight, wideBottom},
                    buffer.get(), static_cast<int>(pitch), texa);
    // Byte position of the wanted corner inside the widened image. In the example above, with no
    // rows added at the top, it is (5 - 0) * 4 = 20; the writer then steps by the wide pitch and
    // so skips the extra columns.
    const std::size_t offset = static_cast<std::size_t>(top - wideTop) * pitch +
                               static_cast<std::size_t>(left - wideLeft) * 4;
    // Posted without priority, so loads that a draw waits for go first. The captured buffer keeps
    // the pixels alive until the job has run or is dropped.
    PostLoaderJob(
        [path, w, h, pitch, buffer, offset]() {
            if (!WriteRgbaPng(path, w, h, buffer.get() + offset, pitch)) {
                logFormat(3, 12, "Failed to dump texture to '{}'.", path);
            }
        },
        false);
}

} // namespace GSTextureReplacements
