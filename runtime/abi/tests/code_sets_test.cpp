/*
 * Pins the recipe and the names of the code-set libraries: compiler and link flags, version
 * script, file names and export lists. The flag lists are compared whole and in order, so a
 * changed flag has to be changed here too. The last test opens the built fixture libraries and
 * checks that the same export names can be found in them, while names of the support code cannot.
 */
#include "abi/code_sets.h"

#include "fixture_libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CodeSets, ClangFlags) {
    // The resource folder has a space in its path and must come through as one unquoted element
    // right after -resource-dir.
    const std::vector<std::string> expected = {
        "--target=x86_64-pc-linux-gnu",
        "-fPIC",
        "-fvisibility=hidden",
        "-resource-dir",
        "/opt/clang 14/lib/clang/14",
        "-ffreestanding",
        "-nostdlibinc",
        "-fno-math-errno",
        "-fexceptions",
        "-fcxx-exceptions",
        "-std=c++20",
        "-O2",
        "-march=x86-64-v2",
        "-ffp-contract=off",
        "-fno-strict-aliasing",
        "-w",
        "-DNDEBUG",
        "-DPS2_RUNTIME_LOGS=1",
        "-DPLEXO_ENABLE_IOP_RPC_TRACE=1",
        "-DPLATFORM_DESKTOP",
        "-DGRAPHICS_API_OPENGL_33",
        "-DPS2_GUEST_DLL",
    };
    EXPECT_EQ(veskar2::codeSetClangFlags("/opt/clang 14/lib/clang/14"), expected);
    EXPECT_EQ(veskar2::codeSetSupportFlags(),
              (std::vector<std::string>{"-funwind-tables", "-fasynchronous-unwind-tables"}));
}

TEST(CodeSets, LinkFlagsAndVersionScript) {
    const std::vector<std::string> link = veskar2::codeSetLinkFlags();
    // Guards the two index reads below; flags after the second are left open.
    ASSERT_GE(link.size(), 2u);
    EXPECT_EQ(link[0], "-shared");
    EXPECT_EQ(link[1], "-nostdlib");
    // The closing "local: *" hides each symbol that is not listed under global.
    EXPECT_EQ(veskar2::codeSetVersionScript({"vxRegisterResident", "vx_guest_probe"}),
              "{\n  global:\n    vxRegisterResident;\n    vx_guest_probe;\n  local:\n    *;\n};\n");
}

TEST(CodeSets, NamesAndExports) {
    EXPECT_EQ(veskar2::codeSetFiles[0], "veskar2_game.so");
    EXPECT_EQ(veskar2::codeSetFiles[1], "veskar2_overlays.so");
    EXPECT_EQ(veskar2::codeSetFiles[2], "veskar2_audit.so");
    // Overlay numbers are padded to three digits, so 7 becomes 007 and 123 stays as it is.
    EXPECT_EQ(veskar2::overlayRegisterExport(7), "vxRegisterOvl007");
    EXPECT_EQ(veskar2::overlayRegisterExport(123), "vxRegisterOvl123");

    // Two overlays give three exports: the data symbol vxOverlaySets first, then one register
    // function per number, which puts overlay 7 at index 2.
    const auto overlays = veskar2::overlayCodeSetExports({3, 7});
    ASSERT_EQ(overlays.size(), 3u);
    EXPECT_EQ(overlays[0].name, "vxOverlaySets");
    EXPECT_FALSE(overlays[0].code);
    EXPECT_EQ(overlays[2].name, "vxRegisterOvl007");
    EXPECT_TRUE(overlays[2].code);
    const auto game = veskar2::gameCodeSetExports();
    ASSERT_EQ(game.size(), 2u);
    EXPECT_EQ(game[0].name, "vxRegisterResident");
    EXPECT_EQ(game[1].name, "vx_guest_probe");
}

TEST(CodeSets, BuiltLibrariesExportOnlyTheirNames) {
    veskar2::GameCodeModule* game = abi_test::fixtureLibrary("resident_good");
    ASSERT_NE(game, nullptr);
    EXPECT_NE(game->findSymbol("vxRegisterResident"), nullptr);
    EXPECT_NE(game->findSymbol("vx_guest_probe"), nullptr);
    // The support code stays inside the library.
    EXPECT_EQ(game->findSymbol("ps2RegisterCodeSetWithStamp"), nullptr);
    EXPECT_EQ(game->findSymbol("ps2HostApi"), nullptr);

    veskar2::GameCodeModule* overlays = abi_test::fixtureLibrary("overlays_good");
    ASSERT_NE(overlays, nullptr);
    // Three overlay numbers, so four names must resolve: the table and one register function for
    // each.
    for (const auto& e : veskar2::overlayCodeSetExports({3, 5, 7}))
        EXPECT_NE(overlays->findSymbol(e.name.c_str()), nullptr) << e.name;
}

} // namespace
