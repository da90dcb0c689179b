/*
 * Runs guest routines in the interpreter and compares their results with those recorded from qemu.
 * Each line of the results file holds a routine name, its argument and the expected result. All
 * the routines run on one emulator, so what one leaves in memory is there for the next.
 */
#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using iop_test::RecordingHost;
using plexo::iop::detail::IopEmulator;

// Each routine ran under qemu-mipsel at build time; run the same object in
// the interpreter as a host-initiated guest call and compare.
TEST(IopOracleTest, RoutinesAgreeWithQemu) {
    const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_ORACLE);
    std::ifstream expected(IOP_ORACLE ".expected");
    ASSERT_TRUE(expected) << "no qemu results";
    RecordingHost host;
    IopEmulator emulator(host);
    IopEmulator::Impl& iop = emulator.impl();
    image.place(iop.memory);
    std::string line;
    int compared = 0;
    while (std::getline(expected, line)) {
        std::istringstream in(line);
        std::string name;
        uint32_t argument = 0, result = 0;
        ASSERT_TRUE(in >> name >> argument >> result) << line;
        SCOPED_TRACE(line);
        const uint64_t before = iop.instructions;
        const int32_t got = iop.callWithBudget(image.at(name), argument, 0, 0, 0, 0, 400000000);
        EXPECT_EQ(static_cast<uint32_t>(got), result);
        // Shows that guest code really ran, since a matching result alone could be chance.
        EXPECT_GT(iop.instructions, before);
        ++compared;
    }
    // Without this count an empty or shortened results file would pass.
    EXPECT_EQ(compared, 20);
    EXPECT_EQ(iop.callDepth, 0u);
}

} // namespace
