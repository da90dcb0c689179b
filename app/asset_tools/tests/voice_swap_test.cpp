// The Japanese voices over a sparse pair of images that a script writes in
// the layout of the two releases: what the swap finds in them, what its hook
// hands the game and the sound module, and what the check tool says.
#include "../src/voice_check_seam.h"
#include "ai_movie_test_support.h"
#include "file_contents.h"
#include "temp_folder.h"
#include "veskar2/asset_tools.h"
#include "veskar2/japanese_voice.h"

#include "runtime/iop/disc_read_hook.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace veskar2;

// Holds the voice code against two witnesses: the JSON that the image scripts print, and bytes
// read straight from the image files. The fixture makes a fresh pair of images for each of its
// tests; jsonNumber picks values out of the JSON and readAt fetches raw sectors. Code that may
// install the swap or change the check's reader runs through inChild, which hands its exit code
// and output back to the parent, so that state ends with the child. Changes to the image files
// last longer and are seen by later children of the same test.
constexpr std::uint64_t sectorBytes = 2048;

// A failing command is recorded as a test failure but does not stop the caller, who still gets
// what was printed and has to check for an empty result.
std::string runCommand(const std::string& command) {
    int code = -1;
    std::string out = vxtest::commandOutput(command, &code);
    EXPECT_EQ(code, 0) << command;
    return out;
}

// The number after "key": in the JSON object that follows "name": (or in
// the whole text when name is empty).
long long jsonNumber(const std::string& json, const std::string& name, const std::string& key) {
    // The quotes and the colon are part of the search text, so "ans" does not match "ans_length".
    // A missing name gives npos, from which the key search finds nothing either, so both cases end
    // in the failure below. The search does not stop at the end of the named object, so that
    // object has to hold the key.
    std::size_t at = name.empty() ? 0 : json.find("\"" + name + "\":");
    at = json.find("\"" + key + "\":", at);
    if (at == std::string::npos) {
        ADD_FAILURE() << key << " missing in " << json;
        return -1;
    }
    const std::string rest = json.substr(json.find(':', at) + 1);
    // Booleans come back as 1 and 0, judged by their first letter, so callers can compare them
    // like the other numbers.
    if (rest.find_first_not_of(' ') != std::string::npos &&
        rest[rest.find_first_not_of(' ')] == 't') {
        return 1;
    }
    if (rest[rest.find_first_not_of(' ')] == 'f') {
        return 0;
    }
    // stoll skips leading blanks and stops at the first character that is not part of the number,
    // such as the comma after it.
    return std::stoll(rest);
}

// What is left of a finished child. The code is its exit status, or 128 plus the signal number
// when a signal ended it, so an abort (signal 6) shows as 134.
struct ChildRun {
    int code = -1;
    std::string out;
    std::string err;
};

// The body in a forked child (the swap and its hook stay for the rest of a
// process), its two output streams kept.
ChildRun inChild(const std::function<int()>& body) {
    // mkstemp writes the real name over the X's, so the templates have to be modifiable strings;
    // the same strings later serve to read and remove the files.
    std::string outName = (vxtest::scratchBase() / "vx_voice_out_XXXXXX").string();
    std::string errName = (vxtest::scratchBase() / "vx_voice_err_XXXXXX").string();
    const int outFile = ::mkstemp(outName.data());
    const int errFile = ::mkstemp(errName.data());
    // Text still buffered at the fork would exist in both processes, and the child would flush its
    // copy into the captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFile, STDOUT_FILENO);
        ::dup2(errFile, STDERR_FILENO);
        int code = body();
        // _exit does not flush the stdio buffers, so without these two calls the end of the
        // child's output would be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        // Expectations that fail in the child are recorded in its own memory, where the parent
        // cannot see them; 99 carries them across in place of the body's code. The child also
        // inherits failures recorded before the fork, so after one failed case the later children
        // of that test report 99 too.
        if (::testing::Test::HasFailure()) {
            code = 99;
        }
        ::_exit(code);
    }
    ::close(outFile);
    ::close(errFile);
    ChildRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The files are read after waitpid, when the child has finished writing them.
    run.out = vxtest::readFile(outName);
    run.err = vxtest::readFile(errName);
    ::unlink(outName.c_str());
    ::unlink(errName.c_str());
    return run;
}

// The buffer starts as zeros, and a read that passes the end of the image leaves the rest so. A
// short read or an image that does not open is not reported.
std::vector<std::uint8_t> readAt(const fs::path& image, std::uint64_t sector, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * sectorBytes));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

class VoiceDiscsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After a fatal failure in SetUp gtest skips the test body, so the tests can count on a
        // folder and a layout.
        ASSERT_FALSE(folder_.path().empty());
        layout_ = runCommand("python3 " VX_MAKE_VOICE_DISCS " " + folder_.path().string());
        ASSERT_FALSE(layout_.empty());
    }
    fs::path us() const { return folder_.path() / "us.img"; }
    fs::path jp() const { return folder_.path() / "jp.img"; }

    vxtest::TempFolder folder_;
    std::string layout_;
};

TEST_F(VoiceDiscsTest, FindsTheFilesTablesAndSpeechAreaAsTheScriptAndAReaderOfItsOwnSay) {
    for (const char* name : {"us", "jp"}) {
        const fs::path image = folder_.path() / (std::string(name) + ".img");
        VoiceDisc disc;
        std::string error;
        ASSERT_TRUE(openVoiceDisc(image, disc, error)) << error;
        const std::string reader = runCommand("python3 " VX_READ_VOICE_DISC " " + image.string());
        for (const std::string& json : {layout_, reader}) {
            // The script's layout holds one object per disc, so its values are looked up under the
            // disc's name; the reader describes a single image and needs no name.
            const std::string in = json == layout_ ? name : "";
            EXPECT_EQ(disc.ans, jsonNumber(json, in, "ans")) << json;
            EXPECT_EQ(disc.cns, jsonNumber(json, in, "cns")) << json;
            EXPECT_EQ(disc.speechLength, jsonNumber(json, in, "speech_length")) << json;
            EXPECT_EQ(disc.speechStart, jsonNumber(json, in, "speech_start")) << json;
            EXPECT_EQ(disc.japanese ? 1 : 0, jsonNumber(json, in, "japanese")) << json;
        }
        EXPECT_EQ(disc.ansLength, jsonNumber(layout_, name, "ans_length"));
        EXPECT_EQ(disc.clipEnd, jsonNumber(layout_, name, "clip_end"));
        // Fatal, because the next check indexes the first element.
        ASSERT_EQ(disc.speeches.size(), voiceSpeechCount);
        // The first speech lies at the start of the speech area.
        EXPECT_EQ(disc.speeches[0].start, disc.speechStart);
    }
}

TEST_F(VoiceDiscsTest, RefusesImagesThatAreNotTheRightRelease) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(openVoiceDiscs(jp(), us()), nullptr);
    EXPECT_EQ(openVoiceDiscs(us(), us()), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    // Comparing the whole text proves that each call prints one line, about its second argument,
    // even where the first image is the wrong one as well.
    EXPECT_EQ(said, "[voice] " + us().string() +
                        " is not the Japanese disc (SLPM-69473)\n"
                        "[voice] " +
                        us().string() + " is not the Japanese disc (SLPM-69473)\n");
    // A refusal gives the wanted 1; an unexpected success would give 0.
    const ChildRun run = inChild([&] { return useJapaneseVoices(jp(), us()) ? 0 : 1; });
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("[voice] Japanese voices not available: English voices stay\n"),
              std::string::npos)
        << run.err;
}

TEST_F(VoiceDiscsTest, TheHookServesTheJapaneseDataAndLeavesTheRestAlone) {
    const ChildRun run = inChild([&] {
        // The 2 tells a swap that could not be installed from a failed expectation, which gives
        // 99.
        if (!useJapaneseVoices(us(), jp())) {
            return 2;
        }
        const JapaneseVoiceSwap& swap = *installedVoiceSwap();
        const VoiceDisc& u = swap.us;
        const VoiceDisc& j = swap.japanese;
        // One disc read as the hook meets it: a start sector on the US disc, a length and who
        // asked. The check gets the buffer after the hook and the untouched US bytes.
        struct Case {
            const char* what;
            std::uint64_t sector;
            std::uint32_t sectors;
            std::uint32_t source; // 1: the sound module
            std::function<void(const std::vector<std::uint8_t>& got,
                               const std::vector<std::uint8_t>& asRead)>
                check;
        };
        // Expected bytes, taken from the Japanese image without going through the swap.
        const auto jpAt = [&](std::uint64_t sector, std::uint32_t sectors) {
            return readAt(jp(), sector, sectors * sectorBytes);
        };
        const auto part = [](const std::vector<std::uint8_t>& v, std::size_t from,
                             std::size_t size) {
            return std::vector<std::uint8_t>(v.begin() + from, v.begin() + from + size);
        };
        // Two movies whose lengths differ by 8 sectors in opposite directions. The next two checks
        // pin this down, because the cases below calculate with it.
        const StoryMovie& shorter = storyMovies[33];
        const StoryMovie& longer = storyMovies[5];
        EXPECT_EQ(shorter.japaneseLength + 8, shorter.usLength);
        EXPECT_EQ(longer.japaneseLength, longer.usLength + 8);
        const std::uint64_t shorterUs = u.cns + shorter.usOffset;
        const std::uint64_t shorterJp = j.cns + shorter.japaneseOffset;
        const std::uint64_t longerUs = u.ans + longer.usOffset;
        const std::uint64_t longerJp = j.ans + longer.japaneseOffset;
        // Sector v + n on the US side stands for sector n of the Japanese speech area.
        const std::uint64_t v = u.cns + virtualSpeechOffset;
        const std::vector<Case> cases = {
            {"the clip table's six sectors", u.ans + clipTableSector, 6, 0,
             [&](const auto& got, const auto& asRead) {
                 EXPECT_EQ(part(got, 0, voiceClipTableBytes),
                           std::vector<std::uint8_t>(j.clipTable.begin(), j.clipTable.end()));
                 // Only the table is replaced; the bytes that follow it in the same read have to
                 // stay as the US image has them.
                 EXPECT_EQ(part(got, voiceClipTableBytes, 220),
                           part(asRead, voiceClipTableBytes, 220));
                 // A nonzero byte here shows that the comparison above did not just match zeros
                 // with zeros.
                 EXPECT_EQ(got[voiceClipTableBytes], 0x54);
             }},
            {"a read starting in the speech tables", u.ans + speechTablesSector + 1, 2, 0,
             [&](const auto& got, const auto& asRead) {
                 // The patched tables are two sectors long, so a read that starts one sector in
                 // gets their second half and then a sector of plain US data.
                 EXPECT_EQ(part(got, 0, 2048),
                           std::vector<std::uint8_t>(swap.patchedSpeechTables.begin() + 2048,
                                                     swap.patchedSpeechTables.end()));
                 EXPECT_EQ(part(got, 2048, 2048), part(asRead, 2048, 2048));
             }},
            {"a read ending in the speech tables", u.ans + speechTablesSector - 1, 2, 0,
             [&](const auto& got, const auto& asRead) {
                 EXPECT_EQ(part(got, 0, 2048), part(asRead, 0, 2048));
                 EXPECT_EQ(part(got, 2048, 2048),
                           std::vector<std::uint8_t>(swap.patchedSpeechTables.begin(),
                                                     swap.patchedSpeechTables.begin() + 2048));
             }},
            {"a sound read 2 sectors before the speech end", v + j.speechLength - 2, 8, 1,
             [&](const auto& got, const auto&) {
                 // Of the 8 sectors 2 still lie inside the speech area; the other 6 are zeros, not
                 // whatever follows that area on the Japanese disc.
                 EXPECT_EQ(part(got, 0, 2 * sectorBytes),
                           jpAt(j.ans + j.speechStart + j.speechLength - 2, 2));
                 EXPECT_EQ(part(got, 2 * sectorBytes, 6 * sectorBytes),
                           std::vector<std::uint8_t>(6 * sectorBytes, 0));
             }},
            {"a movie 8 sectors shorter", shorterUs + shorter.usLength - 16, 16, 0,
             [&](const auto& got, const auto&) {
                 // The read covers the last 16 sectors of the US length, and the Japanese movie
                 // ends 8 sectors earlier. So 8 sectors of movie are left, and the rest is zeros.
                 EXPECT_EQ(part(got, 0, 8 * sectorBytes),
                           jpAt(shorterJp + shorter.usLength - 16, 8));
                 EXPECT_NE(got[4], 0); // a marker of the Japanese movie
                 EXPECT_EQ(part(got, 8 * sectorBytes, 8 * sectorBytes),
                           std::vector<std::uint8_t>(8 * sectorBytes, 0));
             }},
            {"a movie 8 sectors longer", longerUs + longer.usLength - 9, 9, 0,
             [&](const auto& got, const auto&) {
                 // The last 8 sectors of the US length are served from the very end of the longer
                 // movie. With a US length of 100 and a Japanese one of 108, sector 91 comes from
                 // 91, and 92 to 99 come from 100 to 107.
                 EXPECT_EQ(part(got, 0, sectorBytes), jpAt(longerJp + longer.usLength - 9, 1));
                 EXPECT_EQ(part(got, sectorBytes, 8 * sectorBytes),
                           jpAt(longerJp + longer.japaneseLength - 8, 8));
             }},
            {"a movie's first sector", longerUs, 1, 0,
             [&](const auto& got, const auto&) { EXPECT_EQ(got, jpAt(longerJp, 1)); }},
            {"a game read of the clip area", u.cns + swap.clipStarts[5], 2, 0,
             [&](const auto& got, const auto& asRead) { EXPECT_EQ(got, asRead); }},
            {"a sound read of a clip", u.cns + swap.clipStarts[5], 2, 1,
             [&](const auto& got, const auto&) {
                 EXPECT_EQ(got, jpAt(j.cns + swap.clipStarts[5], 2));
             }},
            {"a sound read before the first clip", u.cns, 1, 1,
             [&](const auto& got, const auto&) { EXPECT_EQ(got, jpAt(j.cns, 1)); }},
            {"a sound read of an English speech", u.ans + u.speechStart, 1, 1,
             [&](const auto& got, const auto& asRead) { EXPECT_EQ(got, asRead); }},
            {"a sound read well before the speeches", u.ans + u.speechStart - 4096, 1, 1,
             [&](const auto& got, const auto& asRead) { EXPECT_EQ(got, asRead); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<std::uint8_t> asRead =
                readAt(us(), c.sector, c.sectors * sectorBytes);
            // The hook works in place on a buffer that already holds the US data, so a read it
            // leaves alone comes back equal to asRead.
            std::vector<std::uint8_t> got = asRead;
            plexo::iop::invokeDiscReadHook(static_cast<std::uint32_t>(c.sector), got.data(),
                                           got.size(), c.source);
            c.check(got, asRead);
        }
        return 0;
    });
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The byte counts are sectors times 2048: 8 sectors give 16384 and 2 give 4096. The read at
    // the start of cns lies 2 sectors before clip 0, so its distance prints as "+-2".
    for (const std::string& line :
         {"[voice] Japanese voices from " + jp().string() + "\n",
          std::string("[voice] Japanese clip table handed to the game\n"),
          std::string("[voice] Japanese speech tables handed to the game\n"),
          std::string("[voice] speech at 1386, 16384 bytes\n"),
          std::string("[voice] movie at sector ") + std::to_string(24 + storyMovies[5].usOffset) +
              " from the Japanese disc\n",
          std::string("[voice] clip area read by the EE at sector 22\n"),
          std::string("[voice] clip 5 (+0 sectors), 4096 bytes\n"),
          std::string("[voice] clip 0 (+-2 sectors), 2048 bytes\n"),
          std::string("[voice] a speech was read at its US position, sector 538969\n")}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    // The table reads above have source 0, so no line may name the sound module as the receiver.
    EXPECT_EQ(run.out.find("handed to the sound module"), std::string::npos);
}

TEST(VoiceDiscImage, FindsVersionedNamesInARealImageThenLooksForTheClipTable) {
    vxtest::TempFolder folder;
    const fs::path tree = folder.path() / "tree";
    fs::create_directories(tree);
    vxtest::writeFile(tree / "LINKDATA.ANS", std::string(40 * 2048, '\1'));
    vxtest::writeFile(tree / "LINKDATA.CNS", std::string(2048, '\2'));
    const fs::path image = folder.path() / "small.iso";
    runCommand("xorriso -as mkisofs -quiet -o " + image.string() + " " + tree.string() +
               " 2>/dev/null");
    // Without the version suffix in the image the test would say nothing about versioned names,
    // hence the fatal check on the raw bytes.
    const std::string root = vxtest::readFile(image);
    ASSERT_NE(root.find("LINKDATA.ANS;1"), std::string::npos);
    VoiceDisc disc;
    std::string error;
    EXPECT_FALSE(openVoiceDisc(image, disc, error));
    // Getting as far as the clip table shows that the two files were found under their versioned
    // names.
    EXPECT_EQ(error, "no voice clip table in " + image.string());
    EXPECT_FALSE(openVoiceDisc(folder.path() / "none.iso", disc, error));
    EXPECT_EQ(error, "cannot open " + (folder.path() / "none.iso").string());
    // A file that opens but holds no disc file system gets a message of its own, apart from that
    // for a missing file.
    EXPECT_FALSE(openVoiceDisc(tree / "LINKDATA.ANS", disc, error));
    EXPECT_EQ(error, (tree / "LINKDATA.ANS").string() + " is not a disc image");
}

const char* const allGood = "[voice] check: clip table ok, clips 3016 of 3016, speeches 340 of "
                            "340 (group maxima ok), movies 81 of 81, other sound unchanged\n";

// Stands in for the US image reader and fails just the read that begins at the clip table's first
// byte; other offsets go through. The 24 is the sector where the US ANS data starts in the
// script's images.
bool failClipTable(int fd, std::uint64_t byteOffset, void* buffer, std::size_t length) {
    if (byteOffset == (24 + clipTableSector) * sectorBytes) {
        return false;
    }
    return readImageAt(fd, byteOffset, buffer, length);
}

// One pair of images for all the cases (reading them is what takes the
// time), the one that cuts the Japanese image last.
TEST_F(VoiceDiscsTest, TheCheckPassesOnAMatchingPairAndCountsWhatFails) {
    struct Case {
        const char* what;
        std::function<void()> before;
        const char* line;
        int code;
    };
    const std::vector<Case> cases = {
        {"a matching pair", [] {}, allGood, 0},
        {"the US clip table cannot be read", [] { setVoiceCheckUsRead(&failClipTable); },
         "[voice] check: clip table WRONG, clips 0 of 3016, speeches 340 of 340 (group maxima "
         "ok), movies 81 of 81, other sound unchanged\n",
         1},
        {"the Japanese image ends a sector after its last movie's start",
         [&] {
             // Movie 80 is the last of the 81. One sector of it is left, so its count drops to 80
             // while what lies before it still matches.
             fs::resize_file(jp(), (539540ull + storyMovies[80].japaneseOffset + 1) * sectorBytes);
         },
         "[voice] check: clip table ok, clips 3016 of 3016, speeches 340 of 340 (group maxima "
         "ok), movies 80 of 81, other sound unchanged\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildRun run = inChild([&] {
            // The replaced reader is set in the child and gone with it, whereas the cut image
            // stays cut for any case after it.
            c.before();
            return checkJapaneseVoice(us(), jp());
        });
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
}

} // namespace
