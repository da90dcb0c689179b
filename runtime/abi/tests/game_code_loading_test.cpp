// The loaders against the game code folder beside this program. Each scenario
// is its own program in its own folder (see CMakeLists.txt), since the
// libraries and the resident table are loaded once per process.

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "abi/overlay_sets.h"
#include "platform/program_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The outcome of the single load, kept with its captured output so that several tests can check it
// without loading again.
struct ResidentLoad {
    bool ok = false;
    std::string error;
    std::string out;
};

// loadResidentGameCode once per process, as main calls it.
const ResidentLoad& residentLoad() {
    // The static runs the lambda on the first call, whichever test makes it, so each test also
    // works when it is run alone. Output is captured only during that first call.
    static const ResidentLoad load = [] {
        ResidentLoad result;
        testing::internal::CaptureStdout();
        result.ok = veskar2::loadResidentGameCode(result.error);
        result.out = testing::internal::GetCapturedStdout();
        return result;
    }();
    return load;
}

// The folder as text, in the spelling the load errors are expected to use. It is set during static
// initialization, before main runs.
const std::string folder = (veskar2::exeFolder() / "game" / "code").string();

TEST(VX_LOADING_SUITE, FolderIsBesideTheProgram) {
    EXPECT_EQ(veskar2::gameCodeFolder(), veskar2::exeFolder() / "game" / "code");
    EXPECT_TRUE(veskar2::gameCodeFolder().is_absolute());
    EXPECT_STREQ(veskar2::gameCodeSetsLabel(), "code sets (.so)");
}

#if defined(VX_LOADING_SCENARIO_good)

TEST(VX_LOADING_SUITE, ResidentSetIsRegisteredAndLogged) {
    const ResidentLoad& load = residentLoad();
    ASSERT_TRUE(load.ok) << load.error;
    // 64 slots of four bytes cover 0x100000 up to, but not including, 0x100100, so the address
    // looked up below, 0x100010, is slot 4.
    EXPECT_EQ(load.out, "[veskar2] game code: code sets (.so), 64 slots from 0x100000\n");
    const veskar2::FunctionTable& table = veskar2::FunctionTable::process();
    EXPECT_EQ(table.base(), 0x100000u);
    EXPECT_EQ(table.slotCount(), 64u);
    EXPECT_NE(table.find(0x100010), nullptr);
}

TEST(VX_LOADING_SUITE, AuditSetRegistersIntoItsUsersTable) {
    // Called only for its effect: the audit function is looked up after the game code has been
    // loaded.
    residentLoad();
    const Ps2RegisterFn audit = veskar2::auditRegisterFn();
    ASSERT_NE(audit, nullptr);
    EXPECT_EQ(veskar2::auditRegisterFn(), audit);
    uint32_t start = 0;
    uint32_t end = 0;
    ASSERT_EQ(veskar2::queryCodeSetRange(audit, "audit", start, end), 0);
    // The queried range sizes the table, one slot per four bytes, so the registration below gets
    // exactly the space the set asked for.
    std::vector<HostHandler> slots((end - start) / 4);
    ASSERT_EQ(veskar2::registerCodeSet(audit, "audit", start, slots), 0);
    ASSERT_NE(slots[0], nullptr);
    // Offering the same function under the name "resident" must give 3 instead of 0.
    EXPECT_EQ(veskar2::registerCodeSet(audit, "resident", start, slots), 3);
}

TEST(VX_LOADING_SUITE, GuestProbe) {
    residentLoad();
    const veskar2::GuestProbeFn probe = veskar2::findGuestProbe();
    ASSERT_NE(probe, nullptr);
    // The probe runs the callback and returns its number plus one, here 41 to 42. The second call
    // throws in the host callback, and the exception has to cross the library's frame and keep its
    // type.
    EXPECT_EQ(probe([](void*) {}, nullptr, 41), 42);
    EXPECT_THROW(probe([](void*) { throw std::logic_error("from the host"); }, nullptr, 41),
                 std::logic_error);
}

TEST(VX_LOADING_SUITE, OverlaySetsBecomeTheFallbackLookup) {
    residentLoad();
    // Each capture has to be closed before the next begins, so the load message and the lookup
    // messages are checked separately.
    testing::internal::CaptureStdout();
    veskar2::loadOverlaySets();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[overlay] 3 overlay set(s), 4 functions\n");
    EXPECT_NE(veskar2::overlaySetsTable(), nullptr);

    std::vector<uint8_t> rdram(0x2000000, 0);
    // Stands for an overlay that is already in guest memory. The second word, 7, is the number
    // reported for the slot below, and the third repeats the address the header is written to.
    const uint32_t header[3] = {0x336F574D, 7, 0x860000};
    std::memcpy(&rdram[0x860000], header, sizeof header);
    // Copies the ten characters without a terminator; the zero-filled memory behind them ends the
    // name.
    std::memcpy(&rdram[0x860020], "007_battle", 10);

    testing::internal::CaptureStdout();
    // Address 0x860080 lies in the slot that begins at 0x860000. This one lookup finds overlay 7
    // there for the first time, hence one lookup and one switch in the statistics.
    const HostHandler fn = veskar2::FunctionTable::process().fallbackLookup(0x860080, rdram.data());
    EXPECT_NE(fn, nullptr);
    EXPECT_EQ(veskar2::overlayInSlot(0x860000), 7u);
    veskar2::printOverlayStats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[overlay] slot 0x860000 now holds #7 (007_battle)\n"
              "[overlay] lookups=1 switches=1\n");
}

#elif defined(VX_LOADING_SCENARIO_missing)

TEST(VX_LOADING_SUITE, MissingGameLibraryIsReported) {
    const ResidentLoad& load = residentLoad();
    EXPECT_FALSE(load.ok);
    // The error number is left out of the match; the text before and after it is fixed.
    EXPECT_THAT(load.error,
                StartsWith("veskar2_game.so could not be loaded from " + folder + " (error "));
    EXPECT_THAT(load.error, HasSubstr("veskar2_game.so"));
    EXPECT_THAT(load.error,
                testing::EndsWith("; security software may have removed or blocked it)"));
    EXPECT_EQ(load.out, "");
    // A failed load must leave nothing half done: no slots in the table, and neither the probe nor
    // the audit function to be found.
    EXPECT_EQ(veskar2::FunctionTable::process().slotCount(), 0u);
    EXPECT_EQ(veskar2::findGuestProbe(), nullptr);
    EXPECT_EQ(veskar2::auditRegisterFn(), nullptr);
}

TEST(VX_LOADING_SUITE, MissingOverlayLibraryEndsTheStart) {
    testing::internal::CaptureStderr();
    // The exception is caught by hand, because its message is checked as well as its type. Without
    // a throw, ADD_FAILURE marks the test as failed.
    try {
        veskar2::loadOverlaySets();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("the overlay sets could not be loaded: "
                                         "veskar2_overlays.so could not be loaded from "));
    }
    // The same reason appears three ways: on stderr behind the [overlay] tag, inside the exception
    // text, and through the error argument of overlaySetsTable.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("[overlay] veskar2_overlays.so could not be loaded from "));
    std::string error;
    EXPECT_EQ(veskar2::overlaySetsTable(&error), nullptr);
    EXPECT_THAT(error, StartsWith("veskar2_overlays.so could not be loaded from "));
}

#elif defined(VX_LOADING_SCENARIO_no_exports)

TEST(VX_LOADING_SUITE, GameLibraryWithoutRegistration) {
    const ResidentLoad& load = residentLoad();
    EXPECT_FALSE(load.ok);
    // Here the file loads but lacks the export, so the message names the symbol and not the
    // folder.
    EXPECT_EQ(load.error, "veskar2_game.so has no vxRegisterResident");
    EXPECT_EQ(veskar2::FunctionTable::process().slotCount(), 0u);
    // The library is loaded; its probe is there.
    EXPECT_NE(veskar2::findGuestProbe(), nullptr);
}

TEST(VX_LOADING_SUITE, OverlayLibraryWithoutTable) {
    std::string error;
    EXPECT_EQ(veskar2::overlaySetsTable(&error), nullptr);
    EXPECT_EQ(error, "veskar2_overlays.so has no vxOverlaySets");
    testing::internal::CaptureStderr();
    try {
        veskar2::loadOverlaySets();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the overlay sets could not be loaded: veskar2_overlays.so has no "
                               "vxOverlaySets");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[overlay] veskar2_overlays.so has no vxOverlaySets\n");
    // With no lookup installed, fallbackLookup returns null before it uses its memory argument, so
    // a null pointer will do.
    EXPECT_EQ(veskar2::FunctionTable::process().fallbackLookup(0x860080, nullptr), nullptr);
}

#elif defined(VX_LOADING_SCENARIO_no_audit_export)

TEST(VX_LOADING_SUITE, AuditLibraryWithoutRegistration) {
    const ResidentLoad& load = residentLoad();
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "veskar2_audit.so has no vxRegisterAudit");
    // Both exports must exist before the resident set goes in.
    EXPECT_EQ(veskar2::FunctionTable::process().slotCount(), 0u);
    // The game library is present in this scenario, yet the load as a whole fails and the audit
    // function stays null.
    EXPECT_EQ(veskar2::auditRegisterFn(), nullptr);
}

#elif defined(VX_LOADING_SCENARIO_refused)

TEST(VX_LOADING_SUITE, RefusedRegistrationIsReported) {
    const ResidentLoad& load = residentLoad();
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "the game code its addresses do not fit the table");
    EXPECT_EQ(load.out, "");
    // A refused set must leave the table without slots, so looking up an address gives null.
    EXPECT_EQ(veskar2::FunctionTable::process().slotCount(), 0u);
    EXPECT_EQ(veskar2::FunctionTable::process().find(0x1FFFF00), nullptr);
}

#else
#error "unknown loading scenario"
#endif

} // namespace
