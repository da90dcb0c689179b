/*
 * Runs the updater against a local HTTPS server, with real zips, a program folder on disk and a
 * dialog host that answers from a script. The suite makes the zips and the server once. Each
 * UpdaterTest then gets a fresh folder and hooks_, and serveRelease() points those hooks at a
 * release text on that server. A typical test calls Updater::run, then compares its result, the
 * captured log, the recorded box texts and the bytes in the folder. The plain TEST cases check
 * version order, kept paths and the JSON search without any server.
 */
#include "temp_folder.h"
#include "veskar2/updates.h"

#include "local_https.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using veskar2::test::LocalHttps;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does. Comparing the
// result with text that is not empty therefore also proves that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent folders first, so a name such as logs/x works in an empty folder. The stream is
// a temporary, so the file is closed before the function returns.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Records the text of every box before answering, so questions and failure messages land in one
// list in the order shown. After an accepted update that fails, texts[0] is the question and
// texts[1] the message. The answer field matters only for yes/no boxes.
class ScriptedDialogs : public veskar2::DialogHost {
public:
    bool answer = true;
    bool display = true;
    std::vector<std::string> texts;
    bool canAsk() override { return display; }
    bool showBox(std::string_view, std::string_view text, veskar2::BoxIcon,
                 veskar2::BoxButtons buttons) override {
        texts.emplace_back(text);
        return buttons == veskar2::BoxButtons::yesNo ? answer : true;
    }
    fs::path pickFile(std::string_view, const fs::path&,
                      const std::vector<veskar2::FileFilter>&) override {
        return {};
    }
};

// Compared as the whole text, both in a box and on standard error, so a change of wording in the
// updater has to be made here too.
const char* kNotChanged = "The update could not be installed. The game was not changed.";

class UpdaterTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The environment is cleared here because a
    // proxy variable or RECOMPLAUNCHER from the caller's shell would change what the updater does.
    // The served folder and its zips are made before the server that uses the folder as its root.
    static void SetUpTestSuite() {
        veskar2::test::clearProxies();
        ::unsetenv("RECOMPLAUNCHER");
        base_ = new fs::path(vxtest::scratchBase() / ("vx_updater_" + std::to_string(::getpid())));
        fs::remove_all(*base_);
        fs::create_directories(*base_ / "served");
        for (const char* kind : {"good", "hostile"}) {
            const std::string command =
                std::string("python3 '") + VX_MAKE_RELEASE + "' '" +
                (*base_ / "served" / (std::string(kind) + "-Linux-x64.zip")).string() + "' " + kind;
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        server_ = new LocalHttps("good", *base_ / "served");
    }
    // The server is stopped before the folder it serves from is removed, and base_ is deleted last
    // because the removal still needs the path.
    static void TearDownTestSuite() {
        delete server_;
        fs::remove_all(*base_);
        delete base_;
    }

    // Builds an installed program whose files all say "old" and their name, so a test can tell
    // from the bytes which version is in place. The folder carries the test's name, which keeps
    // tests apart, and leftovers of an earlier run are removed first.
    void SetUp() override {
        program_ = *base_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(program_);
        for (const char* name : {"veskar2", "libfake.so", "a.txt", "b.txt", "c.txt"}) {
            writeFile(program_ / name, std::string("old ") + name);
        }
        writeFile(program_ / "veskar2.ini", "player settings");
        writeFile(program_ / "logs/x", "player log");
        hooks_.programFolder = program_;
        hooks_.caFile = LocalHttps::caFile();
        // Only the address is stored, which is fine because dialogs_ and hooks_ belong to the same
        // fixture object.
        hooks_.dialogs = &dialogs_;
        // This is the real start function, so a successful update does launch the program it has
        // just installed.
        hooks_.startProgram = veskar2::startUpdatedProgram;
    }

    // A GitHub-shaped release text for `zip` served here, with `digest`.
    static std::string releaseJson(const std::string& tag, const std::string& zip,
                                   const std::string& digest) {
        const std::string url = server_->url("/files/" + zip);
        // The two assets are arranged to catch a careless reader. The signature comes first, with
        // a digest of 64 letters a, and its address differs from the zip's only by the .sig
        // ending. The zip's digest stands before its address, so taking the first asset, or the
        // first digest after the address, gives a wrong result.
        return "{\n  \"tag_name\": \"" + tag +
               "\",\n  \"assets\": [\n    {\"name\": \"sig\", \"browser_download_url\": \"" + url +
               ".sig\", \"digest\": \"sha256:" + std::string(64, 'a') +
               "\"},\n    {\"name\": \"zip\", \"digest\": \"" + digest +
               "\", \"browser_download_url\": \"" + url + "\"}\n  ]\n}\n";
    }
    // Writes the text under a new name at each call, release1.json, then release2.json, and points
    // hooks_.releaseUrl at it. It has to be called before run() or fetchLatestRelease(). A file
    // put in the served folder is asked for under /files/.
    void serveRelease(const std::string& json) {
        static int serial = 0;
        const std::string name = "release" + std::to_string(++serial) + ".json";
        writeFile(*base_ / "served" / name, json);
        hooks_.releaseUrl = server_->url("/files/" + name);
    }
    // Hashes the zip on disk, so the digest stays right when the release script makes different
    // bytes.
    static std::string goodDigest(const std::string& zip = "good-Linux-x64.zip") {
        return "sha256:" + veskar2::sha256OfFile(*base_ / "served" / zip);
    }
    // An install that fails at c.txt (its old copy's name is taken by a
    // folder) and whose rollback cannot rename b.txt.old back; the log.
    std::string installWhileBOldCannotReturn() {
        // A file cannot be renamed onto a folder, so moving c.txt to c.txt.old fails.
        writeFile(program_ / "c.txt.old/inside", "blocks the move aside");
        // Refuses only moves that start at b.txt.old. Moving b.txt away still works, so the
        // install gets as far as c.txt and the refusal is met on the way back. Every other move is
        // a real rename that reports failure as false.
        hooks_.renameFile = [](const fs::path& from, const fs::path& to) {
            if (from.filename() == "b.txt.old") {
                return false;
            }
            std::error_code ec;
            fs::rename(from, to, ec);
            return !ec;
        };
        serveRelease(releaseJson("1.0.4", "good-Linux-x64.zip", goodDigest()));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
        return testing::internal::GetCapturedStdout();
    }
    // The folder's files and their bytes, the update folder left out.
    std::map<std::string, std::string> snapshot() const {
        // Keys are paths relative to the program folder, so two snapshots are equal only when the
        // same names hold the same bytes. Folders are entered as "<dir>", which makes an added or
        // lost empty folder show up as well.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(program_)) {
            const std::string rel = e.path().lexically_relative(program_).string();
            // The test is on the start of the relative path, so it leaves out update,
            // update/updater.lock and any other path that begins with that word.
            if (rel.rfind("update", 0) == 0) {
                continue;
            }
            // Reading follows links, so a link is entered with the bytes of its target. A test
            // that cares whether a name is still a link must ask for that separately.
            out[rel] = e.is_directory() ? "<dir>" : readFile(e.path());
        }
        return out;
    }

    // These two are shared by the whole suite. The members below them are new for each test,
    // because GoogleTest makes a fixture object per test.
    static inline fs::path* base_ = nullptr;
    static inline LocalHttps* server_ = nullptr;
    fs::path program_;
    ScriptedDialogs dialogs_;
    veskar2::UpdateHooks hooks_;
};

TEST_F(UpdaterTest, AnUpdateReplacesTheFilesKeepsThePlayersAndStartsTheNewProgram) {
    serveRelease(releaseJson("v1.0.4", "good-Linux-x64.zip", goodDigest()));
    testing::internal::CaptureStdout();
    const bool updated = veskar2::Updater::run(true, hooks_);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updated) << log;
    // Only the question was shown: a successful update adds no second box.
    ASSERT_EQ(dialogs_.texts.size(), 1u) << log;
    EXPECT_EQ(dialogs_.texts[0],
              "Veskar II PC v1.0.4 is available (you have 1.0.3).\n\nUpdate now? Your settings, "
              "saves and game files are not changed.");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        EXPECT_EQ(readFile(program_ / name), std::string("new ") + name);
        // The replaced files stay beside the new ones as .old copies until cleanupOldFiles() is
        // called further down.
        EXPECT_EQ(readFile(program_ / (std::string(name) + ".old")), std::string("old ") + name);
    }
    EXPECT_EQ(readFile(program_ / "veskar2.ini"), "player settings");
    EXPECT_EQ(readFile(program_ / "logs/x"), "player log");
    EXPECT_FALSE(fs::exists(program_ / "veskar2-1.0.4"));
    std::vector<std::string> update;
    for (const auto& e : fs::directory_iterator(program_ / "update")) {
        update.push_back(e.path().filename().string());
    }
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison.
    std::sort(update.begin(), update.end());
    EXPECT_EQ(update, (std::vector<std::string>{"old-files.txt", "updater.lock"}));
    // The list has one line per replaced file, the path of its .old copy, in name order. The kept
    // veskar2.ini and logs/x do not appear in it.
    std::string expectedList;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "libfake.so", "veskar2"}) {
        expectedList += (program_ / name).string() + ".old\n";
    }
    EXPECT_EQ(readFile(program_ / "update/old-files.txt"), expectedList);

    // The new program runs with this process's arguments.
    std::string own;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        // The arguments in cmdline each end with a zero byte. This first read drops the program's
        // own name, and the loop turns the rest into lines: "test", "--x", "y" becomes "--x\ny\n".
        std::getline(in, arg, '\0');
        while (std::getline(in, arg, '\0')) {
            own += arg + "\n";
        }
    }
    // However long the start takes; one that never comes is a hang the
    // test's time limit reports.
    while (!fs::exists(program_ / "started.txt")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(readFile(program_ / "started.txt"), own);

    // Takes away the .old copies and the list that names them, while the new files must stay.
    veskar2::Updater::cleanupOldFiles(program_);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "libfake.so", "veskar2"}) {
        EXPECT_FALSE(fs::exists(program_ / (std::string(name) + ".old")));
        EXPECT_TRUE(fs::exists(program_ / name));
    }
    EXPECT_FALSE(fs::exists(program_ / "update/old-files.txt"));
}

TEST_F(UpdaterTest, CleanupRemovesOnlyListedOldFilesInsideTheFolder) {
    const fs::path outside = *base_ / "outside.old";
    writeFile(outside, "o");
    writeFile(program_ / "keep.txt", "k");
    writeFile(program_ / "sub/gone.old", "g");
    writeFile(program_ / "UPPER.OLD", "u");
    // Only the first line may be acted on. The second lies outside the folder, the third does not
    // end in .old, the fourth begins with the program folder but leaves it through "..", and the
    // fifth has the ending in capitals. The list itself goes even though four of its lines are
    // refused.
    writeFile(program_ / "update/old-files.txt",
              (program_ / "sub/gone.old").string() + "\n" + outside.string() + "\n" +
                  (program_ / "keep.txt").string() + "\n" + (program_ / "../outside.old").string() +
                  "\n" + (program_ / "UPPER.OLD").string() + "\n");
    veskar2::Updater::cleanupOldFiles(program_);
    EXPECT_FALSE(fs::exists(program_ / "sub/gone.old"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(program_ / "keep.txt"));
    EXPECT_TRUE(fs::exists(program_ / "UPPER.OLD"));
    EXPECT_FALSE(fs::exists(program_ / "update/old-files.txt"));
}

TEST_F(UpdaterTest, AFailureAtTheThirdFileRollsTheFirstTwoBack) {
    const auto before = snapshot();
    writeFile(program_ / "c.txt.old/inside", "blocks the move aside");
    // Taken after the block is in place, because the blocking folder is not the updater's and must
    // survive the rollback too.
    const auto withBlock = snapshot();
    serveRelease(releaseJson("1.0.4", "good-Linux-x64.zip", goodDigest()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[veskar2] update: could not replace the files; rolled back\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(snapshot(), withBlock);
    // The first text is the question, the second the failure message.
    ASSERT_EQ(dialogs_.texts.size(), 2u);
    EXPECT_EQ(dialogs_.texts[1], kNotChanged);
    EXPECT_FALSE(fs::exists(program_ / "started.txt"));
    // After a full rollback there are no old copies left to clean up, so no list may stay behind.
    EXPECT_FALSE(fs::exists(program_ / "update/old-files.txt"));
    (void)before;
}

TEST_F(UpdaterTest, ALinkInTheWayRollsBackAndIsNeverWrittenThrough) {
    const fs::path outside =
        *base_ /
        (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".outside");
    writeFile(outside, "not the program's");
    fs::remove(program_ / "c.txt");
    // The program's own file is now a link to a file outside the folder. Writing the new c.txt
    // through it would change that outside file.
    fs::create_symlink(outside, program_ / "c.txt");
    const auto before = snapshot();
    serveRelease(releaseJson("1.0.4", "good-Linux-x64.zip", goodDigest()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("could not replace the files; rolled back"), std::string::npos) << log;
    EXPECT_EQ(snapshot(), before);
    // The snapshot sees only the target's bytes, so it would not notice a plain file with the same
    // text in the link's place.
    EXPECT_TRUE(fs::is_symlink(program_ / "c.txt"));
    EXPECT_EQ(readFile(outside), "not the program's");
    EXPECT_FALSE(fs::exists(program_ / "a.txt.old"));
}

TEST_F(UpdaterTest, AFileThatCannotBePutBackKeepsItsOldCopyAndIsNamed) {
    const std::string log = installWhileBOldCannotReturn();
    EXPECT_NE(log.find("[veskar2] update: could not put back " + (program_ / "b.txt").string() +
                       "; its old copy stays as " + (program_ / "b.txt.old").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(program_ / "b.txt.old"), "old b.txt");
    // One file that cannot return does not stop the rollback of the others.
    EXPECT_EQ(readFile(program_ / "a.txt"), "old a.txt");
    ASSERT_EQ(dialogs_.texts.size(), 2u);
    // This is a different message from kNotChanged, because the folder is no longer as it was.
    EXPECT_EQ(dialogs_.texts[1],
              "The update could not be installed, and some files could not be put back: see "
              "logs/veskar2.log.");
}

// The rollback never leaves a name empty: when an old copy cannot return,
// the new file stays in its place, and the log does not call it rolled back.
TEST_F(UpdaterTest, AFileWhoseOldCopyCannotReturnKeepsTheNewOne) {
    const std::string log = installWhileBOldCannotReturn();
    // The updater had already put the new b.txt in place, and it stays there while the old bytes
    // wait in b.txt.old.
    EXPECT_EQ(readFile(program_ / "b.txt"), "new b.txt");
    EXPECT_EQ(readFile(program_ / "b.txt.old"), "old b.txt");
    EXPECT_EQ(readFile(program_ / "a.txt"), "old a.txt");
    EXPECT_FALSE(fs::exists(program_ / "a.txt.old"));
    EXPECT_EQ(readFile(program_ / "veskar2"), "old veskar2");
    // The line break belongs to the search: it matches the end of the log line that a complete
    // rollback writes.
    EXPECT_EQ(log.find("rolled back\n"), std::string::npos) << log;
    for (const auto& e : fs::directory_iterator(program_)) {
        // No file with .update-new in its name may be left at the top of the program folder, even
        // after a rollback that was only partly possible.
        EXPECT_EQ(e.path().string().find(".update-new"), std::string::npos) << e.path();
    }
}

TEST_F(UpdaterTest, ABadPinAHostileZipOrAnUntrustedServerLeaveTheFolderAsItWas) {
    const auto before = snapshot();
    struct Case {
        const char* name;
        std::string zip;
        std::string digest;
        std::string logLine;
    };
    // Cuts off "sha256:", which is 7 characters long, and keeps the 64 hex digits.
    std::string upper = goodDigest().substr(7);
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Each case fails at a different point or for a different reason. The upper-case pin names the
    // right hash but is still refused, so the comparison is by exact text. The hostile zip comes
    // with its true digest, so it passes the hash check and has to be stopped while unpacking. The
    // missing zip has a valid digest but no file behind its address.
    const Case cases[] = {
        {"wrong pin", "good-Linux-x64.zip", "sha256:" + std::string(64, '0'),
         "the download did not match GitHub's SHA-256: not installed"},
        {"upper-case pin", "good-Linux-x64.zip", "sha256:" + upper,
         "the download did not match GitHub's SHA-256: not installed"},
        {"hostile zip", "hostile-Linux-x64.zip", goodDigest("hostile-Linux-x64.zip"),
         "could not unpack the download"},
        {"missing zip", "none-Linux-x64.zip", goodDigest(), "download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of two below is per case, so the texts of the case before must go.
        dialogs_.texts.clear();
        serveRelease(releaseJson("1.0.4", c.zip, c.digest));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[veskar2] update: " + c.logLine + "\n"), std::string::npos) << log;
        EXPECT_EQ(snapshot(), before);
        ASSERT_EQ(dialogs_.texts.size(), 2u);
        EXPECT_EQ(dialogs_.texts[1], kNotChanged);
        // This is one level above the program folder, where an unpacked path that climbs out with
        // ".." would land.
        EXPECT_FALSE(fs::exists(*base_ / "escaped.txt"));
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(program_ / "update")) {
        left.push_back(e.path().filename().string());
    }
    // The download and anything unpacked from it are gone after each failure; only the lock file
    // stays.
    EXPECT_EQ(left, std::vector<std::string>{"updater.lock"});

    // A release service whose certificate the tests do not trust is never
    // asked further.
    LocalHttps untrusted("self", *base_ / "served");
    dialogs_.texts.clear();
    serveRelease(releaseJson("1.0.4", "good-Linux-x64.zip", goodDigest()));
    // Keeps the path, such as /files/release5.json, and changes only the server. Both servers
    // share one root folder, so the certificate is the only thing that can make this check fail.
    hooks_.releaseUrl = untrusted.url(hooks_.releaseUrl.substr(hooks_.releaseUrl.find("/files/")));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("check failed: asking 127.0.0.1: the secure (TLS) check"), std::string::npos)
        << log;
    // The check fails before a release is known, so there is neither a question nor a failure box.
    EXPECT_TRUE(dialogs_.texts.empty());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(UpdaterTest, WithoutADisplayTheQuestionIsNoAndFailuresGoToStandardError) {
    const auto before = snapshot();
    dialogs_.display = false;
    serveRelease(releaseJson("1.0.4", "good-Linux-x64.zip", goodDigest()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    // The text is not needed, but the capture has to be ended before the next one can begin.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dialogs_.texts.empty());
    EXPECT_EQ(snapshot(), before);

    veskar2::ReleaseInfo release;
    // install() is called directly because run() stops at the unanswered question. The digest of
    // 64 zeros does not fit the zip, which makes the install fail after the download.
    release.tag = "1.0.4";
    release.downloadUrl = server_->url("/files/good-Linux-x64.zip");
    release.sha256 = std::string(64, '0');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(veskar2::Updater::install(release, hooks_));
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Standard error must hold this one line and nothing else; without a display it takes the
    // place of the box.
    EXPECT_EQ(err, std::string("[veskar2] ") + kNotChanged + "\n");
    EXPECT_TRUE(dialogs_.texts.empty());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(UpdaterTest, TheReleaseTextTagsAssetsAndDigests) {
    // Names under .invalid never resolve. That does no harm here, since fetchLatestRelease() only
    // reads the release text and does not ask for the zip.
    const std::string url = "https://example.invalid/x-Linux-x64.zip";
    const std::string hex(64, 'b');
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    // The digest is put in as raw JSON, so callers bring their own quotes. That lets one case pass
    // a bare null.
    const auto one = [&](const std::string& tag, const std::string& asset,
                         const std::string& digest) {
        return "{\"tag_name\": \"" + tag + "\", \"assets\": [{\"browser_download_url\": \"" +
               asset + "\", \"digest\": " + digest + "}]}";
    };
    const std::string good = "\"sha256:" + hex + "\"";
    // A tag needs exactly three numbers, with v or V allowed in front. The asset's address must
    // end in -Linux-x64.zip and have something before that ending. The digest must be "sha256:"
    // and 64 characters, and it may stand before or after the address, but it must belong to the
    // same asset: one taken from the next asset would pin the wrong file.
    const Case cases[] = {
        {"v1.0.4", one("v1.0.4", url, good), true},
        {"V1.0.4", one("V1.0.4", url, good), true},
        {"1.0.10", one("1.0.10", url, good), true},
        {"1.0", one("1.0", url, good), false},
        {"1.0.4.1", one("1.0.4.1", url, good), false},
        {"1..4", one("1..4", url, good), false},
        {"1.0.", one("1.0.", url, good), false},
        {"v", one("v", url, good), false},
        {"signature only", one("1.0.4", url + ".sig", good), false},
        {"bare suffix", one("1.0.4", "-Linux-x64.zip", good), false},
        {"windows zip", one("1.0.4", "https://e.invalid/x-Windows-x64.zip", good), false},
        {"null digest", one("1.0.4", url, "null"), false},
        {"sha1 digest", one("1.0.4", url, "\"sha1:" + std::string(40, 'c') + "\""), false},
        {"63 characters", one("1.0.4", url, "\"sha256:" + hex.substr(1) + "\""), false},
        {"digest before the address",
         "{\"tag_name\": \"1.0.4\", \"assets\": [{\"digest\": " + good +
             ", \"browser_download_url\": \"" + url + "\"}]}",
         true},
        {"digest only of the next asset",
         "{\"tag_name\": \"1.0.4\", \"assets\": [{\"browser_download_url\": \"" + url +
             "\"}, {\"browser_download_url\": \"b\", \"digest\": " + good + "}]}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveRelease(c.json);
        veskar2::ReleaseInfo release;
        EXPECT_EQ(veskar2::Updater::fetchLatestRelease(release, hooks_), c.ok);
        if (c.ok) {
            EXPECT_EQ(release.downloadUrl, url);
            EXPECT_EQ(release.sha256, hex);
        }
    }
    // Two matching assets: the first one listed.
    serveRelease("{\"tag_name\": \"1.0.4\", \"assets\": [{\"browser_download_url\": \"" + url +
                 "\", \"digest\": " + good +
                 "}, {\"browser_download_url\": \"https://e.invalid/y-Linux-x64.zip\", "
                 "\"digest\": \"sha256:" +
                 std::string(64, 'c') + "\"}]}");
    veskar2::ReleaseInfo release;
    ASSERT_TRUE(veskar2::Updater::fetchLatestRelease(release, hooks_));
    // The first asset's digest is all b and the second's all c, so this shows which one was taken.
    EXPECT_EQ(release.sha256, hex);
    // Up to date: no question.
    serveRelease(one("1.0.3", url, good));
    // The served tag equals the program's own version, 1.0.3, and equal does not count as newer.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[veskar2] update: up to date\n"),
              std::string::npos);
    EXPECT_TRUE(dialogs_.texts.empty());
}

TEST(UpdaterVersions, VersionsCompareAsIntegers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"v1.0.4", "1.0.3", true},
        {"V1.0.4", "1.0.3", true},
        {"1.0.10", "1.0.3", true},
        {"1.0.3", "1.0.3", false},
        {"1.0", "1.0.3", false},
        {"1.0.3.1", "1.0.3", true},
        {"1.0.", "1.0", false},
        {"1..4", "1.0.3", true},
        {"1.0.2", "1.0.3", false},
        {"1.0.99999999999", "1.0.2147483647", false},
        {"1.0.99999999999", "1.0.2147483646", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::isNewerVersion(c.a, c.b), c.newer) << c.a << " " << c.b;
    }
    EXPECT_EQ(veskar2::parseVersion("v1.0.4"), (std::vector<int>{1, 0, 4}));
    // A dot at the end adds no number, while an empty part between two dots counts as 0, as the
    // next line shows.
    EXPECT_EQ(veskar2::parseVersion("1.0."), (std::vector<int>{1, 0}));
    EXPECT_EQ(veskar2::parseVersion("1..4"), (std::vector<int>{1, 0, 4}));
    EXPECT_EQ(veskar2::parseVersion("1.0.99999999999"), (std::vector<int>{1, 0, 2147483647}));
    // The question's wording and the tags used in these tests rest on this version, so raising it
    // means changing them as well.
    EXPECT_EQ(std::string(veskar2::programVersion()), "1.0.3");
}

TEST(UpdaterKeptPaths, ThePlayersFilesAreKept) {
    struct Case {
        const char* path;
        bool kept;
    };
    // Folder names count only as the first part of the path and only as a whole, in any letter
    // case: logs/x is kept, lib/logs/x and gamedata/x are not. The settings file is kept in a
    // subfolder too, but a longer name such as veskar2.ini.bak is not.
    const Case cases[] = {
        {"veskar2.ini", true}, {"sub/VESKAR2.INI", true},
        {"logs/x", true},      {"MC0/card", true},
        {"mc1/a", true},       {"backups/b", true},
        {"game/disc/x", true}, {"update/x", true},
        {"movies/m", true},    {"Textures/t.png", true},
        {"maps/m", true},      {"veskar2", false},
        {"lib/logs/x", false}, {"veskar2.ini.bak", false},
        {"gamedata/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::Updater::isKeptPath(c.path), c.kept) << c.path;
    }
}

TEST(UpdaterJson, FindJsonStringIsAPlainTextSearch) {
    // A raw string, so the backslash before the inner quote really is part of the text searched.
    const std::string json = R"({"a": "one", "n": 5, "b":"two\"x", "c": null, "d": "z"})";
    std::size_t at = 0;
    EXPECT_EQ(veskar2::findJsonString(json, "a", 0, &at), "one");
    // The position handed back is that of a quote, not of the value's first letter.
    EXPECT_EQ(json[at], '"');
    // Escapes are not understood: the value ends at the first quote, so two\"x gives only two and
    // the backslash.
    EXPECT_EQ(veskar2::findJsonString(json, "b", 0), "two\\");
    // A value that is no string gives the next quoted text: here the next key.
    EXPECT_EQ(veskar2::findJsonString(json, "c", 0), "d");
    // The key a begins at index 1, so a search from index 5 has already passed it and finds
    // nothing.
    EXPECT_EQ(veskar2::findJsonString(json, "a", 5), "");
    EXPECT_EQ(veskar2::findJsonString(json, "missing", 0), "");
    // The key is longer than the whole text, which must end in an empty result and not in a read
    // past the end.
    EXPECT_EQ(veskar2::findJsonString("{}", "long key", 0), "");
}

TEST_F(UpdaterTest, TheLauncherOrASecondProcessHoldingTheLockSkipsTheCheck) {
    // Nothing may be asked: the address would fail loudly.
    hooks_.releaseUrl = "https://127.0.0.1:9/never";
    for (const char* value : {"1", "yes"}) {
        ::setenv("RECOMPLAUNCHER", value, 1);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
        // Not even a log line is written when the launcher is in charge.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
    }
    ::unsetenv("RECOMPLAUNCHER");
    testing::internal::CaptureStdout();
    // With false as the first argument the check is skipped just as silently.
    EXPECT_FALSE(veskar2::Updater::run(false, hooks_));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const fs::path other = *base_ / "locked";
    fs::create_directories(other / "update");
    // Two pipes keep the processes in step. The child writes to ready once it has tried to take
    // the lock, then waits on release, so it holds the lock until the parent has finished its
    // runs.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. A normal exit would run the static destructors it
    // inherited, among them the one that removes the certificate folder the parent still uses.
    if (child == 0) {
        const int fd = ::open((other / "update/updater.lock").c_str(), O_RDWR | O_CREAT, 0644);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        char byte = locked ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child reports. A byte of 1 means the lock is held; without that the silent
    // runs below would prove nothing.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    hooks_.programFolder = other;
    for (const char* value : {"0", ""}) {
        ::setenv("RECOMPLAUNCHER", value, 1);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    ::unsetenv("RECOMPLAUNCHER");
    (void)!::write(release[1], &byte, 1);
    // Waiting for the child to end matters: its lock is released when the process closes its file,
    // and the last run below needs the lock free.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
    // With the lock free the check runs (and fails on the closed port).
    testing::internal::CaptureStdout();
    EXPECT_FALSE(veskar2::Updater::run(true, hooks_));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("check failed"), std::string::npos);
}

} // namespace
