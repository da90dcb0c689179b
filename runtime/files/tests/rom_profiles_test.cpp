/*
 * Registers ROM profiles in a shared registry, runs the selection for a program identity and reads
 * the chosen files back through RomProfiles. The registry belongs to no RomProfiles object, so the
 * fixture empties it after each test and the table test also empties it before each row. One test
 * pins down the built-in file and the name forms that reach it. The other takes sets of profiles
 * through scoring, ties and the replacement of files.
 */
#include "runtime/files/rom_profiles.h"

#include <gtest/gtest.h>

namespace {

using veskar2::RomProfile;
using veskar2::RomProfiles;
using veskar2::RomProgramIdentity;

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The vector starts with three bytes so that a failed read has to empty it, not merely leave it
// alone. A miss becomes the text "<missing>", which the tables compare like any other content.
std::string fileText(const RomProfiles& rom, const std::string& name) {
    std::vector<uint8_t> content{1, 2, 3};
    if (!rom.readFile(name, content)) {
        EXPECT_TRUE(content.empty()) << name;
        return "<missing>";
    }
    return {content.begin(), content.end()};
}

class RomProfilesTest : public ::testing::Test {
protected:
    void TearDown() override { veskar2::clearRomProfileRegistry(); }
};

TEST_F(RomProfilesTest, TheBuiltInSetHoldsOnlyRomverUnderEveryNameForm) {
    RomProfiles rom;
    std::string error;
    // This test registers no profile; selection succeeds all the same and leaves the built-in file
    // in place.
    ASSERT_TRUE(veskar2::selectRomProfile(rom, {"SLUS_297.13", 0x100008, 0x1234}, error));
    EXPECT_EQ(rom.fileCount(), 1u);
    for (const char* name :
         {"rom0:ROMVER", "ROMVER", "/ROMVER", "rom0:/RomVer", "rom0:\\romver", "ROM0:romver"})
        EXPECT_EQ(fileText(rom, name), "0200AC20040614") << name;
    EXPECT_EQ(fileText(rom, "romver.txt"), "<missing>");
    uint64_t size = 0;
    EXPECT_TRUE(rom.fileSize("ROMVER", size));
    EXPECT_EQ(size, 14u);
    // The device prefix alone leaves an empty path. Otherwise backslashes become slashes, the
    // leading one is dropped and letters become lower case.
    EXPECT_EQ(veskar2::normalizeRomPath("rom0:"), "");
    EXPECT_EQ(veskar2::normalizeRomPath("rom0:\\A\\B"), "a/b");
}

struct SelectionCase {
    const char* what;
    // Registered in this order, which decides the names in an ambiguity message.
    std::vector<RomProfile> profiles;
    bool succeeds;
    const char* romver; // ROMVER after selection
    const char* extra;  // content of "EXTRA", or "<missing>"
    const char* error;
};

// An empty boot name and a zero entry point or CRC rule nothing out: "lower" below has both
// numbers 0 and is still chosen for a program that starts at 0x100008.
RomProfile profile(const char* name, const char* boot, uint32_t entry, uint32_t crc,
                   std::map<std::string, std::vector<uint8_t>> files = {}) {
    RomProfile p;
    p.name = name;
    p.group = "test";
    p.bootFileName = boot;
    p.entryPoint = entry;
    p.crc32 = crc;
    p.files = std::move(files);
    return p;
}

TEST_F(RomProfilesTest, SelectionScoresTiesAndOwnFiles) {
    const RomProgramIdentity program{"SLUS_297.13", 0x100008, 0xCAFE};
    // In the tie rows "one" matches by entry point alone and "two" by CRC alone, and the two count
    // the same. "best" matches by boot name and entry point, so it beats both and the earlier tie
    // no longer matters.
    const SelectionCase cases[] = {
        {"a different boot name is never chosen",
         {profile("other", "SLUS_000.00", 0x100008, 0xCAFE, {{"EXTRA", bytes("x")}})},
         true,
         "0200AC20040614",
         "<missing>",
         ""},
        {"the boot name matches without regard to case",
         {profile("lower", "slus_297.13", 0, 0, {{"rom0:EXTRA", bytes("lower")}})},
         true,
         "0200AC20040614",
         "lower",
         ""},
        {"a profile's own ROMVER replaces the built-in one",
         {profile("own", "", 0, 0xCAFE, {{"ROMVER", bytes("0170EC20000902")}})},
         true,
         "0170EC20000902",
         "<missing>",
         ""},
        {"two at the top score are ambiguous",
         {profile("one", "", 0x100008, 0), profile("two", "", 0, 0xCAFE)},
         false,
         "0200AC20040614",
         "<missing>",
         "ambiguous ROM profiles 'test:one' and 'test:two'"},
        {"the partner is the last tie",
         {profile("one", "", 0, 0), profile("two", "", 0, 0), profile("three", "", 0, 0)},
         false,
         "0200AC20040614",
         "<missing>",
         "ambiguous ROM profiles 'test:one' and 'test:three'"},
        {"a higher score settles a tie",
         {profile("one", "", 0x100008, 0), profile("two", "", 0, 0xCAFE),
          profile("best", "SLUS_297.13", 0x100008, 0, {{"/Extra", bytes("best")}})},
         true,
         "0200AC20040614",
         "best",
         ""},
        {"a wrong entry point skips the profile",
         {profile("bad", "", 0x200000, 0, {{"EXTRA", bytes("bad")}})},
         true,
         "0200AC20040614",
         "<missing>",
         ""},
    };
    for (const SelectionCase& c : cases) {
        // Without this the profiles of the row before would take part in the scoring.
        veskar2::clearRomProfileRegistry();
        for (const RomProfile& p : c.profiles)
            veskar2::registerRomProfile(p);
        RomProfiles rom;
        // A file applied before the selection has to be gone afterwards, in the failing rows too:
        // selection replaces the files and does not add to them.
        rom.applyProfileFiles({{"STALE", bytes("from an earlier load")}});
        std::string error;
        EXPECT_EQ(veskar2::selectRomProfile(rom, program, error), c.succeeds) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(fileText(rom, "ROMVER"), c.romver) << c.what;
        EXPECT_EQ(fileText(rom, "EXTRA"), c.extra) << c.what;
        EXPECT_EQ(fileText(rom, "STALE"), "<missing>") << c.what;
    }
}

} // namespace
