/*
 * Loads IRX modules through a PS2Runtime from a scratch folder laid out as a disc, then judges
 * them by load results, guest memory and the captured stderr text. The fixture builds the disc
 * tree and points the process-wide runtime paths at it; the test loads a server module, gives the
 * IOP cycles, sends it an RPC from EE memory and loads a second module that reads a disc file. The
 * server has to be loaded before the RPC is sent.
 */
#include "runtime_fixture.h"
#include "temp_folder.h"

#include "runtime/core/runtime_paths.h"
#include "runtime/iop/iop_system.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using core_test::RuntimeFixture;

constexpr uint32_t kitSid = 0x4B495430;

// Creates the parent folders first, since copy_file makes none; a missing kit file throws and so
// fails the test.
void copyKitFile(const std::string& name, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(VX_IRX_DIR) / name, to, fs::copy_options::overwrite_existing);
}

class IrxRuntime : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        // The pid keeps parallel processes apart, the counter fixtures within one process.
        static std::atomic<int> counter{0};
        folder = vxtest::scratchBase() /
                 ("vx_irx_runtime_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(folder);
        saved = veskar2::getRuntimePaths();
        veskar2::RuntimePaths paths;
        paths.elfDirectory = folder;
        paths.hostRoot = folder / "host";
        paths.cdromRoot = folder / "cd";
        paths.memoryCardRoot = folder / "mc0";
        veskar2::setRuntimePaths(paths);
        copyKitFile("kitsrv.irx", folder / "cd" / "MODULES" / "KITSRV.IRX");
        copyKitFile("kitcd.irx", folder / "cd" / "MODULES" / "KITCD.IRX");
        // Beside the disc root, where a path that leaves it would land.
        copyKitFile("kitsrv.irx", folder / "KITSRV.IRX");
        fs::create_directories(folder / "cd" / "DATA");
        std::ofstream data(folder / "cd" / "DATA" / "B.BIN", std::ios::binary);
        for (int i = 0; i < 5000; ++i)
            data.put(static_cast<char>(i * 13));
    }
    void TearDown() override {
        // Assigned through the reference, so the old values return as they were; setRuntimePaths
        // would normalise them and fill in roots.
        veskar2::getRuntimePaths() = saved;
        // Taking an error code keeps a failed cleanup from throwing before the base TearDown runs.
        std::error_code error;
        fs::remove_all(folder, error);
        RuntimeFixture::TearDown();
    }
    fs::path folder;
    veskar2::RuntimePaths saved;
};

TEST_F(IrxRuntime, DiscModulePrintsServesAnEeRpcAndReadsTheDisc) {
    testing::internal::CaptureStderr();
    plexo::iop::IrxLoadResult loaded;
    runtime->iopLoadModule(loaded, "cdrom0:\\MODULES\\KITSRV.IRX;1", nullptr, 0);
    EXPECT_EQ(loaded.moduleId, 1);
    EXPECT_EQ(loaded.startResult, 2);
    runtime->iopAdvanceCycles(8 * 200000);
    EXPECT_TRUE(runtime->iopHasServer(kitSid));
    EXPECT_EQ(runtime->iopModuleIdAt(0x80000000 | 0x10000), runtime->iopModuleIdAt(0x10000));

    setRdramWord(0x100000, 21);
    plexo::iop::IopRpcRequest request;
    request.sid = kitSid;
    request.function = 3;
    request.sendAddress = 0x100000;
    request.sendSize = 16;
    request.receiveAddress = 0x100100;
    request.receiveSize = 64;
    plexo::iop::IopRpcReply reply;
    runtime->iopCallRpc(reply, rdram, &ctx, request);
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(rdramWord(0x100100), 45u);
    EXPECT_EQ(rdramWord(0x100104), 0x600DF00Du);

    // sizeof counts the terminating zero, so the module receives 19 bytes. The lower-case path
    // with slashes has to find DATA/B.BIN.
    const char argument[] = "cdrom0:/data/b.bin";
    runtime->iopLoadModule(loaded, "cdrom0:\\MODULES\\KITCD.IRX;1",
                           reinterpret_cast<const uint8_t*>(argument), sizeof argument);
    EXPECT_EQ(loaded.startResult, 1);

    // SetUp put a KITSRV.IRX exactly where this path would land, so the refusal cannot come from a
    // missing file.
    runtime->iopLoadModule(loaded, "cdrom0:\\..\\KITSRV.IRX", nullptr, 0);
    EXPECT_EQ(loaded.moduleId, -1);
    const std::string text = testing::internal::GetCapturedStderr();

    // Repeats the checksum expected from the module, modulo 2^32: bytes 0, 13, 26 give 0, 13, then
    // 13 * 31 + 26 = 429.
    uint32_t sum = 0;
    for (int i = 0; i < 5000; ++i)
        sum = sum * 31 + static_cast<uint8_t>(i * 13);
    char cdLine[96];
    std::snprintf(cdLine, sizeof cdLine, "kitcd B.BIN sector=23 size=5000 sum=%08x", sum);
    const std::string expected[] = {
        "[plexoIOP] [IOP printf] kitsrv KITSRV.IRX;1 argc=1\n",
        "[plexoIOP] [IOP printf] kitsrv rpc 3 size 16 word 21\n",
        std::string("[plexoIOP] [IOP printf] ") + cdLine,
        "[plexoIOP:warning] [IOP] failed to open IRX 'cdrom0:\\..\\KITSRV.IRX'",
    };
    for (const std::string& line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

} // namespace
