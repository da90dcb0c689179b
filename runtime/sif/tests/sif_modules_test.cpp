// IOP module load and stop through the SIF, with a scripted IOP.

#include "sif_fixture.h"

#include "runtime/core/sdk_traces.h"
#include "runtime/syscalls/sif_loading.h"

#include <map>

namespace sif_test {
namespace {

// Stands in for the IOP side of module loads and stops: it notes what SifLoadModule hands over and
// answers with values a test sets beforehand. A load answers nextId; a stop succeeds for ids
// present in stoppable.
class ScriptedModules : public veskar2::SifIopPort {
public:
    plexo::iop::IrxLoadResult loadModule(PS2Runtime&, const std::string& path,
                                         const uint8_t* arguments, uint32_t length) override {
        paths.push_back(path);
        lastArguments.assign(arguments, arguments + length);
        // A null block of length 0 and an empty block both leave lastArguments empty, so the
        // pointer itself is noted here.
        lastHadBlock = arguments != nullptr;
        plexo::iop::IrxLoadResult r;
        r.moduleId = nextId;
        return r;
    }
    bool stopModule(PS2Runtime&, int32_t id, int32_t& result) override {
        const auto it = stoppable.find(id);
        // On false the result stays untouched, and the stop falls back to what the registry knows,
        // as the first stop in LoadAndStopEdges shows.
        if (it == stoppable.end())
            return false;
        result = it->second;
        return true;
    }
    // A load does not advance it, so repeated loads name the same module until a test changes it.
    // With 0 the guest receives -1.
    int32_t nextId = 5;
    std::map<int32_t, int32_t> stoppable;
    std::vector<std::string> paths;
    std::vector<uint8_t> lastArguments;
    bool lastHadBlock = false;
};

class SifModulesTest : public SifFixture {
protected:
    const veskar2::SdkCallTracesScope traces{true};
    void SetUp() override {
        SifFixture::SetUp();
        // The registry is one shared instance, so entries and reference counts of an earlier test
        // would otherwise carry over into the expected ids and lines.
        veskar2::SifModuleRegistry::instance().resetForTest();
        veskar2::setSifIopPort(&port);
    }
    int64_t load(const std::string& path, uint32_t length = 0, uint32_t block = 0) {
        putString(0x200000, path);
        return call(ps2_syscalls::SifLoadModule, {0x200000, length, block});
    }
    int64_t stop(uint32_t id, uint32_t resultAddress) {
        return call(ps2_syscalls::SifStopModule, {id, 0, 0, resultAddress});
    }
    ScriptedModules port;
};

TEST_F(SifModulesTest, LoadAndStopEdges) {
    testing::internal::CaptureStdout();
    // Two spellings of one path: one entry with reference count 2.
    EXPECT_EQ(load("cdrom0:\\MODULES\\SIO2MAN.IRX;1"), 5);
    EXPECT_EQ(load("cdrom0:/modules/sio2man.irx"), 5);
    veskar2::SifModuleRecord record;
    ASSERT_TRUE(veskar2::SifModuleRegistry::instance().find(5, record));
    EXPECT_EQ(record.referenceCount, 2);
    EXPECT_TRUE(record.loaded);

    // Stops (the entry keeps the first spelling): loaded with count 1, then
    // unloaded with count 0.
    setWord(0x210000, 0x12345678);
    EXPECT_EQ(stop(5, 0x210000), 0);
    EXPECT_EQ(word(0x210000), 0u) << "known to the registry only";
    ASSERT_TRUE(veskar2::SifModuleRegistry::instance().find(5, record));
    EXPECT_EQ(record.referenceCount, 1);
    EXPECT_TRUE(record.loaded);
    // From here the port answers for id 5, so the stored result is the port's 42 instead of 0, and
    // the line says stop-emulated instead of stop.
    port.stoppable[5] = 42;
    EXPECT_EQ(stop(5, 0x210000), 0);
    EXPECT_EQ(word(0x210000), 42u) << "the module's own result";
    ASSERT_TRUE(veskar2::SifModuleRegistry::instance().find(5, record));
    EXPECT_FALSE(record.loaded);

    // Unknown everywhere: -1 stored, no line.
    EXPECT_EQ(stop(9, 0x210000), -1);
    EXPECT_EQ(word(0x210000), 0xFFFFFFFFu);

    // A new id for the same key unloads the old entry.
    port.nextId = 6;
    EXPECT_EQ(load("cdrom0:\\MODULES\\SIO2MAN.IRX;1"), 6);
    // An unloaded entry can still be found by its id, so a true result from find does not mean
    // that the module is loaded; the loaded flag tells that.
    ASSERT_TRUE(veskar2::SifModuleRegistry::instance().find(5, record));
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.referenceCount, 0);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines,
              "[SIF module] load-emulated id=5 ref=1 path=\"cdrom0:\\MODULES\\SIO2MAN.IRX;1\"\n"
              "[SIF module] load-emulated id=5 ref=1 path=\"cdrom0:/modules/sio2man.irx\"\n"
              "[SIF module] stop id=5 ref=1 path=\"cdrom0:\\MODULES\\SIO2MAN.IRX;1\"\n"
              "[SIF module] stop-emulated id=5 ref=0 path=\"cdrom0:\\MODULES\\SIO2MAN.IRX;1\"\n"
              "[SIF module] load-emulated id=6 ref=1 path=\"cdrom0:\\MODULES\\SIO2MAN.IRX;1\"\n");
}

TEST_F(SifModulesTest, PathsAndArgumentBlocks) {
    testing::internal::CaptureStdout();
    const std::string longPath = "cdrom0:\\" + std::string(300, 'A');
    EXPECT_EQ(load(longPath), 5);
    ASSERT_EQ(port.paths.size(), 1u);
    // The path has 8 + 300 = 308 characters; the port sees the first 260, that is the device
    // prefix and 252 letters.
    EXPECT_EQ(port.paths[0], longPath.substr(0, 260));

    // A length of 65,537 bytes is refused, and so is a non-zero length without a block. With
    // length 0 the block address is ignored, even an odd one, and the port gets a null pointer.
    EXPECT_EQ(load("x.irx", 0x10001, 0x220000), -1);
    EXPECT_EQ(load("x.irx", 4, 0), -1);
    EXPECT_EQ(load("x.irx", 0, 0x12345), 5);
    EXPECT_FALSE(port.lastHadBlock);
    // The zero bytes inside the block show that its length, not a terminator, decides how much
    // reaches the port.
    const uint8_t args[5] = {'a', 0, 'b', 'c', 0};
    put(0x220000, args, sizeof args);
    EXPECT_EQ(load("x.irx", 5, 0x220000), 5);
    EXPECT_EQ(port.lastArguments, std::vector<uint8_t>(args, args + 5));
    putString(0x200000, "");
    EXPECT_EQ(call(ps2_syscalls::SifLoadModule, {0x200000, 0, 0}), -1);
    port.nextId = 0;
    EXPECT_EQ(load("y.irx"), -1) << "a refused load";
    port.nextId = 8;
    // The path of the previous load, y.irx, is still at 0x200000, so both other entry points load
    // that same file.
    EXPECT_EQ(call(ps2_stubs::sceSifLoadModule, {0x200000, 0, 0}), 8);
    EXPECT_EQ(call(ps2_syscalls::sceSifLoadModule, {0x200000, 0, 0}), 8);
    testing::internal::GetCapturedStdout();
}

TEST_F(SifModulesTest, TheLineBudgetIsSharedAcrossLoadsAndStops) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(load("m.irx"), 5);
    // The 20 loads leave enough references for all 10 stops to find a loaded module. Of these 30
    // events the loads take 20 lines and the stops get the remaining 4, which makes 24.
    for (int i = 0; i < 10; ++i)
        stop(5, 0);
    const std::string lines = testing::internal::GetCapturedStdout();
    size_t count = 0;
    for (char c : lines)
        count += c == '\n';
    EXPECT_EQ(count, 24u);
}

// Without the SDK call traces a load writes no line and leaves the budget
// whole.
TEST_F(SifModulesTest, NoLinesWithoutTheSdkCallTraces) {
    {
        const veskar2::SdkCallTracesScope off(false);
        testing::internal::CaptureStdout();
        // 30 loads are more than the 24 lines of the budget, so if silent loads were charged for,
        // the load after this block would print nothing.
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(load("m.irx"), 5);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(load("m.irx"), 5);
    const std::string line = testing::internal::GetCapturedStdout();
    // rfind with position 0 is a prefix test; it leaves the rest of the line, with its count and
    // path, open.
    EXPECT_EQ(line.rfind("[SIF module] load-emulated id=5 ", 0), 0u) << line;
}

} // namespace
} // namespace sif_test
