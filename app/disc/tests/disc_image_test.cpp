// The disc check and the boot program's extraction, every reason from a real
// image: made by xorriso, cut with truncate, patched or written by iso_tool.
#include "veskar2/disc_identity.h"
#include "veskar2/disc_image.h"
#include "veskar2/iso9660.h"

#include "disc_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace disc_test;

// Byte offsets in the primary volume descriptor, which starts at sector 16 (16 * 2048 = 32768).
// ISO 9660 stores these numbers in both byte orders, little-endian first, and these are the
// offsets of the first copies. They are text because they go to the tool as arguments.
constexpr const char* kRootLba = "32926";      // 32768 + 158
constexpr const char* kRootSize = "32934";     // 32768 + 166
constexpr const char* kVolumeBlocks = "32848"; // 32768 + 80

// The accepted cases below rest on this: if the build were made for another boot program,
// checkDiscImage would refuse even the unmodified fixture disc.
TEST(DiscIdentity, IsTheFixtureBootProgramsDigest) {
    EXPECT_EQ(veskar2::bootProgramIdentity(), veskar2::sha256OfFile(VX_FIXTURE_BOOT_ELF));
}

struct CheckCase {
    const char* what;
    // Makes the candidate in the folder and returns its path.
    std::function<fs::path(const fs::path&)> make;
    const char* reason; // nullptr: accepted
};

// Starts from a valid image, so the patched field is the one thing that can cause a refusal. Each
// patch leaves out the image's path.
fs::path patched(const fs::path& work, const std::string& name,
                 const std::vector<std::vector<std::string>>& patches) {
    const fs::path iso = makeIso(work, name, usDiscFiles());
    for (std::vector<std::string> p : patches) {
        // The tool expects the image right after the command: {"patch", "32926", "4", "0"} becomes
        // {"patch", iso, "32926", "4", "0"}. The loop takes each patch by value because this
        // changes it.
        p.insert(p.begin() + 1, iso.string());
        EXPECT_EQ(isoTool(p), 0) << name;
    }
    return iso;
}

const char* const kNotIso = "it is not a disc image in .iso form (ISO 9660)";
const char* const kIncomplete = "the file is incomplete (shorter than the disc it describes)";
const char* const kNoDirectory = "the disc's directory cannot be read";
const char* const kMissing = "it is not the US release of Veskar II (SLUS_297.13 is missing)";

// A root listing the boot program twice: the genuine copy first or last,
// beside a changed one.
fs::path doubledBootIso(const fs::path& work, const std::string& name, bool genuineFirst) {
    const std::string genuine =
        R"({"name": "SLUS_297.13;1", "file": )" + jsonText(VX_FIXTURE_BOOT_ELF) + "}";
    const std::string changed = R"({"name": "SLUS_297.13;1", "data": "a changed copy"})";
    // Written from a description, because Files is keyed by path and cannot hold the same name
    // twice. The rest of the disc is complete, so the double listing is the sole cause of the
    // refusal, whichever copy comes first.
    return writeIso(work, name,
                    R"({"root": [)" + (genuineFirst ? genuine : changed) + ", " +
                        (genuineFirst ? changed : genuine) + R"(,
        {"name": "SYSTEM.CNF;1", "data": "cnf"},
        {"name": "MODULES", "dir": [{"name": "SIO2MAN.IRX;1", "data": "m"}]}]})");
}

TEST(CheckDiscImage, GivesEachReasonFromARealImage) {
    const CheckCase cases[] = {
        {"default names with ;1",
         [](const fs::path& w) { return makeIso(w, "a.iso", usDiscFiles()); }, nullptr},
        {"lower-case boot program",
         [](const fs::path& w) {
             // The boot program's name is matched without regard to case. The disc has no MODULES
             // folder and is still accepted: the check does not ask for one, while the extraction
             // does.
             return makeIso(w, "a.iso", {{"slus_297.13", fixtureBoot()}, {"SYSTEM.CNF", "c"}},
                            {"-allow-lowercase"});
         },
         nullptr},
        {"relaxed module names",
         [](const fs::path& w) {
             // Module names that the extraction skips do not make the disc unacceptable.
             Files f = usDiscFiles();
             f["MODULES/A B.IRX"] = "x";
             f["MODULES/A+B.IRX"] = "x";
             f["MODULES/A..B"] = "x";
             return makeIso(w, "a.iso", f, {"-iso-level", "3", "-relaxed-filenames"});
         },
         nullptr},
        {"missing path", [](const fs::path& w) { return w / "none.iso"; },
         "the file does not exist"},
        {"a folder",
         [](const fs::path& w) {
             fs::create_directory(w / "d.iso");
             return w / "d.iso";
         },
         "it is a folder, not a disc image file"},
        {"a text file",
         [](const fs::path& w) {
             // 40000 bytes reach past the end of the volume descriptor (32768 + 2048 = 34816), so
             // the file is refused for its contents and not for being too short.
             writeAll(w / "t.iso", std::string(40000, 't'));
             return w / "t.iso";
         },
         kNotIso},
        {"cut to 34815 bytes",
         [](const fs::path& w) {
             const fs::path iso = makeIso(w, "a.iso", usDiscFiles());
             // One byte less than the 34816 needed to hold the whole volume descriptor. Without a
             // full descriptor the disc's length is unknown, so the reason is the wrong format and
             // not an incomplete file.
             EXPECT_EQ(runTool({"truncate", "-s", "34815", iso.string()}), 0);
             return iso;
         },
         kNotIso},
        {"one byte shorter than the volume",
         [](const fs::path& w) {
             const fs::path iso = makeIso(w, "a.iso", usDiscFiles());
             // The minus sign makes the size relative. The descriptor is still whole, so the
             // length it states can be compared with the file's, and one missing byte is enough to
             // refuse.
             EXPECT_EQ(runTool({"truncate", "-s", "-1", iso.string()}), 0);
             return iso;
         },
         kIncomplete},
        {"longer than the volume",
         [](const fs::path& w) {
             const fs::path iso = makeIso(w, "a.iso", usDiscFiles());
             // Extra bytes after the volume are allowed; the file's length need not equal the
             // stated one.
             EXPECT_EQ(runTool({"truncate", "-s", "+4096", iso.string()}), 0);
             return iso;
         },
         nullptr},
        {"volume of 0x200000 blocks (0 bytes in 32 bits)",
         [](const fs::path& w) {
             // 0x200000 blocks of 2048 bytes are 2^32 bytes. Multiplied in 32 bits this gives 0,
             // and any file would seem long enough; the comparison has to be made in a wider type.
             return patched(w, "a.iso", {{"patch", kVolumeBlocks, "4", "0x200000"}});
         },
         kIncomplete},
        {"root extent 0",
         [](const fs::path& w) {
             return patched(w, "a.iso", {{"patch", kRootLba, "4", "0"}});
         },
         kNoDirectory},
        {"root length 0",
         [](const fs::path& w) {
             return patched(w, "a.iso", {{"patch", kRootSize, "4", "0"}});
         },
         kNoDirectory},
        {"root length 1048577",
         [](const fs::path& w) {
             // One byte more than 1 MiB (1048576), the largest listing this reason leaves room for
             // in the test.
             const fs::path iso = patched(w, "a.iso", {{"patch", kRootSize, "4", "1048577"}});
             // Set to 4 MiB so that a listing of this length need not run past the end of the
             // file, which would be a different cause of failure.
             EXPECT_EQ(runTool({"truncate", "-s", "4M", iso.string()}), 0);
             return iso;
         },
         kNoDirectory},
        {"root extent at block 0x200000 (wraps in 32 bits)",
         [](const fs::path& w) {
             // The byte offset is again 2^32. Wrapped to 0, it would send the reader to the start
             // of the image instead of being refused as out of range.
             return patched(w, "a.iso", {{"patch", kRootLba, "4", "0x200000"}});
         },
         kNoDirectory},
        {"boot program's extent past the end",
         [](const fs::path& w) {
             // An entry whose data lies outside the image gives the same reason as a disc without
             // the entry.
             return patched(w, "a.iso", {{"patch-record", "SLUS_297.13", "extent", "0x200000"}});
         },
         kMissing},
        {"no boot program",
         [](const fs::path& w) {
             return makeIso(w, "a.iso", {{"SYSTEM.CNF", "c"}});
         },
         kMissing},
        {"boot program listed twice, the genuine copy first",
         [](const fs::path& w) { return doubledBootIso(w, "a.iso", true); },
         "it is not the US release of Veskar II (SLUS_297.13 is listed twice)"},
        {"boot program listed twice, the genuine copy last",
         [](const fs::path& w) { return doubledBootIso(w, "a.iso", false); },
         "it is not the US release of Veskar II (SLUS_297.13 is listed twice)"},
        {"a folder named SLUS_297.13",
         [](const fs::path& w) {
             // The name alone is not enough: a folder does not count as the boot program, even
             // with the genuine file inside it.
             return makeIso(w, "a.iso", {{"SLUS_297.13/X.BIN", fixtureBoot()}});
         },
         kMissing},
        {"boot program of 64 MiB + 1 byte",
         [](const fs::path& w) {
             const fs::path iso =
                 patched(w, "a.iso", {{"patch-record", "SLUS_297.13", "size", "67108865"}});
             // The file is set to 80 MiB so that the enlarged extent still lies inside it.
             // Otherwise the entry would be out of range, and the reason would be the missing boot
             // program, as in the earlier case.
             EXPECT_EQ(runTool({"truncate", "-s", "80M", iso.string()}), 0);
             return iso;
         },
         "the boot program SLUS_297.13 cannot be read"},
        {"another boot program",
         [](const fs::path& w) {
             Files f = usDiscFiles();
             // The name and the place on the disc stay right, so the digest is what gives the
             // change away.
             f["SLUS_297.13"] += "changed";
             return makeIso(w, "a.iso", f);
         },
         // The tests' identity is the demo disc's, as a default build's.
         "this build accepts only the project's demo disc (a player's build is made for the US "
         "release's boot program: see the README)"},
    };
    for (const CheckCase& c : cases) {
        // A new folder for each case, since nearly all of them use the name a.iso.
        TempFolder t;
        const fs::path candidate = c.make(t.path());
        // A marker value: an accepted disc must leave the caller's text alone, and a refused one
        // must replace it with the exact reason.
        std::string reason = "untouched";
        const bool ok = veskar2::checkDiscImage(candidate, reason);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << reason;
            EXPECT_EQ(reason, "untouched") << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(reason, c.reason) << c.what;
        }
    }
}

TEST(CheckDiscImage, TakesTheWindowsSeparator) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "a.iso", usDiscFiles());
    std::string reason;
    std::string text = iso.string();
    // Where the backslash is an ordinary character, the text /tmp/a.iso turned into \tmp\a.iso
    // names no existing file unless the check converts it back.
    std::replace(text.begin(), text.end(), '/', '\\');
    EXPECT_TRUE(veskar2::checkDiscImage(text, reason)) << reason;
}

// --- extraction ---

// The marker of an extraction of the fixture boot program from `iso`.
std::string fixtureMarker(const fs::path& iso) {
    // Three lines of name=value, each ended by a bare line feed. The image is recorded by its
    // length alone, the boot program by length and digest. The text has to match byte for byte, so
    // a change of the format must be made here too.
    return "image_size=" + std::to_string(fs::file_size(iso)) +
           "\nboot_size=" + std::to_string(fixtureBoot().size()) +
           "\nboot_sha256=" + veskar2::sha256OfFile(VX_FIXTURE_BOOT_ELF) + "\n";
}

class Extraction : public ::testing::Test {
protected:
    // None of these folders exists at the start, so a successful extraction also shows that they
    // are created.
    fs::path destination() const { return t_.path() / "out" / "game" / "disc" / "SLUS_297.13"; }
    fs::path folder() const { return destination().parent_path(); }
    // Both texts are cleared so that a message from an earlier call cannot satisfy a later check.
    // The warning is apart from the error because it can accompany success.
    bool extract(const fs::path& iso) {
        error_.clear();
        warning_.clear();
        return veskar2::extractBootProgram(iso, destination(), error_, warning_);
    }
    TempFolder t_;
    std::string error_;
    std::string warning_;
};

// Compares the result with what a separate reader takes from the same image. Module names with a
// space, a plus sign or two dots in a row are skipped, as are subfolders of MODULES and other
// files in the root; none of this is an error or a warning.
TEST_F(Extraction, CopiesWhatXorrisoReadsAndSkipsUnsafeModules) {
    Files f = usDiscFiles();
    f["MODULES/A B.IRX"] = "space";
    f["MODULES/A+B.IRX"] = "plus";
    f["MODULES/A..B"] = "dots";
    f["MODULES/LIBSD.IRX"] = "three";
    f["MODULES/SUB/INNER.IRX"] = "folder";
    f["OTHER.BIN"] = "not copied";
    const fs::path iso = makeIso(t_.path(), "a.iso", f, {"-iso-level", "3", "-relaxed-filenames"});
    ASSERT_TRUE(extract(iso)) << error_;
    EXPECT_EQ(warning_, "");

    auto oracle = oracleFiles(iso, t_.path() / "oracle");
    for (const char* left : {"MODULES/A B.IRX", "MODULES/A+B.IRX", "MODULES/A..B",
                             "MODULES/SUB/INNER.IRX", "OTHER.BIN"}) {
        // Erasing must remove exactly one entry. This proves that the file was on the disc under
        // this name, so its absence from the output is a choice of the extraction and not a fault
        // in the test image.
        ASSERT_EQ(oracle.erase(left), 1u) << left;
    }
    EXPECT_EQ(folderFiles(folder()), oracle);
    EXPECT_EQ(readAll(folder() / "extracted.ok"), fixtureMarker(iso));
    EXPECT_TRUE(veskar2::extractionCurrent(destination(), iso));
    // The marker is written under a temporary name first, and nothing of that may remain.
    EXPECT_FALSE(fs::exists(folder() / "extracted.ok.part"));
}

TEST_F(Extraction, SystemCnfBeforeTheBootProgramGivesTheSameFiles) {
    // Lower case sorts after upper case, so the root lists SYSTEM.CNF and
    // MODULES before slus_297.13.
    Files f = usDiscFiles();
    f.erase("SLUS_297.13");
    f["slus_297.13"] = fixtureBoot();
    const fs::path iso = makeIso(t_.path(), "lower.iso", f, {"-allow-lowercase"});
    {
        // Confirms the premise by reading the root directly: the boot program must come last, or
        // the test would not cover the order it is about. The names arrive without their version
        // suffix.
        std::ifstream in(iso, std::ios::binary);
        veskar2::IsoVolume volume;
        ASSERT_TRUE(veskar2::readIsoVolume(in, volume));
        std::vector<veskar2::IsoDirEntry> root;
        ASSERT_TRUE(veskar2::readIsoDirectory(in, veskar2::isoImageSize(in), volume.rootExtentLba,
                                              volume.rootSize, root));
        ASSERT_EQ(root.size(), 3u);
        EXPECT_EQ(root[1].name, "SYSTEM.CNF");
        EXPECT_EQ(root[2].name, "slus_297.13");
    }
    ASSERT_TRUE(extract(iso)) << error_;
    const auto lowerFiles = folderFiles(folder());
    // The first result is already in memory. Removing the folder makes the second extraction start
    // from nothing, so files left from the first cannot hide a difference.
    fs::remove_all(folder());
    ASSERT_TRUE(extract(makeIso(t_.path(), "upper.iso", usDiscFiles()))) << error_;
    EXPECT_EQ(lowerFiles, folderFiles(folder()));
    // The copy gets the upper-case name whatever the spelling on the disc.
    EXPECT_EQ(lowerFiles.count("SLUS_297.13"), 1u);
}

// The extraction is more lenient than checkDiscImage, which refuses such a disc: here the files
// are copied and the caller gets a warning along with success.
TEST_F(Extraction, AnotherBootProgramIsCopiedWithTheWarning) {
    Files f = usDiscFiles();
    f["SLUS_297.13"] = "another release";
    ASSERT_TRUE(extract(makeIso(t_.path(), "a.iso", f))) << error_;
    EXPECT_EQ(warning_, "the boot program is not the one this build was made for (another "
                        "release, or a changed copy): expect problems");
    EXPECT_EQ(readAll(destination()), "another release");
}

TEST_F(Extraction, ModuleNamesOf64BytesOnly) {
    // The two names stand on either side of the length limit: 64 bytes is copied, 65 is skipped
    // without an error. Different letters keep one from being a prefix of the other.
    const std::string name64(64, 'A');
    const std::string name65(65, 'B');
    const fs::path iso = writeIso(t_.path(), "names.iso",
                                  R"({"root": [
        {"name": "SLUS_297.13;1", "file": )" +
                                      jsonText(VX_FIXTURE_BOOT_ELF) + R"(},
        {"name": "SYSTEM.CNF;1", "data": "cnf"},
        {"name": "MODULES", "dir": [
            {"name": ")" + name64 + R"(", "data": "64"},
            {"name": ")" + name65 + R"(", "data": "65"}]}]})");
    ASSERT_TRUE(extract(iso)) << error_;
    EXPECT_EQ(readAll(folder() / "MODULES" / name64), "64");
    EXPECT_FALSE(fs::exists(folder() / "MODULES" / name65));
    // Shows that the longer name is really on the disc, so it was left out by the rule and not
    // lost when the image was made.
    EXPECT_EQ(oracleFiles(iso, t_.path() / "oracle").count("MODULES/" + name65), 1u);
}

// A failure after the boot program was written leaves it, and no marker.
TEST_F(Extraction, FailureAfterTheBootProgramKeepsItWithoutAMarker) {
    // The single module has an unsafe name and is skipped, so the folder counts as missing. That
    // is known after the boot program has been copied, which gives the late failure this test
    // needs.
    const fs::path iso = writeIso(t_.path(), "late.iso",
                                  R"({"root": [
        {"name": "SLUS_297.13;1", "file": )" +
                                      jsonText(VX_FIXTURE_BOOT_ELF) + R"(},
        {"name": "SYSTEM.CNF;1", "data": "cnf"},
        {"name": "MODULES", "dir": [{"name": "A B.IRX", "data": "unsafe"}]}]})");
    EXPECT_FALSE(extract(iso));
    EXPECT_EQ(error_, "SYSTEM.CNF or the MODULES folder is missing on this disc");
    EXPECT_EQ(readAll(destination()), fixtureBoot());
    EXPECT_FALSE(fs::exists(folder() / "extracted.ok"));
}

struct ExtractCase {
    const char* what;
    // Receives the output folder as well as the work folder, so a case can put an obstacle there
    // before the extraction runs.
    std::function<fs::path(const fs::path& work, const fs::path& folder)> make;
    // A text ending in a space is the beginning of the message, and the image's path is expected
    // after it; any other text is the whole message.
    std::string error;
};

TEST_F(Extraction, GivesEachErrorFromARealImage) {
    const auto good = [](const fs::path& w) { return makeIso(w, "a.iso", usDiscFiles()); };
    const std::vector<ExtractCase> cases = {
        {"missing image", [](const fs::path& w, const fs::path&) { return w / "none.iso"; },
         "cannot open the disc image "},
        {"not an image",
         [](const fs::path& w, const fs::path&) {
             writeAll(w / "t.iso", "text");
             return w / "t.iso";
         },
         "not an ISO 9660 disc image: "},
        {"root length 0",
         [](const fs::path& w, const fs::path&) {
             return patched(w, "a.iso", {{"patch", kRootSize, "4", "0"}});
         },
         "unreadable disc directory"},
        {"boot program over 64 MiB",
         [](const fs::path& w, const fs::path&) {
             const fs::path iso =
                 patched(w, "a.iso", {{"patch-record", "SLUS_297.13", "size", "67108865"}});
             EXPECT_EQ(runTool({"truncate", "-s", "80M", iso.string()}), 0);
             return iso;
         },
         "could not read SLUS_297.13 from the disc image"},
        {"boot program not writable",
         [&](const fs::path& w, const fs::path& folder) {
             // A folder stands where the file should go, so the write cannot succeed, while the
             // disc itself is valid. The other cases about unwritable files use the same obstacle.
             fs::create_directories(folder / "SLUS_297.13");
             return good(w);
         },
         "could not write " + destination().string()},
        {"SYSTEM.CNF not writable",
         [&](const fs::path& w, const fs::path& folder) {
             fs::create_directories(folder / "SYSTEM.CNF" / "x");
             return good(w);
         },
         "could not extract SYSTEM.CNF"},
        {"MODULES unreadable",
         [](const fs::path& w, const fs::path&) {
             return patched(w, "a.iso", {{"patch-record", "MODULES", "extent", "0"}});
         },
         "unreadable MODULES folder on the disc"},
        {"module not writable",
         [&](const fs::path& w, const fs::path& folder) {
             fs::create_directories(folder / "MODULES" / "PADMAN.IRX" / "x");
             return good(w);
         },
         "could not extract MODULES\\PADMAN.IRX"},
        {"no boot program",
         [](const fs::path& w, const fs::path&) {
             return makeIso(w, "a.iso", {{"SYSTEM.CNF", "c"}, {"MODULES/M.IRX", "m"}});
         },
         "SLUS_297.13 not found on this disc: it is not the US release of Veskar II "
         "(SLUS-29713)"},
        {"boot program listed twice, the genuine copy first",
         [](const fs::path& w, const fs::path&) { return doubledBootIso(w, "a.iso", true); },
         "SLUS_297.13 is listed twice on this disc: it is not the US release of Veskar II "
         "(SLUS-29713)"},
        {"boot program listed twice, the genuine copy last",
         [](const fs::path& w, const fs::path&) { return doubledBootIso(w, "a.iso", false); },
         "SLUS_297.13 is listed twice on this disc: it is not the US release of Veskar II "
         "(SLUS-29713)"},
        {"no SYSTEM.CNF",
         [](const fs::path& w, const fs::path&) {
             // The one-byte boot program is not the genuine one, but that gives a warning at most;
             // the missing SYSTEM.CNF is what stops the extraction.
             return makeIso(w, "a.iso", {{"SLUS_297.13", "b"}, {"MODULES/M.IRX", "m"}});
         },
         "SYSTEM.CNF or the MODULES folder is missing on this disc"},
        {"no MODULES",
         [](const fs::path& w, const fs::path&) {
             return makeIso(w, "a.iso", {{"SLUS_297.13", "b"}, {"SYSTEM.CNF", "c"}});
         },
         "SYSTEM.CNF or the MODULES folder is missing on this disc"},
        {"marker not writable",
         [&](const fs::path& w, const fs::path& folder) {
             // The marker's own place is blocked, so everything else can be copied and the call
             // must still report failure.
             fs::create_directories(folder / "extracted.ok" / "x");
             return good(w);
         },
         "could not write the extraction marker"},
    };
    for (const ExtractCase& c : cases) {
        std::error_code ec;
        // All cases share one temporary folder, so it is emptied each time. Obstacles and copied
        // files from the case before would otherwise change the result.
        fs::remove_all(t_.path(), ec);
        fs::create_directories(t_.path());
        const fs::path iso = c.make(t_.path(), folder());
        EXPECT_FALSE(extract(iso)) << c.what;
        // For a missing image, "cannot open the disc image " is completed with the path that make
        // returned. back() needs a text that is not empty, so each case must give one.
        if (c.error.back() == ' ') {
            EXPECT_EQ(error_, c.error + iso.string()) << c.what;
        } else {
            EXPECT_EQ(error_, c.error) << c.what;
        }
        // Asks for a regular file instead of mere existence, because one case puts a folder at
        // this path on purpose.
        EXPECT_FALSE(fs::is_regular_file(folder() / "extracted.ok")) << c.what;
    }
}

TEST_F(Extraction, CurrentOnlyWithTheExactMarkerOfThePresentLength) {
    const fs::path iso = makeIso(t_.path(), "a.iso", usDiscFiles());
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso));
    ASSERT_TRUE(extract(iso)) << error_;
    EXPECT_TRUE(veskar2::extractionCurrent(destination(), iso));

    const std::string marker = readAll(folder() / "extracted.ok");
    // Replaces the last line feed by CR LF and leaves the values as they were: even a marker that
    // differs just in a line ending is not accepted. Restoring the text makes it valid again, so
    // the ending was the cause.
    writeAll(folder() / "extracted.ok", marker.substr(0, marker.size() - 1) + "\r\n");
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso)) << "CR LF";
    writeAll(folder() / "extracted.ok", marker);
    EXPECT_TRUE(veskar2::extractionCurrent(destination(), iso));

    // A new length makes the extraction stale; extracting again renews it.
    ASSERT_EQ(runTool({"truncate", "-s", "+2048", iso.string()}), 0);
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso));
    ASSERT_TRUE(extract(iso)) << error_;
    EXPECT_EQ(readAll(folder() / "extracted.ok"), fixtureMarker(iso));
    EXPECT_TRUE(veskar2::extractionCurrent(destination(), iso));

    // The marker is still there and still correct, but it does not stand in for the file it
    // describes.
    fs::remove(destination());
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso)) << "no boot program";
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), t_.path() / "none.iso"));
}

// The copy of the boot program is what runs: one changed in place, cut,
// grown or replaced is no longer current, whatever the image's length says.
TEST_F(Extraction, AChangedCopyOfTheBootProgramIsNotCurrent) {
    const fs::path iso = makeIso(t_.path(), "a.iso", usDiscFiles());
    std::string edited = fixtureBoot();
    // Flips one bit in the middle and keeps the size, so a comparison of lengths cannot notice it;
    // the digest of the copy must be taken.
    edited[edited.size() / 2] ^= 0x01;
    const std::string cases[] = {edited, fixtureBoot().substr(0, fixtureBoot().size() - 1),
                                 fixtureBoot() + "x", "another program"};
    for (const std::string& copy : cases) {
        // Each round extracts again to undo the previous change, and the check that follows makes
        // sure the copy was current before it is altered.
        ASSERT_TRUE(extract(iso)) << error_;
        ASSERT_TRUE(veskar2::extractionCurrent(destination(), iso));
        writeAll(destination(), copy);
        EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso)) << copy.size();
    }
    // A marker naming the changed copy's size but not its digest.
    ASSERT_TRUE(extract(iso)) << error_;
    writeAll(destination(), edited);
    std::string marker = readAll(folder() / "extracted.ok");
    // The marker ends with a line feed, so the character at size - 2 is the last digit of the
    // digest. A 0 becomes 1 and anything else becomes 0, so the digit is sure to change.
    marker[marker.size() - 2] = marker[marker.size() - 2] == '0' ? '1' : '0';
    writeAll(folder() / "extracted.ok", marker);
    EXPECT_FALSE(veskar2::extractionCurrent(destination(), iso));
    // Extracting again must replace both the edited copy and the altered marker, not keep files
    // that already exist.
    ASSERT_TRUE(extract(iso)) << error_;
    EXPECT_EQ(readAll(destination()), fixtureBoot());
    EXPECT_TRUE(veskar2::extractionCurrent(destination(), iso));
}

TEST(WriteFileAtomic, ReplacesTheTargetOrLeavesItUnchanged) {
    TempFolder t;
    const fs::path target = t.path() / "a" / "b" / "file.bin";
    // The folders a and b do not exist yet, so the call must create them.
    EXPECT_TRUE(veskar2::writeFileAtomic(target, {'o', 'n', 'e'}));
    EXPECT_EQ(readAll(target), "one");
    // The stale file is longer than the one byte written next. If it were opened without being
    // emptied, its remaining text would end up in the target.
    writeAll(fs::path(target.string() + ".part"), "a stale part file, longer than the new one");
    EXPECT_TRUE(veskar2::writeFileAtomic(target, {'2'}));
    EXPECT_EQ(readAll(target), "2");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    // Empty contents are valid: the target becomes a file of 0 bytes and does not keep its old
    // text.
    EXPECT_TRUE(veskar2::writeFileAtomic(target, {}));
    EXPECT_EQ(fs::file_size(target), 0u);

    // A folder in the target's place: the rename fails, the folder stays.
    const fs::path folder = t.path() / "dir";
    // The inner folder shows afterwards that the contents survived, not just the outer name.
    fs::create_directories(folder / "inside");
    EXPECT_FALSE(veskar2::writeFileAtomic(folder, {'x'}));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // After a failed rename the part file is removed as well, so a failure leaves nothing beside
    // the target.
    EXPECT_FALSE(fs::exists(folder.string() + ".part"));
    // A file in the place of a parent folder: the open fails.
    writeAll(t.path() / "plain", "p");
    EXPECT_FALSE(veskar2::writeFileAtomic(t.path() / "plain" / "x.bin", {'x'}));
    EXPECT_EQ(readAll(t.path() / "plain"), "p");
}

} // namespace
