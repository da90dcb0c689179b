/*
 * Turns shader source into SPIR-V and Vulkan shader modules, and keeps the results on disk between
 * runs. A lookup hashes the source, finds its place in the blob through an in-memory map filled
 * from the index, and checks the words read back; on a miss or damage it compiles through shaderc,
 * appends to the blob and then to the index. The driver's pipeline cache lives beside them in a
 * third file, read at start and written back on flush or destruction. Index and pipeline file both
 * carry a header naming GPU and driver, and a mismatch makes the code start that file anew. When
 * files cannot be opened, lookups still work by compiling.
 */
#include "VKShaderCache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "GSDeviceVK.h"
#include "VKBuilders.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/common/Assertions.h"
#include "orvex/common/Error.h"
#include "orvex/common/FileSystem.h"
#include "orvex/common/Md5Digest.h"
#include "orvex/common/SharedLibrary.h"
#include "platform/host_files.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

VKShaderCache* vulkanShaderCache = nullptr;
// Index and blob are opened through this pointer in ReadIndex and RecreateIndex. The pipeline
// cache file and the bad-shader reports do not go through it.
VKShaderCache::OpenFileFunction VKShaderCache::s_openFile = &fsOpenFile;

namespace {

constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/VKShaderCache";

// shaderc's C interface, by the layout of libshaderc-dev's header.
using shaderc_compiler_t = void*;
using shaderc_compile_options_t = void*;
using shaderc_compilation_result_t = void*;

// Holds shaderc's entry points, resolved by name at run time so the program starts without the
// library. The pointers may be called only after Ensure has returned true, and Unload sets them
// back to null.
struct ShadercRuntime {
    // Declared before library and so destroyed after it. Unload leaves it open, and the IsOpen
    // test in Ensure then keeps a later call from loading it twice.
    SharedLibrary dependencies;
    SharedLibrary library;
    shaderc_compiler_t (*compiler_initialize)() = nullptr;
    void (*compiler_release)(shaderc_compiler_t) = nullptr;
    shaderc_compile_options_t (*compile_options_initialize)() = nullptr;
    void (*compile_options_release)(shaderc_compile_options_t) = nullptr;
    void (*compile_options_set_source_language)(shaderc_compile_options_t, int) = nullptr;
    void (*compile_options_set_generate_debug_info)(shaderc_compile_options_t) = nullptr;
    void (*compile_options_set_optimization_level)(shaderc_compile_options_t, int) = nullptr;
    void (*compile_options_set_target_env)(shaderc_compile_options_t, int, std::uint32_t) = nullptr;
    shaderc_compilation_result_t (*compile_into_spv)(shaderc_compiler_t, const char*, std::size_t,
                                                     int, const char*, const char*,
                                                     shaderc_compile_options_t) = nullptr;
    void (*result_release)(shaderc_compilation_result_t) = nullptr;
    std::size_t (*result_get_length)(shaderc_compilation_result_t) = nullptr;
    std::size_t (*result_get_num_warnings)(shaderc_compilation_result_t) = nullptr;
    const char* (*result_get_bytes)(shaderc_compilation_result_t) = nullptr;
    const char* (*result_get_error_message)(shaderc_compilation_result_t) = nullptr;
    int (*result_get_compilation_status)(shaderc_compilation_result_t) = nullptr;
    // Also serves as the ready flag: Ensure sets it last, once each symbol has been found, so
    // non-null means the whole table is usable.
    shaderc_compiler_t compiler = nullptr;

    bool Ensure();
    void Unload();
};

ShadercRuntime& shaderc() {
    static ShadercRuntime runtime;
    return runtime;
}

// Runs before the destructor of the static runtime, because Ensure registers it after that object
// was constructed and exit handlers run in reverse order. The object is therefore still alive
// here.
void unloadAtExit() {
    shaderc().Unload();
}

// Loads shaderc on first need and returns at once afterwards. A failure is not remembered: the
// next compile tries the whole load again, and logs again if it fails.
bool ShadercRuntime::Ensure() {
    if (compiler)
        return true;
    // shaderc's own dependencies come from beside the program when they are
    // staged there, and must be global for shaderc to bind to them.
    Error error;
    const std::string deps = pathCombine(fsGetDirectory(fsModulePath()),
                                         SharedLibrary::VersionedFileName("shaderc_deps", -1, -1));
    // The result of this load is not checked. If it fails, the load of shaderc itself below
    // decides whether compiling is possible.
    if (!dependencies.IsOpen() && fsFileExists(deps.c_str()))
        dependencies.Load(deps.c_str(), nullptr, RTLD_NOW | RTLD_GLOBAL);
    // The name with version 1 is tried first, and the second name only if that fails. The logged
    // message comes from the error object both attempts share.
    if (!library.Load(SharedLibrary::VersionedFileName("shaderc", 1, -1).c_str(), &error) &&
        !library.Load(SharedLibrary::VersionedFileName("shaderc_shared", -1, -1).c_str(), &error)) {
        logWriteFmt(1, 12, "Failed to load shaderc: {}", error.message);
        return false;
    }
    struct Entry {
        const char* name;
        void** slot;
    } const entries[] = {
        {"shaderc_compiler_initialize", reinterpret_cast<void**>(&compiler_initialize)},
        {"shaderc_compiler_release", reinterpret_cast<void**>(&compiler_release)},
        {"shaderc_compile_options_initialize",
         reinterpret_cast<void**>(&compile_options_initialize)},
        {"shaderc_compile_options_release", reinterpret_cast<void**>(&compile_options_release)},
        {"shaderc_compile_options_set_source_language",
         reinterpret_cast<void**>(&compile_options_set_source_language)},
        {"shaderc_compile_options_set_generate_debug_info",
         reinterpret_cast<void**>(&compile_options_set_generate_debug_info)},
        {"shaderc_compile_options_set_optimization_level",
         reinterpret_cast<void**>(&compile_options_set_optimization_level)},
        {"shaderc_compile_options_set_target_env",
         reinterpret_cast<void**>(&compile_options_set_target_env)},
        {"shaderc_compile_into_spv", reinterpret_cast<void**>(&compile_into_spv)},
        {"shaderc_result_release", reinterpret_cast<void**>(&result_release)},
        {"shaderc_result_get_length", reinterpret_cast<void**>(&result_get_length)},
        {"shaderc_result_get_num_warnings", reinterpret_cast<void**>(&result_get_num_warnings)},
        {"shaderc_result_get_bytes", reinterpret_cast<void**>(&result_get_bytes)},
        {"shaderc_result_get_error_message", reinterpret_cast<void**>(&result_get_error_message)},
        {"shaderc_result_get_compilation_status",
         reinterpret_cast<void**>(&result_get_compilation_status)},
    };
    // One missing symbol gives up the whole library, so callers need not test single pointers.
    // Unload is fine at this stage: compiler is still null, so it skips the release call and just
    // clears the slots filled so far.
    for (const Entry& e : entries) {
        *e.slot = library.FindSymbol(e.name);
        if (!*e.slot) {
            logWriteFmt(1, 12, "Failed to find function {}", e.name);
            Unload();
            return false;
        }
    }
    compiler = compiler_initialize();
    if (!compiler) {
        logWrite(1, 12, "shaderc_compiler_initialize() failed");
        Unload();
        return false;
    }
    // Outlives an Unload, so loading the library a second time does not register the exit handler
    // twice.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(unloadAtExit);
    }
    return true;
}

// The compiler must be released while the library is still mapped, so the release call comes first
// and Close last. Clearing compiler makes a second call harmless and lets Ensure load again.
void ShadercRuntime::Unload() {
    if (compiler && compiler_release)
        compiler_release(compiler);
    compiler = nullptr;
    compiler_initialize = nullptr;
    compiler_release = nullptr;
    compile_options_initialize = nullptr;
    compile_options_release = nullptr;
    compile_options_set_source_language = nullptr;
    compile_options_set_generate_debug_info = nullptr;
    compile_options_set_optimization_level = nullptr;
    compile_options_set_target_env = nullptr;
    compile_into_spv = nullptr;
    result_release = nullptr;
    result_get_length = nullptr;
    result_get_num_warnings = nullptr;
    result_get_bytes = nullptr;
    result_get_error_message = nullptr;
    result_get_compilation_status = nullptr;
    library.Close();
}

std::uint32_t spirvBadShaderCounter = 0;

void digestOf(const void* data, std::size_t size, std::uint8_t out[16]) {
    Md5Digest md5;
    md5.Update(data, static_cast<std::uint32_t>(size));
    md5.Final(out);
}

// The type is part of the key because the same text compiled for another stage gives other SPIR-V.
// The debug setting is not part of it; debugSuffix keeps the two kinds apart by file name instead.
VKShaderCacheKey keyOf(std::uint32_t type, std::string_view source) {
    VKShaderCacheKey key;
    digestOf(source.data(), source.size(), key.sourceDigest);
    key.sourceLength = static_cast<std::uint32_t>(source.size());
    key.type = type;
    return key;
}

// Debug compiles use other options and so give other SPIR-V for the same key. Separate file names
// keep a normal run from picking up debug output, and the other way round.
const char* debugSuffix() {
    return GSConfig.debugDevice ? "_debug" : "";
}

} // namespace

// Folds the 16 digest bytes as two 64-bit halves. Multiplying one half first keeps equal halves
// from cancelling to zero under XOR. The memcpy calls avoid reading the byte array through a
// misaligned pointer. The value depends on byte order, which is harmless as it is used in memory
// and not written to the files.
std::size_t VKShaderCacheKeyHash::operator()(const VKShaderCacheKey& key) const {
    std::uint64_t a, b;
    std::memcpy(&a, key.sourceDigest, 8);
    std::memcpy(&b, key.sourceDigest + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull) ^ key.sourceLength ^
                                    (static_cast<std::uint64_t>(key.type) << 40));
}

// Numbers start at 1 in each process, so a new run overwrites the reports of an earlier one. The
// number is used up even when the file cannot be opened, in which case the report is silently
// skipped.
void WriteBadShaderReport(std::string_view source, std::string_view message) {
    const std::uint32_t n = ++spirvBadShaderCounter;
    const std::string path =
        pathCombine(vulkanDeviceFolders().data, fmt::format("orvex_bad_shader_{}.txt", n));
    std::FILE* f = fsOpenFile(path.c_str(), "wb");
    if (!f)
        return;
    std::fwrite(source.data(), 1, source.size(), f);
    static const char kErrors[] = "\n\n**** ERRORS ****\n";
    // The size less one leaves out the terminating zero byte, so the report stays plain text.
    std::fwrite(kErrors, 1, sizeof(kErrors) - 1, f);
    std::fwrite(message.data(), 1, message.size(), f);
    std::fclose(f);
}

VKShaderCache::VKShaderCache(const VKPipelineCacheHeader& deviceHeader, VkDevice device)
    : m_deviceHeader(deviceHeader), m_device(device) {}

// The flush has to come before the destroy call, since it asks the driver for the data behind the
// handle. The device must therefore still exist when the cache is deleted.
VKShaderCache::~VKShaderCache() {
    CloseFiles();
    FlushPipelineCache();
    if (m_pipelineCache)
        vkDestroyPipelineCache(m_device, m_pipelineCache, nullptr);
}

void VKShaderCache::CloseFiles() {
    if (m_indexFile)
        std::fclose(m_indexFile);
    if (m_blobFile)
        std::fclose(m_blobFile);
    m_indexFile = m_blobFile = nullptr;
}

void VKShaderCache::Setup() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    const VkPhysicalDeviceProperties& props = dev->DeviceProperties();
    VKPipelineCacheHeader header;
    header.vendorID = props.vendorID;
    header.deviceID = props.deviceID;
    std::memcpy(header.uuid, props.pipelineCacheUUID, VK_UUID_SIZE);
    // The old cache goes first because its destructor may write the pipeline cache file that
    // OpenFiles reads a few steps later. Deleting it afterwards could overwrite what the new cache
    // has loaded.
    delete vulkanShaderCache;
    vulkanShaderCache = new VKShaderCache(header, dev->Device());
    vulkanShaderCache->OpenFiles();
}

void VKShaderCache::Teardown() {
    VKShaderCache* cache = vulkanShaderCache;
    // The global is cleared before the delete, so code that reads it during destruction sees null
    // and not a half-destroyed object.
    vulkanShaderCache = nullptr;
    delete cache;
}

void VKShaderCache::OpenFiles() {
    // With the cache turned off, the pipeline cache path stays empty and both file handles stay
    // null. Pipelines are then cached in memory only, FlushPipelineCache returns early, and each
    // shader lookup compiles.
    if (GSConfig.noShaderCache) {
        CreateNewPipelineCache();
        return;
    }
    const std::string& folder = vulkanDeviceFolders().cache;
    // In the host's form: the paths go into log lines the player reads.
    m_pipelineCachePath =
        fsWidePath(pathCombine(folder, fmt::format("vulkan_pipelines{}.bin", debugSuffix())));
    const std::string base =
        fsWidePath(pathCombine(folder, fmt::format("vulkan_shaders{}", debugSuffix())));
    const std::string index = base + ".idx";
    const std::string blob = base + ".bin";
    // RecreateIndex's result is not needed: if it fails, the handles stay null and shaders are
    // compiled without being stored.
    if (!ReadIndex(index, blob))
        RecreateIndex(index, blob);
    ReadExistingPipelineCache();
}

// Serves both files. The index passes the header's own size as length, while the pipeline cache
// passes its full file size. The first failing check is logged and ends the test.
bool VKShaderCache::HeaderMatchesDevice(const VKPipelineCacheHeader& h, std::size_t length) const {
    // Version one's header is exactly 32 bytes; any other length would have
    // the driver read a header that is not there.
    if (length < sizeof(VKPipelineCacheHeader) || h.headerLength != sizeof(VKPipelineCacheHeader) ||
        h.headerLength > length) {
        logError("Pipeline cache failed validation: Invalid header length");
        return false;
    }
    if (h.headerVersion != 1) {
        logError("Pipeline cache failed validation: Invalid header version");
        return false;
    }
    if (h.vendorID != m_deviceHeader.vendorID) {
        logError("Pipeline cache failed validation: Incorrect vendor ID (file: 0x%X, device: 0x%X)",
                 h.vendorID, m_deviceHeader.vendorID);
        return false;
    }
    if (h.deviceID != m_deviceHeader.deviceID) {
        logError("Pipeline cache failed validation: Incorrect device ID (file: 0x%X, device: 0x%X)",
                 h.deviceID, m_deviceHeader.deviceID);
        return false;
    }
    // Drivers change this UUID when their cached data is no longer compatible, so a driver update
    // on the same GPU is caught here even though both IDs match.
    if (std::memcmp(h.uuid, m_deviceHeader.uuid, VK_UUID_SIZE) != 0) {
        logError("Pipeline cache failed validation: Incorrect UUID");
        return false;
    }
    return true;
}

// Fills m_entries and takes over both files on success. False tells OpenFiles to build the files
// anew; true means only that they must be left alone, since the EACCES case returns it with no
// file open.
bool VKShaderCache::ReadIndex(const std::string& indexPath, const std::string& blobPath) {
    // Cleared so that an EACCES left by some earlier call is not taken for the result of this
    // open.
    errno = 0;
    std::FILE* index = s_openFile(indexPath.c_str(), "r+b", nullptr);
    if (!index) {
        // Returning true keeps OpenFiles from calling RecreateIndex, which would delete files
        // another instance may be using. This instance goes on with null handles and an empty map,
        // compiling what it needs.
        if (errno == EACCES) {
            logInfo("Failed to open shader cache index with EACCES, are you running two "
                    "instances?");
            return true;
        }
        return false;
    }
    // Closes the index only. Paths that fail after the blob is open must close the blob themselves
    // first.
    auto fail = [&]() {
        std::fclose(index);
        return false;
    };
    std::uint32_t version = 0;
    // The version is the first 4 bytes, ahead of the device header. Raising kCacheVersion
    // therefore makes existing index files fail here and be rebuilt along with their blob.
    if (std::fread(&version, sizeof(version), 1, index) != 1 || version != kCacheVersion) {
        logError("Bad file/data version in '%s'", indexPath.c_str());
        return fail();
    }
    VKPipelineCacheHeader header;
    if (std::fread(&header, sizeof(header), 1, index) != 1 ||
        !HeaderMatchesDevice(header, sizeof(header))) {
        logError("Mismatched pipeline cache header in '%s' (GPU/driver changed?)",
                 indexPath.c_str());
        return fail();
    }
    // In C's append mode a missing blob is created empty instead of failing. Its length is then 0,
    // so index entries that need any bytes are dropped below. Reads may seek freely, while writes
    // go to the end.
    std::FILE* blob = s_openFile(blobPath.c_str(), "a+b", nullptr);
    if (!blob) {
        logError("Blob file '%s' is missing", blobPath.c_str());
        return fail();
    }
    fsSeek64(blob, 0, SEEK_END);
    // A negative size, as an error value would be, counts as an empty blob.
    const std::int64_t blobLength = std::max<std::int64_t>(fsGetFileSize64(blob), 0);

    std::uint64_t wholeEntries = 0;
    // Entries whose SPIR-V lies past the blob's end (a blob that lost its
    // tail, as a crash before it reached the disk leaves it) are dropped;
    // the others are kept, and the index is rewritten with them alone.
    std::vector<VKShaderIndexEntry> kept;
    std::size_t dropped = 0;
    VKShaderIndexEntry entry;
    // Reads whole 48-byte entries. A partial one at the end makes fread return 0 and is not
    // counted, which is how the torn tail is found later.
    while (std::fread(&entry, sizeof(entry), 1, index) == 1) {
        ++wholeEntries;
        // 64 bits: offset plus four times the word count cannot wrap here.
        const std::uint64_t end =
            static_cast<std::uint64_t>(entry.blobOffset) + 4ull * entry.blobWords;
        // An entry at offset 4000 with 250 words ends at 5000. A blob of exactly 5000 bytes keeps
        // it, one of 4999 bytes drops it. The content is not checked here; LookUpSpirv does that
        // by digest on first use.
        if (end > static_cast<std::uint64_t>(blobLength)) {
            ++dropped;
            continue;
        }
        kept.push_back(entry);
        VKShaderCacheKey key;
        std::memcpy(key.sourceDigest, entry.sourceDigest, 16);
        key.sourceLength = entry.sourceLength;
        key.type = entry.type;
        Stored stored{entry.blobOffset, entry.blobWords, {}};
        std::memcpy(stored.digest, entry.blobDigest, 16);
        // A later entry is a shader stored again after its first copy was
        // found damaged: it replaces the earlier one.
        m_entries[key] = stored;
    }
    // The loop also stops on a read error. Only a true end of file may lead to the repair below,
    // as cutting the file after a read error would throw away good entries.
    if (std::feof(index)) {
        // A torn last entry (a run that ended mid-write) is cut off, so that
        // new entries start on an entry boundary.
        const std::int64_t entriesAt = 4 + static_cast<std::int64_t>(sizeof(VKPipelineCacheHeader));
        // Entries begin at 4 + 32 = 36 bytes. With three whole entries the file should be 36 + 3 *
        // 48 = 180 bytes long, so a file of 200 bytes has a torn tail of 20 that gets cut.
        std::int64_t whole =
            entriesAt + static_cast<std::int64_t>(wholeEntries * sizeof(VKShaderIndexEntry));
        bool rewritten = true;
        if (dropped != 0) {
            logWarning("Dropped %zu entries past the end of blob '%s'", dropped, blobPath.c_str());
            // If one of those three entries was dropped, two are written back from offset 36 and
            // the file is cut to 36 + 2 * 48 = 132 bytes. Without the cut, the old third entry
            // would be read again next time.
            whole = entriesAt + static_cast<std::int64_t>(kept.size() * sizeof(VKShaderIndexEntry));
            rewritten = fsSeek64(index, entriesAt, SEEK_SET) == 0 &&
                        (kept.empty() || std::fwrite(kept.data(), sizeof(VKShaderIndexEntry),
                                                     kept.size(), index) == kept.size());
        }
        // The rewritten entries may still sit in the stream's buffer, so they are pushed out
        // before the file's length is compared and cut.
        std::fflush(index);
        if (!rewritten ||
            (fsGetFileSize64(index) != whole && !veskar2::hostTruncate64(index, whole))) {
            logError("Failed to read entry from '%s', corrupt file?", indexPath.c_str());
            m_entries.clear();
            std::fclose(blob);
            return fail();
        }
        // CompileAndStore writes index entries without seeking, so the position has to be left at
        // the end here. C also demands a seek or flush when a stream turns from reading to
        // writing.
        fsSeek64(index, 0, SEEK_END);
        logInfo("Read %zu entries from '%s'", m_entries.size(), indexPath.c_str());
        m_indexFile = index;
        m_blobFile = blob;
        return true;
    }
    logError("Failed to read entry from '%s', corrupt file?", indexPath.c_str());
    m_entries.clear();
    std::fclose(blob);
    return fail();
}

// Makes an index holding just version and device header, plus an empty blob. Both handles are set
// together at the very end, so a failure leaves both null.
bool VKShaderCache::RecreateIndex(const std::string& indexPath, const std::string& blobPath) {
    // Nothing is deleted before the index that replaces it is in place: a
    // folder where the index belongs (or any index that cannot be written)
    // leaves the blob as it is.
    if (fsDirectoryExists(indexPath.c_str())) {
        logError("Failed to open index file '%s' for writing", indexPath.c_str());
        return false;
    }
    if (fsFileExists(indexPath.c_str())) {
        logWarning("Removing existing index file '%s'", indexPath.c_str());
        fsDeleteFile(indexPath.c_str());
    }
    std::FILE* index = s_openFile(indexPath.c_str(), "wb", nullptr);
    if (!index) {
        logError("Failed to open index file '%s' for writing", indexPath.c_str());
        return false;
    }
    const std::uint32_t version = kCacheVersion;
    // The flush is part of the test because a full disk may show up only when the buffer is
    // written out.
    bool ok = std::fwrite(&version, sizeof(version), 1, index) == 1 &&
              std::fwrite(&m_deviceHeader, sizeof(m_deviceHeader), 1, index) == 1 &&
              std::fflush(index) == 0;
    std::FILE* blob = nullptr;
    if (!ok) {
        logError("Failed to write header to index file '%s'", indexPath.c_str());
    } else {
        // The old blob has to go with the old index: nothing refers to its contents any more.
        if (fsFileExists(blobPath.c_str())) {
            logWarning("Removing existing blob file '%s'", blobPath.c_str());
            fsDeleteFile(blobPath.c_str());
        }
        // Opened for reading as well, since LookUpSpirv reads stored shaders back through this
        // same handle.
        blob = s_openFile(blobPath.c_str(), "w+b", nullptr);
        if (!blob) {
            logError("Failed to open blob file '%s' for writing", blobPath.c_str());
            ok = false;
        }
    }
    if (!ok) {
        std::fclose(index);
        // An index without its blob is removed again, so the next run starts from nothing.
        fsDeleteFile(indexPath.c_str());
        return false;
    }
    m_indexFile = index;
    m_blobFile = blob;
    return true;
}

// A missing, short, mismatched or driver-refused file leads to CreateNewPipelineCache, which also
// deletes the bad file. These checks come before the device test, so they apply without a device
// too.
bool VKShaderCache::ReadExistingPipelineCache() {
    std::optional<std::vector<std::uint8_t>> data = fsReadFileBytes(m_pipelineCachePath.c_str());
    if (!data)
        return CreateNewPipelineCache();
    if (data->size() < sizeof(VKPipelineCacheHeader)) {
        logError("Pipeline cache at '%s' is too small", m_pipelineCachePath.c_str());
        return CreateNewPipelineCache();
    }
    VKPipelineCacheHeader header;
    std::memcpy(&header, data->data(), sizeof(header));
    if (!HeaderMatchesDevice(header, data->size()))
        return CreateNewPipelineCache();
    if (!m_device)
        return false;
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data->size();
    ci.pInitialData = data->data();
    VkResult res = vkCreatePipelineCache(m_device, &ci, nullptr, &m_pipelineCache);
    if (res != VK_SUCCESS) {
        ReportResult("ReadExistingPipelineCache", res, "vkCreatePipelineCache() failed: ");
        return CreateNewPipelineCache();
    }
    // What the driver now holds came from the file, so there is nothing to write back until
    // PipelineCacheHandle is called with markChanged.
    m_changed = false;
    return true;
}

bool VKShaderCache::CreateNewPipelineCache() {
    // The path is empty when the shader cache is turned off, and no file is touched then.
    if (!m_pipelineCachePath.empty() && fsFileExists(m_pipelineCachePath.c_str())) {
        logWarning("Removing existing pipeline cache '%s'", m_pipelineCachePath.c_str());
        fsDeleteFile(m_pipelineCachePath.c_str());
    }
    if (!m_device)
        return false;
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkResult res = vkCreatePipelineCache(m_device, &ci, nullptr, &m_pipelineCache);
    if (res != VK_SUCCESS) {
        ReportResult("CreateNewPipelineCache", res, "vkCreatePipelineCache() failed: ");
        return false;
    }
    // No file matches the new cache yet, so the next flush is due even if no pipeline is added.
    m_changed = true;
    return true;
}

// Callers pass true when they are about to create pipelines with the handle, as Vulkan gives no
// notice that the cache has grown. Without the mark, FlushPipelineCache would skip the write.
VkPipelineCache VKShaderCache::PipelineCacheHandle(bool markChanged) {
    if (m_pipelineCache && markChanged)
        m_changed = true;
    return m_pipelineCache;
}

// False covers both nothing to do and failure. After a failure m_changed stays set, so a later
// flush tries again.
bool VKShaderCache::FlushPipelineCache() {
    if (!m_pipelineCache || !m_changed || m_pipelineCachePath.empty())
        return false;
    std::size_t size = 0;
    // With a null data pointer the call only reports the size needed; the second call fills the
    // buffer. If the cache grew in between, the driver answers VK_INCOMPLETE, which counts as a
    // failure here and keeps partial data off the disk.
    VkResult res = vkGetPipelineCacheData(m_device, m_pipelineCache, &size, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("FlushPipelineCache", res, "vkGetPipelineCacheData() failed: ");
        return false;
    }
    std::vector<std::uint8_t> data(size);
    res = vkGetPipelineCacheData(m_device, m_pipelineCache, &size, data.data());
    if (res != VK_SUCCESS) {
        ReportResult("FlushPipelineCache", res, "vkGetPipelineCacheData() (2) failed: ");
        return false;
    }
    // The second call may write fewer bytes than first reported, and the unused tail must not
    // reach the file or the comparison.
    data.resize(size);
    // Unchanged means the same bytes: a cache of equal size can still differ.
    if (std::optional<std::vector<std::uint8_t>> old = fsReadFileBytes(m_pipelineCachePath.c_str());
        old && *old == data) {
        logInfo("Skipping updating pipeline cache '%s' due to no changes.",
                m_pipelineCachePath.c_str());
        m_changed = false;
        return true;
    }
    logInfo("Writing %zu bytes to '%s'", data.size(), m_pipelineCachePath.c_str());
    if (!fsWriteBinaryFile(m_pipelineCachePath.c_str(), data.data(), data.size())) {
        logError("Failed to write pipeline cache to '%s'", m_pipelineCachePath.c_str());
        return false;
    }
    m_changed = false;
    return true;
}

// Each call creates a new module, even for a source seen before; only the SPIR-V is cached. No
// handle is kept here, so destroying the module is up to the caller.
VkShaderModule VKShaderCache::GetShaderModule(std::uint32_t type, std::string_view source) {
    std::optional<std::vector<std::uint32_t>> spirv = LookUpSpirv(type, source);
    if (!spirv)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the vector counts 32-bit words.
    ci.codeSize = spirv->size() * 4;
    ci.pCode = spirv->data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult res = vkCreateShaderModule(m_device, &ci, nullptr, &module);
    if (res != VK_SUCCESS) {
        ReportResult("GetShaderModule", res, "vkCreateShaderModule() failed: ");
        return VK_NULL_HANDLE;
    }
    return module;
}

std::optional<std::vector<std::uint32_t>> VKShaderCache::LookUpSpirv(std::uint32_t type,
                                                                     std::string_view source) {
    const VKShaderCacheKey key = keyOf(type, source);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return CompileAndStore(key, source);
    const Stored& stored = it->second;
    std::vector<std::uint32_t> words(stored.words);
    // If the read itself fails, the entry is kept and the fresh compile is not stored, as the file
    // may not be writable either. A null handle takes this path before any seek.
    if (!m_blobFile || fsSeek64(m_blobFile, stored.offset, SEEK_SET) != 0 ||
        std::fread(words.data(), 4, words.size(), m_blobFile) != words.size()) {
        logError("Read blob from file failed, recompiling");
        return CompileShaderToSPV(type, source, GSConfig.debugDevice);
    }
    std::uint8_t digest[16];
    digestOf(words.data(), words.size() * 4, digest);
    // The emptiness test has to come first, since words[0] does not exist for an entry of zero
    // words.
    if (words.empty() || words[0] != kSpirvMagic || std::memcmp(digest, stored.digest, 16) != 0) {
        // Damaged SPIR-V must not reach the driver: compile it again and
        // store the good copy, whose entry replaces this one.
        logError("Shader blob in the cache is damaged, recompiling");
        // Erased before compiling, so a failed compile or store does not leave the damaged copy in
        // the map. The reference stored is invalid from here on; key is a separate local copy.
        m_entries.erase(it);
        return CompileAndStore(key, source);
    }
    return words;
}

// Returns the compiled words even when storing fails, so disk trouble costs a recompile later but
// not the shader now. Without a blob handle nothing is stored.
std::optional<std::vector<std::uint32_t>>
VKShaderCache::CompileAndStore(const VKShaderCacheKey& key, std::string_view source) {
    std::optional<std::vector<std::uint32_t>> spirv =
        CompileShaderToSPV(key.type, source, GSConfig.debugDevice);
    // The seek moves past whatever a lookup read last, and C requires it between reading and
    // writing on one stream.
    if (!spirv || !m_blobFile || fsSeek64(m_blobFile, 0, SEEK_END) != 0)
        return spirv;
    const std::int64_t position = std::max<std::int64_t>(std::ftell(m_blobFile), 0);
    VKShaderIndexEntry entry;
    std::memcpy(entry.sourceDigest, key.sourceDigest, 16);
    entry.sourceLength = key.sourceLength;
    entry.type = key.type;
    // The offset is the blob's length before the write. With 1200 bytes present, a shader of 300
    // words gets offset 1200 and the next one starts at 2400.
    entry.blobOffset = static_cast<std::uint32_t>(position);
    entry.blobWords = static_cast<std::uint32_t>(spirv->size());
    digestOf(spirv->data(), spirv->size() * 4, entry.blobDigest);
    // The order matters: SPIR-V is written and flushed before the entry that points at it. If the
    // run ends between the two, the blob merely holds bytes no entry refers to.
    const bool ok = std::fwrite(spirv->data(), 4, spirv->size(), m_blobFile) == spirv->size() &&
                    std::fflush(m_blobFile) == 0 && m_indexFile &&
                    std::fwrite(&entry, sizeof(entry), 1, m_indexFile) == 1 &&
                    std::fflush(m_indexFile) == 0;
    if (!ok) {
        logError("Failed to write shader blob to file");
        return spirv;
    }
    Stored stored{entry.blobOffset, entry.blobWords, {}};
    std::memcpy(stored.digest, entry.blobDigest, 16);
    // Recorded only after both writes succeeded, so the map does not point at bytes that failed to
    // be written.
    m_entries[key] = stored;
    return spirv;
}

// Uses no cache state, so LookUpSpirv can call it with or without open files. Returns nothing if
// shaderc cannot be loaded or the source does not compile.
std::optional<std::vector<std::uint32_t>>
VKShaderCache::CompileShaderToSPV(std::uint32_t type, std::string_view source, bool debug) {
    ShadercRuntime& sc = shaderc();
    if (!sc.Ensure())
        return std::nullopt;
    shaderc_compile_options_t options = sc.compile_options_initialize();
    if (!options) {
        assertionFailed(kSourceUnit, __LINE__, "VKShaderCache::CompileShaderToSPV",
                        "shaderc_compile_options_initialize() failed");
        return std::nullopt;
    }
    sc.compile_options_set_source_language(options, 0);
    sc.compile_options_set_target_env(options, 0, 0);
    if (debug)
        sc.compile_options_set_generate_debug_info(options);
    sc.compile_options_set_optimization_level(options, debug ? 0 : 2);
    // Counts attempts, including those that fail to compile, but not calls that stopped earlier
    // because shaderc was unavailable.
    ++s_compileCount;
    shaderc_compilation_result_t result =
        sc.compile_into_spv(sc.compiler, source.data(), source.size(), static_cast<int>(type),
                            "source", "main", options);
    std::optional<std::vector<std::uint32_t>> out;
    // A null result is given status 4, which selects "null_result_object" in the table below and
    // sends it down the failure path.
    const int status = result ? sc.result_get_compilation_status(result) : 4;
    if (status == 0) {
        if (sc.result_get_num_warnings(result) > 0 && logMaxLevel() >= 2)
            logWriteFmt(2, 16, "Shader compiled with warnings:\n{}",
                        sc.result_get_error_message(result));
        const std::size_t length = sc.result_get_length(result);
        std::vector<std::uint32_t> words(length / 4);
        // The bytes belong to the result object and vanish with its release below, hence the copy.
        std::memcpy(words.data(), sc.result_get_bytes(result), words.size() * 4);
        out = std::move(words);
    } else {
        static const char* const names[] = {
            "success",          "invalid_stage",        "compilation_error",
            "internal_error",   "null_result_object",   "invalid_assembly",
            "validation_error", "transformation_error", "configuration_error"};
        // The table has names for 0 to 8. A status of 9, say, is reported as "unknown_error" and
        // does not index past its end.
        const char* name = status >= 1 && status <= 8 ? names[status] : "unknown_error";
        // Copied into a string because the message text is owned by the result. The getter may
        // give null, which becomes an empty message.
        const std::string message =
            result
                ? (sc.result_get_error_message(result) ? sc.result_get_error_message(result) : "")
                : "null result object";
        logWriteFmt(1, 12, "Failed to compile shader to SPIR-V: {}\n{}", name, message);
        WriteBadShaderReport(source, message);
    }
    if (result)
        sc.result_release(result);
    sc.compile_options_release(options);
    return out;
}

} // namespace OrvexGs
