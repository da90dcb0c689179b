// The VU1 state memo: its options, restores of remembered images without a
// list walk, the stamps that stop a restore after new code, the clears, the
// 65,535-image limit and the buckets; the scalar hash against a python3
// port of its steps and the AES hash against an AES round written out from
// FIPS-197.

#include "qnvu/StateMemo.h"

#include "child_run.h"
#include "orvex/microVU/MicroVu.h"
#include "qnvu/Qnvu.h"
#include "temp_folder.h"
#include "vu_encoder.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vuasm;

namespace {

// The E bit stops the program after one more pair has run, so each image below follows kEnd with a
// kNop for that last pair.
const Pair kEnd = {nopLower(), nop() | eBit};
const Pair kNop = {nopLower(), nop()};

// Images as the VU1 machinery uploads them: the whole micro memory.
using Image = std::vector<Pair>;
// The two images already differ in pair 0, so address 0 needs a separate program for each: A ends
// at pair 0, B at pair 1.
const Image kImageA = {kEnd, kNop};
const Image kImageB = {kNop, kEnd, kNop};

// Gives each test an empty code cache, an empty memo and zeroed micro memory. The tests compare
// absolute values such as programTotal and stateMemoStats().images, so anything left from an
// earlier test would break their counts.
class QnvuStateMemo : public ::testing::Test {
protected:
    void SetUp() override {
        QnvuConfig c;
        c.vu1Recompiler = 1;
        std::string error;
        ASSERT_TRUE(qnvuInit(c, &error));
        // Memo on, verify off. The options are set by hand so that the environment of the test
        // process has no say in the results.
        setStateMemoOptions({true, false});
        qnvu::stateMemoClear();
        CpuMicroVU1.reset();
        std::memset(qnvu::memories.vu1Micro, 0, sizeof qnvu::memories.vu1Micro);
        // Reset here and not just in the initialiser, because the verify test calls SetUp() again
        // for its second round.
        walks = 0;
    }
    void TearDown() override {
        // Two null values stand for unset variables and give the defaults: memo on, verify off.
        setStateMemoOptions(qnvu::stateMemoOptionsFrom(nullptr, nullptr));
        qnvu::stateMemoClear();
    }

    // Lets the test bodies use the bare name. The qualified call inside is needed, or the function
    // would call itself.
    static void setStateMemoOptions(qnvu::StateMemoOptions o) { qnvu::setStateMemoOptions(o); }

    // Uploads an image and tells qnvu, as the VU1 machinery does.
    static void upload(const Image& pairs, std::uint32_t at = 0, bool whole = true) {
        // place() writes just the pairs it is given. Without the zeroing, the tail of a longer
        // image would survive a shorter one, and the same list of pairs would give different
        // memory contents and count as a new image.
        if (whole)
            std::memset(qnvu::memories.vu1Micro, 0, sizeof qnvu::memories.vu1Micro);
        place(qnvu::memories.vu1Micro, at, pairs);
        // Comes after the write, because the memo recognises an image by what micro memory holds
        // at the notification.
        qnvuMicroMemoryChanged(at);
    }

    // A start that finds no quick reference walks the program list.
    void start(std::uint32_t address) {
        // One quick entry per 8-byte pair: address 0x100 is entry 32, address 16 is entry 2. This
        // has to be read before the run, which fills the entry in.
        if (microVU1.quick[(address / 8) & 2047].program == nullptr)
            ++walks;
        qnvuExecVu1(address, 1000);
        // The program must have reached its end within the 1000 cycles. One still running would
        // carry over into the next upload.
        EXPECT_FALSE(qnvuVu1RunState());
    }

    // Counted by start() from the empty quick entries it meets, not reported by qnvu. A
    // notification that restores the entry therefore shows up as a start that leaves this
    // unchanged.
    int walks = 0;
};

TEST_F(QnvuStateMemo, OptionsFromTheVariablesValues) {
    struct Case {
        const char* memo;
        const char* verify;
        bool on, checks;
    };
    // Unset and empty both give the default. "0x" turns the memo off just as "0" does, so the
    // match is not on the exact text, and a word such as "no" counts as on.
    const Case cases[] = {
        {nullptr, nullptr, true, false}, {"0", nullptr, false, false}, {"", nullptr, true, false},
        {"1", "", true, false},          {"0x", "0", false, false},    {"yes", "1", true, true},
        {nullptr, "no", true, true},
    };
    for (const Case& c : cases) {
        const qnvu::StateMemoOptions o = qnvu::stateMemoOptionsFrom(c.memo, c.verify);
        EXPECT_EQ(o.on, c.on) << (c.memo ? c.memo : "unset");
        EXPECT_EQ(o.verify, c.checks) << (c.verify ? c.verify : "unset");
    }
}

// Prints what the environment of the child asked for.
TEST(QnvuStateMemoChild, DISABLED_PrintOptions) {
    // The DISABLED_ prefix keeps this out of a normal run; the test below starts it by name in a
    // child process and searches the printed line.
    const qnvu::StateMemoOptions o = qnvu::stateMemoOptions();
    std::printf("memo=%d verify=%d aes=%d\n", o.on, o.verify, qnvu::stateMemoUsesAes());
}

TEST(QnvuStateMemoOptions, AreReadFromTheEnvironmentAtStartUp) {
    // The hash chosen by default depends on the processor, so the expected text is built at run
    // time instead of being fixed.
    const std::string aes = qnvu::aesHashAvailable() ? "aes=1" : "aes=0";
    struct Case {
        const char* environment;
        std::string expected;
    };
    // Rows that end in a space after the verify value leave the aes field open; the others pin it
    // as well.
    const Case cases[] = {
        {"", "memo=1 verify=0 " + aes},
        {"QNVU_STATE_MEMO=0", "memo=0 verify=0 "},
        {"QNVU_STATE_MEMO=", "memo=1 verify=0 "},
        {"QNVU_STATE_MEMO_VERIFY=1", "memo=1 verify=1 "},
        {"QNVU_STATE_MEMO_VERIFY=", "memo=1 verify=0 "},
        {"QN_VU_HASH_SCALAR=1", "memo=1 verify=0 aes=0"},
        {"QN_VU_HASH_SCALAR=0", "memo=1 verify=0 " + aes},
    };
    for (const Case& c : cases) {
        // Only the variables of the case, whatever this process was given.
        const ChildResult child = runChildTest(
            "QnvuStateMemoChild.DISABLED_PrintOptions",
            std::string("-u QNVU_STATE_MEMO -u QNVU_STATE_MEMO_VERIFY -u QN_VU_HASH_SCALAR ") +
                c.environment);
        ASSERT_EQ(child.status, 0) << child.output;
        // A search and not a comparison, since the child's output also holds the lines googletest
        // prints.
        EXPECT_NE(child.output.find(c.expected), std::string::npos) << c.environment << "\n"
                                                                    << child.output;
    }
}

TEST_F(QnvuStateMemo, OffANotificationIsThePlainClear) {
    setStateMemoOptions({false, false});
    for (int round = 0; round < 3; ++round) {
        upload(kImageA);
        // Checked before the start, so the flag can be seen to come from the notification itself.
        EXPECT_EQ(microVU1.cleared, 1u);
        start(0);
        upload(kImageB);
        start(0);
    }
    // Three rounds of two starts, and each one walks because every upload emptied the quick
    // references. The program total stays at 2: the walks of the later rounds find the programs
    // compiled in the first.
    EXPECT_EQ(walks, 6);
    EXPECT_EQ(microVU1.programTotal, 2u);
    EXPECT_EQ(qnvu::stateMemoStats().images, 0u);
    EXPECT_EQ(qnvu::stateMemoStats().buckets, 0u);
    // The clear itself: quick references gone, saved state zeroed.
    std::memset(&microVU1.savedState, 0x7F, sizeof microVU1.savedState);
    // The 0x7F fill above makes qWait nonzero, so the zero checked below can come from nothing but
    // this notification.
    upload(kImageA);
    EXPECT_EQ(microVU1.quick[0].program, nullptr);
    EXPECT_EQ(microVU1.savedState.qWait, 0);
}

TEST_F(QnvuStateMemo, AlternatingImagesNeedNoWalkFromTheThirdSwitchOn) {
    upload(kImageA);
    start(0); // compiled
    upload(kImageB);
    start(0); // compiled
    EXPECT_EQ(walks, 2);
    upload(kImageA); // switch 2: code was compiled since A's list was written
    start(0);
    // This walk finds A's program without compiling. No code is newer than either image's list
    // from here on, which is why the twenty starts of the loop add no walk.
    EXPECT_EQ(walks, 3);
    for (int round = 0; round < 10; ++round) {
        upload(kImageB);
        start(0);
        upload(kImageA);
        start(0);
    }
    EXPECT_EQ(walks, 3);
    EXPECT_EQ(microVU1.programTotal, 2u);
    EXPECT_EQ(qnvu::stateMemoStats().images, 2u);
}

TEST_F(QnvuStateMemo, TheThreadsStatisticsCountNewStaleAndHitImages) {
    // The counters run on through the life of the thread, so tests that ran earlier have left
    // their share in them; the checks below use differences.
    const qnvu::StateMemoThreadStats before = qnvu::stateMemoThreadStats();
    upload(kImageA); // new
    start(0);
    upload(kImageB); // new
    start(0);
    upload(kImageA); // stale: code compiled since
    start(0);
    upload(kImageB); // hit: one program restored
    upload(kImageA); // hit
    // The lambda reads the counters on a thread that has made no notification. The join keeps the
    // test from ending before that check is done.
    std::thread([] {
        const qnvu::StateMemoThreadStats other = qnvu::stateMemoThreadStats();
        EXPECT_EQ(other.switches, 0u) << "another thread's statistics are its own";
    }).join();
    const qnvu::StateMemoThreadStats after = qnvu::stateMemoThreadStats();
    // Each of the five uploads counts as one switch and falls into one class: 2 new + 1 stale + 2
    // hits. Starts are not counted.
    EXPECT_EQ(after.switches - before.switches, 5u);
    EXPECT_EQ(after.fresh - before.fresh, 2u);
    EXPECT_EQ(after.stale - before.stale, 1u);
    EXPECT_EQ(after.hits - before.hits, 2u);
    // A and B have one compiled entry each, so the two hits restore one program apiece.
    EXPECT_EQ(after.restored - before.restored, 2u);
    EXPECT_GT(after.cycles, before.cycles);
}

TEST_F(QnvuStateMemo, AProgramFoundByAWalkJoinsTheImagesList) {
    Image a = kImageA;
    // 0x100 / 8 = 32 pairs, so the E-bit pair pushed next is pair 32, at byte address 0x100. The
    // code at 0 ends long before it, which makes the two entries independent.
    a.resize(0x100 / 8, kNop);
    a.push_back({nopLower(), nop() | eBit});
    a.push_back(kNop);
    upload(a);
    start(0);
    start(0x100); // both compiled
    upload(kImageB);
    start(0);
    upload(a); // new code since: not restored
    start(0);
    upload(kImageB);
    start(0);
    upload(a);
    // The walks so far: two for the entries of a, one for B, one for a after B's new code. The
    // last two uploads were restored.
    EXPECT_EQ(walks, 4);
    start(0x100); // the list only had 0: a walk, no new code
    EXPECT_EQ(walks, 5);
    const std::uint32_t programs = microVU1.programTotal;
    upload(kImageB);
    start(0);
    // Has to bring back both entries, although the one at 0x100 joined the list later than the one
    // at 0.
    upload(a);
    start(0);
    start(0x100);
    EXPECT_EQ(walks, 5);
    EXPECT_EQ(microVU1.programTotal, programs);
}

TEST_F(QnvuStateMemo, AnImageIsNotRestoredAfterNewCodeUnderAnother) {
    // B has a second entry at pair 2.
    const Image b = {kNop, kEnd, kNop, kEnd, kNop};
    // A run from 0 ends at pair 1 with pair 2 as its last, so the block that starts at pair 2 is
    // not compiled until start(16) asks for it.
    upload(kImageA);
    start(0);
    upload(b);
    start(0);
    upload(kImageA);
    start(0);
    upload(b);
    start(0);
    // A, b and the stale return to A each cost a walk; the second upload of b was restored.
    EXPECT_EQ(walks, 3);
    // New code under B: its program gains a block at the second entry.
    const std::uint8_t* const code = microVU1.codeCurrent;
    start(16);
    EXPECT_EQ(walks, 4);
    // The code pointer has moved, so the walk led to newly written code and not to an existing
    // block. That is what makes A's list stale next.
    EXPECT_GT(microVU1.codeCurrent, code);
    upload(kImageA);
    EXPECT_EQ(microVU1.quick[0].program, nullptr) << "emptied, not restored";
    start(0);
    EXPECT_EQ(walks, 5);
    // Nothing was compiled under A: B comes back with both entries.
    upload(b);
    start(16);
    start(0);
    upload(kImageA);
    start(0);
    // Both b and A came back without a walk: the fifth walk, under A, found existing code and so
    // left b's list valid.
    EXPECT_EQ(walks, 5);
}

TEST_F(QnvuStateMemo, AResetOfTheCodeCacheOrNewOptionsClearTheMemo) {
    upload(kImageA);
    start(0);
    upload(kImageB);
    start(0);
    EXPECT_EQ(qnvu::stateMemoStats().images, 2u);
    // The cache was reset since the last notification: the code pointer and
    // the program total went down.
    CpuMicroVU1.reset();
    upload(kImageA);
    // The two old images were dropped at this notification and A was then entered as new. A count
    // of 3 or 2 would mean that lists from before the reset were still held.
    EXPECT_EQ(qnvu::stateMemoStats().images, 1u);
    start(0);
    EXPECT_EQ(walks, 3);
    // A change of the options throws all code away, and the memo with it.
    QnvuConfig c;
    c.vu1Recompiler = 1;
    c.vu1ClampMode = 2;
    qnvuSetOptions(c);
    // Already empty without a notification in between: the change of options clears the memo
    // itself.
    EXPECT_EQ(qnvu::stateMemoStats().images, 0u);
    c.vu1ClampMode = 1;
    qnvuSetOptions(c);
    // The front door notifies only once qnvu is initialised; it is here.
    upload(kImageB);
    EXPECT_EQ(qnvu::stateMemoStats().images, 1u);
}

TEST_F(QnvuStateMemo, BucketsGrowToOneImagePerBucket) {
    struct Step {
        std::size_t images, buckets;
    };
    // The table starts at 8 buckets and doubles when the images outnumber them: the 9th image
    // gives 16, the 17th 32, the 33rd 64 and the 65th 128, which still holds at 100.
    const Step steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}, {100, 128}};
    std::uint32_t n = 0;
    for (const Step& s : steps) {
        // n carries over between the steps, so each step adds just the missing images; going from
        // 17 to 33 uploads 16 more. The counter written into memory makes each image different.
        while (n < s.images) {
            ++n;
            std::memcpy(qnvu::memories.vu1Micro + 0x3000, &n, 4);
            qnvuMicroMemoryChanged(0x3000);
        }
        EXPECT_EQ(qnvu::stateMemoStats().images, s.images);
        EXPECT_EQ(qnvu::stateMemoStats().buckets, s.buckets);
    }
    // A known image is found again, not added.
    n = 5;
    std::memcpy(qnvu::memories.vu1Micro + 0x3000, &n, 4);
    qnvuMicroMemoryChanged(0x3000);
    EXPECT_EQ(qnvu::stateMemoStats().images, 100u);
}

TEST_F(QnvuStateMemo, MoreThan65535ImagesDropTheWholeMemo) {
    std::uint32_t n = 0;
    for (; n < 65536; ++n) {
        std::memcpy(qnvu::memories.vu1Micro + 0x2000, &n, 4);
        qnvuMicroMemoryChanged(0x2000);
    }
    // The limit is looked at before an image is added, so the 65,536th still goes in on top of
    // 65,535.
    EXPECT_EQ(qnvu::stateMemoStats().images, 65536u);
    // n is 65536 here, a value the loop did not write, so this is a new image. It finds the memo
    // over its limit, empties it and is then stored alone in a table of the starting size.
    std::memcpy(qnvu::memories.vu1Micro + 0x2000, &n, 4);
    qnvuMicroMemoryChanged(0x2000);
    EXPECT_EQ(qnvu::stateMemoStats().images, 1u);
    EXPECT_EQ(qnvu::stateMemoStats().buckets, 8u);
}

TEST_F(QnvuStateMemo, VerifyModeSkipsAProgramThatDoesNotMatch) {
    for (const bool verify : {false, true}) {
        // Called by hand so that the second round starts from the same empty state as the first;
        // its options are then replaced by those of the round.
        SetUp();
        setStateMemoOptions({true, verify});
        upload(kImageA);
        start(0);
        MicroProgram* const programA = microVU1.quick[0].program;
        ASSERT_NE(programA, nullptr);
        upload(kImageB);
        start(0);
        upload(kImageA);
        start(0);
        upload(kImageB);
        start(0);
        // A and B compiled, then A's stale return. After this both lists are current, so the
        // upload of A below is a hit by its hash and verify alone decides the outcome.
        EXPECT_EQ(walks, 3);
        // As if another image had the same hash: A's program no longer
        // matches what micro memory holds.
        programA->copy[0] ^= 1;
        upload(kImageA);
        if (verify)
            EXPECT_EQ(microVU1.quick[0].program, nullptr);
        else
            EXPECT_EQ(microVU1.quick[0].program, programA);
        // The same flip undoes itself, so the program's copy is true again when the round ends.
        programA->copy[0] ^= 1;
    }
}

// ---- hashes ----------------------------------------------------------------

std::vector<std::uint8_t> seededImage(std::uint64_t seed) {
    // The C++ standard fixes the output sequence of this generator, so a seed stands for the same
    // 16 KiB on every run.
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> image(0x4000);
    for (std::size_t i = 0; i < image.size(); i += 8) {
        const std::uint64_t w = random();
        std::memcpy(image.data() + i, &w, 8);
    }
    return image;
}

// The scalar hash's steps in python3.
const char* const kPythonHash = R"(import struct, sys
M = (1 << 64) - 1
P1, P2 = 0x9E3779B97F4A7C15, 0x165667B19E3779F9
P3, P4 = 0xC2B2AE3D27D4EB4F, 0xD6E8FEB86659FD93
def rotl(x, n):
    return ((x << n) | (x >> (64 - n))) & M
def fmix(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & M
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & M
    x ^= x >> 33
    return x
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    assert len(data) == 16384
    h1, h2 = 0x13198A2E03707344, 0x243F6A8885A308D3
    for off in range(0, 16384, 8):
        w = struct.unpack_from('<Q', data, off)[0]
        h2 = (rotl(h2 ^ ((w * P1) & M), 31) * P3) & M
        h1 = (rotl((h1 + (((w ^ P2) * P4) & M)) & M, 27) * P1 + off) & M
    low = fmix(rotl(h1, 17) ^ h2)
    high = fmix((h2 * P2 + h1) & M)
    print('%016x %016x' % (low, high))
)";

TEST(QnvuImageHash, TheScalarHashAgreesWithAPythonPortOfItsSteps) {
    vxtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The all-zero and all-one images go with two seeded ones, whose words vary from offset to
    // offset and would expose a wrong order of steps.
    const std::vector<std::vector<std::uint8_t>> images = {std::vector<std::uint8_t>(0x4000, 0),
                                                           seededImage(55), seededImage(0x9E3779B9),
                                                           std::vector<std::uint8_t>(0x4000, 0xFF)};
    // popen hands the line to a shell; the quotes keep a folder name with spaces in one piece.
    std::string command = "python3 '" + (folder.path() / "hash.py").string() + "'";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before python3 opens it. The image files below are written the same way.
    std::ofstream(folder.path() / "hash.py") << kPythonHash;
    std::string expected;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto name = folder.path() / ("image" + std::to_string(i));
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(images[i].data()), 0x4000);
        // The script prints one line per argument, in order, so the arguments must be added in the
        // same order as the expected lines.
        command += " '" + name.string() + "'";
        const qnvu::ImageHash h = qnvu::hashImageScalar(images[i].data());
        char line[64];
        // Must match the script's format to the character: low half first, 16 zero-padded digits
        // each.
        std::snprintf(line, sizeof line, "%016llx %016llx\n",
                      static_cast<unsigned long long>(h.low),
                      static_cast<unsigned long long>(h.high));
        expected += line;
    }
    // Error output is merged in so that a python3 traceback shows up in the failure message.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> chunk{};
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), got);
    // A missing python3 or a failed assert in the script gives a nonzero status here, before the
    // texts are compared.
    ASSERT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, expected);
    // The two hashes differ for different images.
    EXPECT_NE(qnvu::hashImageScalar(images[0].data()), qnvu::hashImageScalar(images[1].data()));
}

// One AES encryption round as FIPS-197 defines its steps: SubBytes,
// ShiftRows, MixColumns, AddRoundKey. The state's byte r + 4c is row r,
// column c.
struct SoftAes {
    std::uint8_t sbox[256];

    static std::uint8_t xtime(std::uint8_t b) {
        // Doubles in GF(2^8). When bit 7 is set, the shift overflows the byte; the cast drops that
        // bit and 0x1B folds it back in, so 0x80 becomes 0x1B while 0x40 becomes 0x80.
        return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1B : 0));
    }
    static std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
        // Adds up, by XOR, the doublings of a that the bits of b select. For mul(3, 7) the terms
        // are 3, 6 and 12, and 3 ^ 6 ^ 12 = 9.
        std::uint8_t r = 0;
        while (b != 0) {
            if (b & 1)
                r ^= a;
            a = xtime(a);
            b >>= 1;
        }
        return r;
    }
    // 5.1.1: the multiplicative inverse in GF(2^8) (0 for 0), then the
    // affine transformation with the constant 0x63.
    SoftAes() {
        // Finds the inverse by trying every y. For x = 0 the inner loop does not run, the inverse
        // stays 0 and the entry is 0x63.
        for (int x = 0; x < 256; ++x) {
            std::uint8_t inverse = 0;
            for (int y = 1; y < 256 && x != 0; ++y)
                if (mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1)
                    inverse = static_cast<std::uint8_t>(y);
            std::uint8_t s = 0x63;
            // Each result bit is the XOR of five bits of the inverse, counted round the byte. For
            // x = 1 the inverse is 1, which sets bits 0 to 4, or 0x1F, and 0x63 ^ 0x1F = 0x7C.
            for (int bit = 0; bit < 8; ++bit) {
                const int v = ((inverse >> bit) ^ (inverse >> ((bit + 4) % 8)) ^
                               (inverse >> ((bit + 5) % 8)) ^ (inverse >> ((bit + 6) % 8)) ^
                               (inverse >> ((bit + 7) % 8))) &
                              1;
                s ^= static_cast<std::uint8_t>(v << bit);
            }
            sbox[x] = s;
        }
    }

    using Block = std::array<std::uint8_t, 16>;
    Block round(const Block& state, const Block& key) const {
        Block s;
        for (int i = 0; i < 16; ++i)
            s[i] = sbox[state[i]];
        // A separate block, because shifting in place would overwrite bytes still to be read. Row
        // r moves left by r columns: byte 1 comes from byte 5, and byte 13 wraps round to byte 1.
        Block shifted;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                shifted[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
        Block out;
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* col = &shifted[4 * c];
            out[4 * c + 0] = mul(2, col[0]) ^ mul(3, col[1]) ^ col[2] ^ col[3];
            out[4 * c + 1] = col[0] ^ mul(2, col[1]) ^ mul(3, col[2]) ^ col[3];
            out[4 * c + 2] = col[0] ^ col[1] ^ mul(2, col[2]) ^ mul(3, col[3]);
            out[4 * c + 3] = mul(3, col[0]) ^ col[1] ^ col[2] ^ mul(2, col[3]);
        }
        // The key goes in last, as in the processor's AES round instruction; that one instruction
        // matches this whole function.
        for (int i = 0; i < 16; ++i)
            out[i] ^= key[i];
        return out;
    }

    // The low word fills bytes 0 to 7, the layout of a 128-bit register on x86.
    static Block lane(std::uint64_t low, std::uint64_t high) {
        Block b;
        std::memcpy(b.data(), &low, 8);
        std::memcpy(b.data() + 8, &high, 8);
        return b;
    }

    // The AES form of the micro-memory hash, step by step.
    qnvu::ImageHash hash(const std::uint8_t* image) const {
        static const std::uint64_t pi[16] = {
            0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
            0x082EFA98EC4E6C89ull, 0x452821E638D01377ull, 0xBE5466CF34E90C6Cull,
            0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull, 0x9216D5D98979FB1Bull,
            0xD1310BA698DFB5ACull, 0x2FFD72DBD01ADFB7ull, 0xB8E1AFED6A267E96ull,
            0xBA7C9045F12C7F99ull, 0x24A19947B3916CF7ull, 0x0801F2E2858EFC16ull,
            0x636920D871574E69ull};
        Block a[8];
        // The second constant of each pair is the low half of the lane, the first the high half.
        for (int i = 0; i < 8; ++i)
            a[i] = lane(pi[2 * i + 1], pi[2 * i]);
        // 128 blocks of 8 lanes of 16 bytes cover the 16,384 bytes of the image. Lane 2 of block 1
        // reads from offset 128 + 32 = 160.
        for (int block = 0; block < 128; ++block)
            for (int i = 0; i < 8; ++i) {
                Block k;
                std::memcpy(k.data(), image + 128 * block + 16 * i, 16);
                // The image bytes serve as the round key and the lane as the state, so each lane
                // chains through all 128 of its pieces.
                a[i] = round(a[i], k);
            }
        // The two arguments are not interchangeable: the first passes through the whole round, the
        // second is just XORed in at the end. Swapping them in the folding below changes the hash.
        auto E = [this](const Block& s, const Block& k) { return round(s, k); };
        const Block t6 = E(a[6], a[7]);
        const Block t2 = E(a[2], a[3]);
        const Block v = E(E(a[4], a[5]), t6);
        // a[0] is used twice, as the innermost state and as the last key; a[4] likewise enters
        // both v and q.
        const Block z = E(E(E(E(a[0], a[1]), t2), v), a[0]);
        const Block q = E(E(v, z), a[4]);
        Block qz;
        for (int i = 0; i < 16; ++i)
            qz[i] = q[i] ^ z[i];
        const Block h = E(E(qz, q), z);
        qnvu::ImageHash out;
        std::memcpy(&out.low, h.data(), 8);
        std::memcpy(&out.high, h.data() + 8, 8);
        return out;
    }
};

// Expects two hex digits and one separator per byte, hence the stride of 3: byte 5 is read from
// characters 15 and 16.
SoftAes::Block bytes(const char* hex) {
    SoftAes::Block b{};
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 3 * i, 2), nullptr, 16));
    return b;
}

TEST(QnvuImageHash, TheAesHashAgreesWithTheRoundOfFips197) {
    // The reference is checked against published values first, and on every processor, because
    // those checks stand before the skip. A mismatch further down then points to the hash and not
    // to this round.
    const SoftAes aes;
    // Figure 7's table at a few places, and the first round of the cipher
    // example of Appendix B.
    EXPECT_EQ(aes.sbox[0x00], 0x63);
    EXPECT_EQ(aes.sbox[0x01], 0x7C);
    EXPECT_EQ(aes.sbox[0x53], 0xED);
    EXPECT_EQ(aes.sbox[0x9A], 0xB8);
    EXPECT_EQ(aes.sbox[0xFF], 0x16);
    EXPECT_EQ(aes.round(bytes("19 3d e3 be a0 f4 e2 2b 9a c6 8d 2a e9 f8 48 08"),
                        bytes("a0 fa fe 17 88 54 2c b1 23 a3 39 39 2a 6c 76 05")),
              bytes("a4 9c 7f f2 68 9f 35 2b 6b 5b ea 43 02 6a 50 49"));
    if (!qnvu::aesHashAvailable())
        GTEST_SKIP() << "no AES round instruction on this processor";
    for (const std::vector<std::uint8_t>& image :
         {std::vector<std::uint8_t>(0x4000, 0), seededImage(55), seededImage(7)}) {
        const qnvu::ImageHash expected = aes.hash(image.data());
        const qnvu::ImageHash got = qnvu::hashImageAes(image.data());
        EXPECT_EQ(got.low, expected.low);
        EXPECT_EQ(got.high, expected.high);
        // The two forms are different functions, so a hash from one cannot be compared with a hash
        // from the other.
        EXPECT_NE(got, qnvu::hashImageScalar(image.data()));
    }
}

} // namespace
