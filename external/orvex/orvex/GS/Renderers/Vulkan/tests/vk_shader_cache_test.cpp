// The shader and pipeline cache on lavapipe: compiles, reuse across
// restarts and processes, and every damaged file refused and rebuilt.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/common/FileSystem.h"
#include "vk_test_support.h"

// Runs the real shader cache against temporary folders and judges it by three things: how many
// shaders a run compiled, what the log says and which bytes are on disk. Most tests follow one
// path: a run fills a folder, the test alters a file in it, and a further run on the same folder
// must return the same SPIR-V with a known number of compiles. The compile counter, the file-open
// hook, the device folders and GSConfig are shared by the whole process, so tests measure
// differences or put values back. Byte offsets into the index are written out by hand and must
// follow the cache's file layout.
extern char** environ;

using namespace OrvexGs;

namespace {

const char* const kFragmentSource = R"(#version 460 core
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D tex;
void main() { colour = texture(tex, uv) * vec4(0.5, 1.0, 1.0, 1.0); }
)";

// Takes its identity from the running device, because the cache refuses files whose header names
// another one; the foreign header case below relies on that.
VKPipelineCacheHeader deviceHeader() {
    const VkPhysicalDeviceProperties& p = vxvk::Device()->DeviceProperties();
    VKPipelineCacheHeader h;
    h.vendorID = p.vendorID;
    h.deviceID = p.deviceID;
    std::memcpy(h.uuid, p.pipelineCacheUUID, VK_UUID_SIZE);
    return h;
}

// A missing or unreadable file comes back as an empty vector, so callers that compare contents
// first check that the bytes they expect are not empty.
std::vector<std::uint8_t> readFile(const std::string& path) {
    return fsReadFileBytes(path.c_str()).value_or(std::vector<std::uint8_t>{});
}

// A failed ASSERT here returns only from this helper: the test is marked failed but carries on
// with the old file.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(fsWriteBinaryFile(path.c_str(), bytes.data(), bytes.size()));
}

// One run of the program's cache on a folder: open, look the two sources up,
// close (which writes the pipeline cache).
struct CacheRun {
    std::uint32_t compiles = 0;
    // Taken before the first lookup, so it counts what the files supplied and not what this run
    // added.
    std::size_t entriesAtOpen = 0;
    std::vector<std::uint32_t> spin, fragment;
};

// The compute source is looked up before the fragment one, so in a fresh folder the spin shader is
// index entry 0 and the fragment shader entry 1. The damage cases depend on that order.
CacheRun runOnce(const std::string& folder) {
    vulkanDeviceFolders().cache = folder;
    vulkanDeviceFolders().data = folder;
    // The counter is static and keeps growing across runs, so only the difference belongs to this
    // run.
    const std::uint32_t before = VKShaderCache::s_compileCount;
    CacheRun run;
    // Being a local, the cache is destroyed on return, so its files are closed before the caller
    // reads or damages them.
    VKShaderCache cache(deviceHeader(), vxvk::Device()->Device());
    cache.OpenFiles();
    run.entriesAtOpen = cache.EntryCount();
    run.spin = cache.LookUpSpirv(VKShaderCache::Compute, kSpinShaderSource)
                   .value_or(std::vector<std::uint32_t>{});
    run.fragment = cache.LookUpSpirv(VKShaderCache::Fragment, kFragmentSource)
                       .value_or(std::vector<std::uint32_t>{});
    cache.PipelineCacheHandle(true);
    run.compiles = VKShaderCache::s_compileCount - before;
    return run;
}

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

class OrvexVkDeviceShaderCache : public vxvk::VkDeviceTest {
protected:
    void SetUp() override {
        vxvk::VkDeviceTest::SetUp();
        // A new folder for each test keeps one test's entries from lowering another's compile
        // count.
        m_folder = vxvk::MakeTempFolder("cache");
        // The cache is only ever given the folder, so these names have to match the ones it builds
        // itself.
        m_index = pathCombine(m_folder, "vulkan_shaders_debug.idx");
        m_blob = pathCombine(m_folder, "vulkan_shaders_debug.bin");
        m_pipelines = pathCombine(m_folder, "vulkan_pipelines_debug.bin");
    }
    void TearDown() override {
        // The hook is static: a replacement left behind by a test would also serve the tests after
        // it.
        VKShaderCache::s_openFile = &fsOpenFile;
        vxvk::VkDeviceTest::TearDown();
    }
    std::string m_folder, m_index, m_blob, m_pipelines;
};

TEST_F(OrvexVkDeviceShaderCache, StoredBlobIsValidSpirvAndARestartCompilesNothing) {
    vxvk::ClearLog();
    const CacheRun first = runOnce(m_folder);
    // The log names the files as the host writes paths.
    EXPECT_TRUE(vxvk::LogHas(" bytes to '" + fsWidePath(m_pipelines) + "'"));
    EXPECT_EQ(first.compiles, 2u);
    ASSERT_FALSE(first.spin.empty());
    const std::string spv = m_folder + "/spin.spv";
    // The first entry's blob as the cache stored it.
    const std::vector<std::uint8_t> index = readFile(m_index);
    // 36 bytes of file header (a 4-byte version and the 32-byte pipeline cache header) and 48 for
    // each of the two entries, 132 in all.
    ASSERT_EQ(index.size(), 36u + 2 * 48);
    VKShaderIndexEntry e;
    std::memcpy(&e, index.data() + 36, sizeof(e));
    const std::vector<std::uint8_t> blob = readFile(m_blob);
    // The sum is done in 64 bits so that it cannot wrap, and it is checked before the iterators
    // below are formed from it.
    ASSERT_LE(std::uint64_t(e.blobOffset) + 4ull * e.blobWords, blob.size());
    writeFile(spv, std::vector<std::uint8_t>(blob.begin() + e.blobOffset,
                                             blob.begin() + e.blobOffset + 4 * e.blobWords));
    // The validator is run through the shell, so spirv-val must be on the PATH; zero means that it
    // ran and accepted the module.
    EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.1 '" + spv + "'").c_str()), 0);

    vxvk::ClearLog();
    const CacheRun second = runOnce(m_folder);
    EXPECT_TRUE(vxvk::LogHas("Read 2 entries from '" + fsWidePath(m_index) + "'"));
    EXPECT_FALSE(vxvk::LogHas("\\"));
    EXPECT_EQ(second.compiles, 0u);
    EXPECT_EQ(second.entriesAtOpen, 2u);
    EXPECT_EQ(second.spin, first.spin);
    EXPECT_EQ(second.fragment, first.fragment);
    // 32 bytes is the size of the header alone, the least a written pipeline cache can have.
    EXPECT_GE(readFile(m_pipelines).size(), 32u);
}

// A draw shader's key digests the text the device compiles, so that text has
// to carry each part tfx.glsl includes: an edited part is then a new key, not
// a module built from the old part.
TEST_F(OrvexVkDeviceShaderCache, TheDrawShaderTextCarriesEveryIncludedPart) {
    const std::string tfx = readResourceText("shaders/vulkan/tfx.glsl").value_or("");
    const std::string& held = vxvk::Device()->TfxSource();
    const std::string open = "#include \"";
    std::size_t parts = 0;
    for (std::size_t at = tfx.find(open); at != std::string::npos; at = tfx.find(open, at + 1)) {
        const std::size_t name = at + open.size();
        // Cuts out the name between the quotes: an include of "a.glsl" gives
        // shaders/vulkan/a.glsl.
        const std::string path = "shaders/vulkan/" + tfx.substr(name, tfx.find('"', name) - name);
        const std::string part = readResourceText(path.c_str()).value_or("");
        // An empty string is found in any text, so an unreadable part would otherwise pass the
        // next check.
        ASSERT_FALSE(part.empty()) << path;
        EXPECT_NE(held.find(part), std::string::npos) << path;
        ++parts;
    }
    // If tfx.glsl could not be read, the loop would never run; this makes that a failure.
    EXPECT_GE(parts, 1u);
    EXPECT_EQ(held.find("#include"), std::string::npos);
}

// The second process of the reuse test runs only this test, on the folder
// named in its environment, and writes how many shaders it compiled.
TEST_F(OrvexVkDeviceShaderCache, SecondProcessPart) {
    const char* folder = std::getenv("VX_VK_CACHE_CHILD");
    // In an ordinary run of the suite the variable is unset and the test passes without doing
    // anything.
    if (!folder)
        return;
    const CacheRun run = runOnce(folder);
    const std::string out = std::string(folder) + "/child_compiles.txt";
    // A failed lookup is written as a word, so it cannot be mistaken for a run that compiled
    // nothing.
    const std::string text = run.spin.empty() || run.fragment.empty()
                                 ? std::string("failed")
                                 : std::to_string(run.compiles);
    ASSERT_TRUE(fsWriteBinaryFile(out.c_str(), text.data(), text.size()));
}

TEST_F(OrvexVkDeviceShaderCache, ASecondProcessOnTheSameFolderCompilesNothing) {
    runOnce(m_folder);
    std::string var = "VX_VK_CACHE_CHILD=" + m_folder;
    std::vector<char*> env;
    // Copies the environment without any earlier value of the variable, so the child sees just the
    // one added below. 18 is the length of the prefix with its equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VX_VK_CACHE_CHILD=", 18) != 0)
            env.push_back(*e);
    // The list holds plain pointers, so var has to stay alive and unchanged until the spawn.
    env.push_back(var.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=OrvexVkDeviceShaderCache.SecondProcessPart";
    char* argv[] = {self, filter, nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself, so zero is the only success.
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::uint8_t> text = readFile(m_folder + "/child_compiles.txt");
    // If the child never reached its write, the file is missing, the text is empty and this fails
    // too.
    EXPECT_EQ(std::string(text.begin(), text.end()), "0");
}

struct Damage {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*apply)(const std::string& index, const std::string& blob, const std::string& pipelines);
    const char* message;
    // Also fixes how many entries survive: the test expects 2 minus this at open, so a refused
    // entry must cost exactly one compile.
    std::uint32_t compiles; // by the next run: 2 when it starts from empty files
};

void patchIndex(const std::string& index, std::size_t at, const void* bytes, std::size_t n) {
    std::vector<std::uint8_t> data = readFile(index);
    // Keeps the copy inside the file; on failure the helper returns and the index stays undamaged.
    ASSERT_GE(data.size(), at + n);
    std::memcpy(data.data() + at, bytes, n);
    writeFile(index, data);
}

const Damage kDamages[] = {
    {"version 117",
     [](const std::string& index, const std::string&, const std::string&) {
         const std::uint32_t v = 117;
         patchIndex(index, 0, &v, 4);
     },
     "Bad file/data version in", 2},
    {"version 118 (entries of 32 bytes)",
     [](const std::string& index, const std::string&, const std::string&) {
         const std::uint32_t v = 118;
         patchIndex(index, 0, &v, 4);
     },
     "Bad file/data version in", 2},
    {"foreign header",
     [](const std::string& index, const std::string&, const std::string&) {
         const std::uint32_t vendor = 0x10DE;
         // Byte 12 is the vendor ID: 4 bytes of version, then the header's length and header
         // version at 4 bytes each.
         patchIndex(index, 12, &vendor, 4);
     },
     "Mismatched pipeline cache header in", 2},
    // A blob shorter than its index keeps the entries that lie inside it.
    {"last entry past the blob",
     [](const std::string&, const std::string& blob, const std::string&) {
         std::vector<std::uint8_t> data = readFile(blob);
         // Removes the last SPIR-V word of the second module, so its entry ends 4 bytes past the
         // file while the first still fits.
         data.resize(data.size() - 4);
         writeFile(blob, data);
     },
     "past the end of blob", 1},
    {"first entry past the blob, the second inside",
     [](const std::string& index, const std::string&, const std::string&) {
         const std::uint32_t offset = 0x7FFFFFF0u;
         // 36 skips the file header and 24 reaches blobOffset in entry 0. The second entry must
         // survive, so reading has to go on after a refused entry.
         patchIndex(index, 36 + 24, &offset, 4);
     },
     "past the end of blob", 1},
    {"entry whose end wraps 32 bits",
     [](const std::string& index, const std::string&, const std::string&) {
         // Offset and word count lie side by side, hence the 8 bytes. 4 * 0x40000004 is
         // 0x100000010, which 32 bits cut to 0x10; added to 0xFFFFFFF0 that wraps to 0, an end
         // that would seem to lie inside the blob. Only 64-bit arithmetic shows it is past the
         // end.
         const std::uint32_t offsetAndWords[2] = {0xFFFFFFF0u, 0x40000004u};
         patchIndex(index, 36 + 48 + 24, offsetAndWords, 8);
     },
     "past the end of blob", 1},
    {"31-byte pipeline cache",
     [](const std::string&, const std::string&, const std::string& pipelines) {
         std::vector<std::uint8_t> data = readFile(pipelines);
         // One byte less than the header. The SPIR-V lives in the index and blob, so damage to
         // this file costs no shader compile.
         data.resize(31);
         writeFile(pipelines, data);
     },
     "is too small", 0},
    // A pipeline-cache header of any length but 32 is refused before the
    // driver sees it.
    {"pipeline cache header length 0xFFFFFFFF",
     [](const std::string&, const std::string&, const std::string& pipelines) {
         std::vector<std::uint8_t> data = readFile(pipelines);
         const std::uint32_t length = 0xFFFFFFFFu;
         // The header length is the first 4 bytes of the file.
         std::memcpy(data.data(), &length, 4);
         writeFile(pipelines, data);
     },
     "Invalid header length", 0},
    {"pipeline cache header length 33",
     [](const std::string&, const std::string&, const std::string& pipelines) {
         std::vector<std::uint8_t> data = readFile(pipelines);
         const std::uint32_t length = 33;
         std::memcpy(data.data(), &length, 4);
         writeFile(pipelines, data);
     },
     "Invalid header length", 0},
    {"pipeline cache header longer than its file",
     [](const std::string&, const std::string&, const std::string& pipelines) {
         std::vector<std::uint8_t> data = readFile(pipelines);
         // Exactly 32 bytes passes the size check, so it is the length of 64 that gets the file
         // refused.
         data.resize(32);
         const std::uint32_t length = 64;
         std::memcpy(data.data(), &length, 4);
         writeFile(pipelines, data);
     },
     "Invalid header length", 0},
};

TEST_F(OrvexVkDeviceShaderCache, EveryDamagedFileIsRefusedAndRebuilt) {
    for (const Damage& d : kDamages) {
        const std::string folder = vxvk::MakeTempFolder("damage");
        const std::string index = pathCombine(folder, "vulkan_shaders_debug.idx");
        const std::string blob = pathCombine(folder, "vulkan_shaders_debug.bin");
        const std::string pipelines = pathCombine(folder, "vulkan_pipelines_debug.bin");
        const CacheRun first = runOnce(folder);
        d.apply(index, blob, pipelines);
        // Drops the first run's messages, so a match below can only come from reading the damaged
        // files.
        vxvk::ClearLog();
        const CacheRun second = runOnce(folder);
        EXPECT_TRUE(vxvk::LogHas(d.message)) << d.name;
        EXPECT_EQ(second.compiles, d.compiles) << d.name;
        // The refusal happens at open: a bad entry is already gone before the first lookup.
        EXPECT_EQ(second.entriesAtOpen, 2u - d.compiles) << d.name;
        EXPECT_EQ(second.spin, first.spin) << d.name;
        EXPECT_EQ(second.fragment, first.fragment) << d.name;
        // And the run after that finds everything again.
        const CacheRun third = runOnce(folder);
        EXPECT_EQ(third.compiles, 0u) << d.name;
        EXPECT_EQ(third.entriesAtOpen, 2u) << d.name;
        const std::vector<std::uint8_t> written = readFile(pipelines);
        ASSERT_GE(written.size(), 32u) << d.name;
        std::uint32_t headerLength = 0;
        std::memcpy(&headerLength, written.data(), 4);
        EXPECT_EQ(headerLength, 32u) << d.name;
        // Exactly two entries again: the refused ones were removed, not left in front of their
        // replacements.
        EXPECT_EQ(readFile(index).size(), 36u + 2 * 48) << d.name;
    }
}

// A folder where the index belongs cannot be replaced by an index: the good
// blob beside it stays, and the run compiles without storing.
TEST_F(OrvexVkDeviceShaderCache, AnIndexThatIsAFolderDeletesNothing) {
    const CacheRun first = runOnce(m_folder);
    const std::vector<std::uint8_t> blob = readFile(m_blob);
    // A deleted blob would also read as empty, so the comparison below means something only if
    // this one is not.
    ASSERT_FALSE(blob.empty());
    ASSERT_TRUE(fsDeleteFile(m_index.c_str()));
    ASSERT_TRUE(fsMakeDirectory(m_index.c_str(), false));
    // Something inside the folder shows whether its contents survive as well as the folder itself.
    writeFile(pathCombine(m_index, "kept.txt"), {1, 2, 3});
    vxvk::ClearLog();
    const CacheRun second = runOnce(m_folder);
    EXPECT_EQ(second.compiles, 2u);
    EXPECT_EQ(second.spin, first.spin);
    EXPECT_TRUE(vxvk::LogHas("Failed to open index file"));
    EXPECT_EQ(readFile(m_blob), blob) << "the blob was deleted with nothing to replace it";
    EXPECT_TRUE(fsDirectoryExists(m_index.c_str()));
    EXPECT_EQ(readFile(pathCombine(m_index, "kept.txt")), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Stores one entry, then adds 20 stray bytes, less than the 48 of an entry, making the index 36 +
// 48 + 20 = 104 bytes. The next run has to cut it back to 84 before it appends, giving 132.
// Appending at 104 would put the new entry 20 bytes out of step, and later runs would misread it.
TEST_F(OrvexVkDeviceShaderCache, ATornLastEntryIsCutSoTheNextRunReadsEveryEntry) {
    vulkanDeviceFolders().cache = m_folder;
    {
        VKShaderCache cache(deviceHeader(), vxvk::Device()->Device());
        cache.OpenFiles();
        ASSERT_TRUE(cache.LookUpSpirv(VKShaderCache::Compute, kSpinShaderSource));
    }
    // A run that ended in the middle of writing an entry.
    std::vector<std::uint8_t> index = readFile(m_index);
    index.insert(index.end(), 20, 0xAB);
    writeFile(m_index, index);
    const CacheRun second = runOnce(m_folder);
    EXPECT_EQ(second.entriesAtOpen, 1u);
    EXPECT_EQ(second.compiles, 1u) << "only the fragment shader is new";
    EXPECT_EQ(readFile(m_index).size(), 36u + 2 * 48);
    const CacheRun third = runOnce(m_folder);
    EXPECT_EQ(third.entriesAtOpen, 2u);
    EXPECT_EQ(third.compiles, 0u);
}

TEST_F(OrvexVkDeviceShaderCache, AFlippedBlobByteIsRecompiledAndStoredAgain) {
    const CacheRun first = runOnce(m_folder);
    std::vector<std::uint8_t> blob = readFile(m_blob);
    ASSERT_GT(blob.size(), 200u);
    // Byte 100 belongs to the spin module, which was stored first. The file size and the index are
    // unchanged, so only a check of the contents can notice.
    blob[100] ^= 0x40;
    writeFile(m_blob, blob);
    const CacheRun second = runOnce(m_folder);
    EXPECT_EQ(second.compiles, 1u);
    EXPECT_EQ(second.spin, first.spin) << "damaged SPIR-V reached the caller";
    const CacheRun third = runOnce(m_folder);
    EXPECT_EQ(third.compiles, 0u);
    EXPECT_EQ(third.spin, first.spin);
    // A damaged magic word is refused the same way.
    blob = readFile(m_blob);
    VKShaderIndexEntry e;
    // The recompiled module was appended as a third entry, behind the two old ones, so the live
    // spin entry starts at 36 + 2 * 48 = 132. The temporary vector lasts until the end of this
    // statement, long enough for the copy.
    std::memcpy(&e, readFile(m_index).data() + 36 + 2 * 48, sizeof(e));
    // The first byte of a module is part of the SPIR-V magic word.
    blob[e.blobOffset] ^= 1;
    writeFile(m_blob, blob);
    EXPECT_EQ(runOnce(m_folder).compiles, 1u);
}

TEST_F(OrvexVkDeviceShaderCache, ASameSizeChangedPipelineCacheIsWritten) {
    vulkanDeviceFolders().cache = m_folder;
    // One cache stays open for the whole test while the file is changed underneath it.
    VKShaderCache cache(deviceHeader(), vxvk::Device()->Device());
    cache.OpenFiles();
    cache.PipelineCacheHandle(true);
    ASSERT_TRUE(cache.FlushPipelineCache());
    const std::vector<std::uint8_t> written = readFile(m_pipelines);
    ASSERT_GE(written.size(), 32u);
    std::vector<std::uint8_t> other = written;
    // The length stays the same, so comparing sizes alone would take the file for up to date and
    // leave the wrong byte in it.
    other.back() ^= 0xFF;
    writeFile(m_pipelines, other);
    vxvk::ClearLog();
    cache.PipelineCacheHandle(true);
    ASSERT_TRUE(cache.FlushPipelineCache());
    EXPECT_EQ(readFile(m_pipelines), written);
    EXPECT_FALSE(vxvk::LogHas("due to no changes"));
    // Unchanged bytes are not written again.
    cache.PipelineCacheHandle(true);
    // A skipped write still counts as success; only the log tells the two apart.
    ASSERT_TRUE(cache.FlushPipelineCache());
    EXPECT_TRUE(vxvk::LogHas("due to no changes"));
}

TEST_F(OrvexVkDeviceShaderCache, AccessDeniedLeavesTheFilesAloneAndStoresNothing) {
    runOnce(m_folder);
    const std::vector<std::uint8_t> index = readFile(m_index);
    // Fails only paths containing .idx, and sets errno because the cache's message names the
    // error. Other files open as usual.
    VKShaderCache::s_openFile = [](const char* path, const char* mode, Error* error) -> std::FILE* {
        if (std::strstr(path, ".idx")) {
            errno = EACCES;
            return nullptr;
        }
        return fsOpenFile(path, mode, error);
    };
    vxvk::ClearLog();
    vulkanDeviceFolders().cache = m_folder;
    {
        VKShaderCache cache(deviceHeader(), vxvk::Device()->Device());
        cache.OpenFiles();
        EXPECT_FALSE(cache.HasIndexFile());
        // Without an index the lookup still has to return SPIR-V; it is just not stored.
        EXPECT_TRUE(cache.LookUpSpirv(VKShaderCache::Compute, kSpinShaderSource));
    }
    // Put back only after the cache is destroyed, so closing it also ran with the index denied.
    VKShaderCache::s_openFile = &fsOpenFile;
    EXPECT_TRUE(vxvk::LogHas("Failed to open shader cache index with EACCES"));
    EXPECT_EQ(readFile(m_index), index);
}

TEST_F(OrvexVkDeviceShaderCache, NoShaderCacheOpensNoFiles) {
    GSConfig.noShaderCache = true;
    const CacheRun run = runOnce(m_folder);
    // Reset before the checks, since the setting is global and would switch the cache off for
    // later tests.
    GSConfig.noShaderCache = false;
    EXPECT_EQ(run.compiles, 2u);
    EXPECT_FALSE(fsFileExists(m_index.c_str()));
    EXPECT_FALSE(fsFileExists(m_pipelines.c_str()));
}

TEST_F(OrvexVkDeviceShaderCache, ACompileErrorWritesTheFirstBadShaderReport) {
    vulkanDeviceFolders().data = m_folder;
    const char* broken = "#version 460 core\nvoid main() { undefined_call(); }\n";
    EXPECT_FALSE(VKShaderCache::CompileShaderToSPV(VKShaderCache::Fragment, broken, false));
    const std::vector<std::uint8_t> report =
        readFile(pathCombine(m_folder, "orvex_bad_shader_1.txt"));
    const std::string text(report.begin(), report.end());
    // rfind with position 0 matches only at the start, so the report has to open with the full
    // source.
    EXPECT_EQ(text.rfind(broken, 0), 0u);
    EXPECT_NE(text.find("\n\n**** ERRORS ****\n"), std::string::npos);
    // The first and last occurrence differ only if the name appears at least twice: once in the
    // source and again in the compiler's message.
    EXPECT_NE(text.find("undefined_call"), text.rfind("undefined_call"));
    EXPECT_TRUE(vxvk::LogHas("Failed to compile shader to SPIR-V: compilation_error"));
}

} // namespace
