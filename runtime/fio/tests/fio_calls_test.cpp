/*
 * Makes the fio calls by slot number against folders on the host's disk, then checks the result,
 * guest memory, the printed lines and the files left behind. Paths and buffers pass through guest
 * memory, as they do for a game. Descriptors count up from 3 within a test and are not reused, so
 * expected numbers depend on the opens before them. The VAG tests follow a file from its reads to
 * the clip that its close registers, and one goes on to play that clip through the IOP.
 */
#include "fio_fixture.h"
#include "media/media.h"
#include "runtime/fio/fio_calls.h"
#include "runtime/iop/iop_system.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <vector>

namespace {

using namespace fio_test;

// The two addresses lie 1 MiB apart, so what a call writes to the buffer leaves the path alone.
constexpr uint32_t pathAddress = 0x100000;
constexpr uint32_t bufferAddress = 0x200000;

// Builds a 48-byte header and the given number of 16-byte blocks. Size and sample rate are stored
// high byte first, and 0 blocks give a header alone.
std::vector<uint8_t> vagFile(size_t blocks, bool reversed = false) {
    std::vector<uint8_t> file(48 + 16 * blocks, 0);
    std::memcpy(file.data(), reversed ? "pGAV" : "VAGp", 4);
    const uint32_t size = static_cast<uint32_t>(16 * blocks);
    file[12] = uint8_t(size >> 24);
    file[13] = uint8_t(size >> 16);
    file[14] = uint8_t(size >> 8);
    file[15] = uint8_t(size);
    file[18] = 0xAC; // 44100
    file[19] = 0x44;
    for (size_t b = 0; b < blocks; ++b) {
        // Predictor 0 and shift 12: a nibble of 1 is raised to 0x1000 and shifted down by 12,
        // which gives the 1 that the clip test looks for.
        file[48 + 16 * b] = 0x0C;
        for (int j = 2; j < 16; ++j)
            file[48 + 16 * b + j] = 0x11; // every sample 1
    }
    return file;
}

// Both helpers put their path at the same guest address, so each call overwrites the path of the
// one before.
class FioCalls : public FioFixture {
protected:
    int64_t open(const std::string& path, uint32_t flags) {
        putString(pathAddress, path);
        return callA(slotOpen, {pathAddress, flags});
    }
    int64_t pathCall(int slot, const std::string& path) {
        putString(pathAddress, path);
        return callA(slot, {pathAddress});
    }
};

TEST_F(FioCalls, OpenReadWriteSeekAndCloseWithDescriptorsNeverReused) {
    writeFile(base / "host" / "a.txt", "hello world");
    writeFile(base / "cdrom" / "DATA" / "ITEM.BIN", "item data");

    EXPECT_EQ(open("host0:a.txt", 0x0001), 3);
    EXPECT_EQ(callA(slotRead, {3, bufferAddress, 5}), 5);
    EXPECT_EQ(bytesAt(bufferAddress, 5), "hello");
    // Five back from the end of an 11-byte file is 6, where "world" begins.
    EXPECT_EQ(callA(slotLseek, {3, uint32_t(-5), 2}), 6);
    EXPECT_EQ(callA(slotRead, {3, bufferAddress, 100}), 5);
    EXPECT_EQ(bytesAt(bufferAddress, 5), "world");
    // At the end of the file a read answers 0; -1 is kept for errors.
    EXPECT_EQ(callA(slotRead, {3, bufferAddress, 100}), 0);
    EXPECT_EQ(callA(slotClose, {3}), 0);
    // The number is dead after the first close, for a second close as well as for a read.
    EXPECT_EQ(callA(slotClose, {3}), -1);
    EXPECT_EQ(callA(slotRead, {3, bufferAddress, 1}), -1);

    // Backslashes and the ";1" version suffix of a disc path lead to DATA/ITEM.BIN. The new
    // descriptor is 4 although 3 is free again.
    EXPECT_EQ(open("cdrom0:\\DATA\\ITEM.BIN;1", 0x0001), 4);
    // These flags open for writing and create the file, which does not exist yet.
    EXPECT_EQ(open("host0:new.bin", 0x0602), 5);
    putString(bufferAddress, "written");
    EXPECT_EQ(callA(slotWrite, {5, bufferAddress, 7}), 7);
    EXPECT_EQ(callA(slotWrite, {4, bufferAddress, 7}), -1); // opened for reading
    EXPECT_EQ(callA(slotClose, {5}), 0);
    EXPECT_EQ(readFile(base / "host" / "new.bin"), "written");
    // A refused open uses up no number: the next one that succeeds gets 6.
    EXPECT_EQ(open("host0:../a.txt", 0x0001), -1);
    EXPECT_EQ(open("rom0:ROMVER", 0x0001), 6);
    // 64 bytes are asked for and the 14 that the built-in file holds are given.
    EXPECT_EQ(callA(slotRead, {6, bufferAddress, 64}), 14);
    EXPECT_EQ(bytesAt(bufferAddress, 14), "0200AC20040614");
    EXPECT_EQ(callA(slotClose, {4}), 0);
    EXPECT_EQ(open("host0:a.txt", 0x0001), 7);
    // A count of 0 answers 0 even for a descriptor that was never open.
    EXPECT_EQ(callA(slotRead, {42, bufferAddress, 0}), 0);
    EXPECT_EQ(callA(slotWrite, {42, bufferAddress, 0}), 0);
}

TEST_F(FioCalls, LseekWhenceLines) {
    writeFile(base / "host" / "a.txt", "0123456789");
    ASSERT_EQ(open("host0:a.txt", 0x0001), 3);
    struct Case {
        uint32_t fd, offset, whence;
        int64_t result;
        const char* line;
    };
    // The rows share the position of descriptor 3: 4 from the start, 2 further to 6, then one
    // before the end of 10 bytes, 9. The last row would land at 9 - 20 = -11 and is refused
    // without a line.
    const Case cases[] = {
        {3, 4, 0, 4, ""},
        {3, 2, 1, 6, ""},
        {3, uint32_t(-1), 2, 9, ""},
        {5, 0, 3, -1, "fioLseek error: Invalid whence value 3 for fd 5\n"},
        {3, 0, uint32_t(-1), -1, "fioLseek error: Invalid whence value -1 for fd 3\n"},
        {9, 0, 0, -1, ""},
        {3, uint32_t(-20), 1, -1, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(callA(slotLseek, {c.fd, c.offset, c.whence}), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(FioCalls, StatRecordsOfRomFilesFilesAndFolders) {
    writeFile(base / "host" / "file.bin", std::string(300, 'x'));
    writeFile(base / "host" / "locked.bin", "abc");
    fs::create_directories(base / "host" / "folder");
    ::chmod((base / "host" / "locked.bin").c_str(), 0444);
    // 2004-06-14 12:34:56 UTC
    const struct timeval times[2] = {{1087216496, 0}, {1087216496, 0}};
    ::utimes((base / "host" / "file.bin").c_str(), times);

    struct Case {
        const char* path;
        uint32_t mode;
        uint32_t size;
        const char* time; // 8 bytes, or null: not checked
    };
    // Expected bytes for a process running in UTC. The year is in the last two, low byte first: B2
    // 07 is 1970 and D4 07 is 2004.
    const char epoch[8] = {0, 0, 0, 0, 1, 1, char(0xB2), 0x07};
    const char june[8] = {0, 56, 34, 12, 14, 6, char(0xD4), 0x07};
    // A ROM file reports time 0 and no write bit. The locked file shows the same 0x15 after its
    // mode was set to 0444, and the bare device name stands for the root folder.
    const Case cases[] = {
        {"rom0:ROMVER", 0x15, 14, epoch},       {"host0:file.bin", 0x17, 300, june},
        {"host0:folder", 0x27, 0, nullptr},     {"host0:", 0x27, 0, nullptr},
        {"host0:locked.bin", 0x15, 3, nullptr},
    };
    for (const Case& c : cases) {
        // The filler makes untouched bytes visible: byte 40 has to keep it after a good call, and
        // byte 0 after a failed one.
        std::memset(host(bufferAddress), 0xEE, 64);
        putString(pathAddress, c.path);
        ASSERT_EQ(callA(slotGetstat, {pathAddress, bufferAddress}), 0) << c.path;
        uint32_t mode, attributes, size, high;
        std::memcpy(&mode, host(bufferAddress), 4);
        std::memcpy(&attributes, host(bufferAddress + 4), 4);
        std::memcpy(&size, host(bufferAddress + 8), 4);
        std::memcpy(&high, host(bufferAddress + 36), 4);
        EXPECT_EQ(mode, c.mode) << c.path;
        EXPECT_EQ(attributes, 0u) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
        EXPECT_EQ(high, 0u) << c.path;
        // Folders and the locked file carry the time of the test run, so theirs is left out. The
        // others must show one time in all three fields, at offsets 12, 20 and 28.
        if (c.time) {
            for (int t = 0; t < 3; ++t)
                EXPECT_EQ(bytesAt(bufferAddress + 12 + 8 * t, 8), std::string(c.time, 8)) << c.path;
        }
        EXPECT_EQ(uint8_t(host(bufferAddress)[40]), 0xEE) << "the record is 40 bytes";
    }
    putString(pathAddress, "host0:missing");
    std::memset(host(bufferAddress), 0xEE, 64);
    EXPECT_EQ(callA(slotGetstat, {pathAddress, bufferAddress}), -1);
    EXPECT_EQ(uint8_t(host(bufferAddress)[0]), 0xEE);
}

TEST_F(FioCalls, DirectoryAndRemoveLines) {
    writeFile(base / "host" / "file", "x");
    writeFile(base / "host" / "file2", "x");
    writeFile(base / "host" / "full" / "inside", "x");
    fs::create_directories(base / "host" / "empty");
    const std::string h = (base / "host").string();
    struct Case {
        int slot;
        const char* path;
        int64_t result;
        std::string out;
        std::string err;
    };
    // The order matters, as rows use what earlier ones made. The second mkdir meets an existing
    // folder, chdir needs that folder, and a later rmdir takes it away. The rmdir of a file and
    // the remove of an empty folder both succeed, since the two calls differ in wording alone.
    const Case cases[] = {
        {slotMkdir, "host0:newdir", 0, "fioMkdir: Created directory '" + h + "/newdir'", ""},
        {slotMkdir, "host0:newdir", 0, "fioMkdir: Created directory '" + h + "/newdir'", ""},
        {slotMkdir, "host0:a/b", -1, "",
         "fioMkdir error: create_directory failed for '" + h +
             "/a/b': No such file or directory\n"},
        {slotMkdir, "host0:file", -1, "",
         "fioMkdir error: create_directory failed for '" + h + "/file': File exists\n"},
        {slotMkdir, "host0:../up", -1, "",
         "fioMkdir error: Failed to translate path 'host0:../up'\n"},
        {slotMkdir, "rom0:X", -1, "", "fioMkdir error: Failed to translate path 'rom0:X'\n"},
        {slotChdir, "host0:", 0, "", ""},
        {slotChdir, "host0:newdir", 0, "", ""},
        {slotChdir, "host0:file", -1, "", ""},
        {slotChdir, "host0:nowhere", -1, "", ""},
        {slotRmdir, "host0:file", 0, "fioRmdir: Removed directory '" + h + "/file'", ""},
        {slotRemove, "host0:empty", 0, "fioRemove: Removed file '" + h + "/empty'", ""},
        {slotRmdir, "host0:newdir", 0, "fioRmdir: Removed directory '" + h + "/newdir'", ""},
        {slotRmdir, "host0:missing", -1, "",
         "fioRmdir error: remove failed for '" + h + "/missing': Success\n"},
        {slotRemove, "host0:missing", -1, "",
         "fioRemove error: remove failed for '" + h + "/missing': Success\n"},
        {slotRemove, "host0:full", -1, "",
         "fioRemove error: remove failed for '" + h + "/full': Directory not empty\n"},
        {slotRmdir, "C:/x", -1, "", "fioRmdir error: Failed to translate path 'C:/x'\n"},
        {slotRemove, "C:/x", -1, "", "fioRemove error: Path translate fail\n"},
        {slotRemove, "host0:file2", 0, "fioRemove: Removed file '" + h + "/file2'", ""},
    };
    for (const Case& c : cases) {
        // Both streams are captured for each row, so a line on the wrong stream fails as well as a
        // wrong text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pathCall(c.slot, c.path), c.result) << c.slot << " " << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.path;
    }
    // The answers alone would not show that the entries are gone, or that the refused removal left
    // the full folder's contents.
    EXPECT_FALSE(fs::exists(base / "host" / "file"));
    EXPECT_FALSE(fs::exists(base / "host" / "empty"));
    EXPECT_TRUE(fs::exists(base / "host" / "full" / "inside"));
}

TEST_F(FioCalls, Deci2CallLeavesV0AloneAlsoAsKernelCall124) {
    // 0 stands for the handler taken straight from the table; 124 and -124 go through the numbered
    // dispatch and must reach the same handler.
    for (const int number : {0, 124, -124}) {
        // Both halves of the register are non-zero, so a handler that set a result of 0 would be
        // noticed.
        ctx.gpr[PS2_V0].u64[0] = 0x1234567890ABCDEFull;
        ctx.gpr[PS2_V0].u64[1] = 0x55;
        const R5900Context before = ctx;
        if (number == 0)
            veskar2::hostApi.syscallTable[slotDeci2Call](rdram, &ctx, runtime.get());
        else
            ASSERT_TRUE(ps2_syscalls::dispatchNumberedSyscall(number, rdram, &ctx, runtime.get()));
        EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << number;
    }
}

TEST_F(FioCalls, BuffersAndPathsEndAtTheirBlock) {
    // Larger than the 4096 bytes asked for below, so a short count can come only from the end of
    // the block.
    writeFile(base / "host" / "big.bin", std::string(8192, 'b'));
    ASSERT_EQ(open("host0:big.bin", 0x0001), 3);
    // 100 bytes before the end of RDRAM: the read stops at the end.
    EXPECT_EQ(callA(slotRead, {3, rdramEnd - 100, 4096}), 100);
    EXPECT_EQ(bytesAt(rdramEnd - 100, 100), std::string(100, 'b'));
    // The same through a mirror and in the scratchpad.
    EXPECT_EQ(callA(slotRead, {3, 0xA0000000 + rdramEnd - 10, 4096}), 10);
    EXPECT_EQ(callA(slotRead, {3, scratchEnd - 16, 4096}), 16);
    // A seek by 0 from the current position reports it: 100 + 10 + 16 = 126. The file moved on by
    // what was delivered, not by what was asked for.
    EXPECT_EQ(callA(slotLseek, {3, 0, 1}), 126);

    ASSERT_EQ(open("host0:out.bin", 0x0602), 4);
    // A write is cut in the same way, and the file size below confirms that 30 bytes arrived.
    EXPECT_EQ(callA(slotWrite, {4, rdramEnd - 30, 4096}), 30);
    EXPECT_EQ(callA(slotClose, {4}), 0);
    EXPECT_EQ(fs::file_size(base / "host" / "out.bin"), 30u);

    // A path that runs to the end of the scratchpad without its zero byte.
    const std::string text = "host0:big.bin";
    // The text fills the last bytes of the scratchpad, leaving no room for its zero byte.
    std::memcpy(host(scratchEnd - text.size()), text.data(), text.size());
    struct PathCase {
        int slot;
        const char* line;
    };
    const PathCase cases[] = {
        {slotOpen, "fioOpen error: Invalid path address\n"},
        {slotMkdir, "fioMkdir error: Invalid path address\n"},
        {slotChdir, "fioChdir error: Invalid path address\n"},
        {slotRmdir, "fioRmdir error: Invalid path address\n"},
        {slotRemove, "fioRemove error: Invalid path\n"},
        {slotGetstat, "fioGetstat error: Invalid path addr\n"},
    };
    for (const PathCase& c : cases) {
        testing::internal::CaptureStderr();
        // The second argument is a good buffer address, so fioGetstat too can fail on the path
        // alone.
        EXPECT_EQ(callA(c.slot, {uint32_t(scratchEnd - text.size()), bufferAddress, 1}), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.slot;
    }
    // With its zero byte as the block's last byte it is whole.
    std::memcpy(host(scratchEnd - text.size() - 1), text.c_str(), text.size() + 1);
    // Gets 5, the number after the two opens above: the refused open in the table took none.
    EXPECT_EQ(callA(slotOpen, {uint32_t(scratchEnd - text.size() - 1), 1}), 5);

    // The stat record must lie wholly in its block.
    putString(pathAddress, "rom0:ROMVER");
    testing::internal::CaptureStderr();
    // One byte too few for the 40-byte record; the next two calls have exactly enough.
    EXPECT_EQ(callA(slotGetstat, {pathAddress, rdramEnd - 39}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fioGetstat error: Invalid buffer addr\n");
    EXPECT_EQ(callA(slotGetstat, {pathAddress, rdramEnd - 40}), 0);
    EXPECT_EQ(callA(slotGetstat, {pathAddress, scratchEnd - 40}), 0);
}

TEST_F(FioCalls, AVagReadInChunksBecomesOneClipUnderTheFirstBuffer) {
    const std::vector<uint8_t> vag = vagFile(400); // 48 + 6400 bytes
    std::ofstream(base / "host" / "se.vag", std::ios::binary)
        .write(reinterpret_cast<const char*>(vag.data()), std::streamsize(vag.size()));
    ASSERT_EQ(open("host0:se.vag", 0x0001), 3);
    // The first address is a mirror, and the clip is looked up below under its plain form,
    // 0x300000. The gaps between the buffers mean that the clip can only come from the joined
    // capture, not from guest memory.
    const uint32_t buffers[] = {0x80300000, 0x310000, 0x320000, 0x330000};
    int64_t total = 0;
    for (uint32_t address : buffers)
        total += callA(slotRead, {3, address, 2048});
    // 6448 bytes in pieces of 2048: three full reads and a last one of 304.
    EXPECT_EQ(total, int64_t(vag.size()));
    EXPECT_EQ(veskar2::vagCapturesOpen(), 1u);
    // Until the close the bytes are only collected, and the bank knows nothing of them.
    EXPECT_EQ(runtime->soundBank().clipCount(), 0u);
    EXPECT_EQ(callA(slotClose, {3}), 0);
    EXPECT_EQ(veskar2::vagCapturesOpen(), 0u);
    veskar2::SoundClip clip;
    ASSERT_TRUE(runtime->soundBank().findClip(0x300000, clip));
    // 28 samples a block, so 11200; the last one being 1 shows that the final short piece was
    // joined too.
    EXPECT_EQ(clip.samples.size(), 400u * 28);
    EXPECT_EQ(clip.samples.back(), 1);
    EXPECT_EQ(runtime->soundBank().clipCount(), 1u);

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        size_t clips; // in the bank after the close
    };
    std::vector<uint8_t> tiny = vagFile(0);
    // Still begins with the magic, so a capture is opened; it is the length below 48 that keeps it
    // out of the bank at the close.
    tiny.resize(40);
    std::vector<uint8_t> notVag = vagFile(4);
    notVag[0] = 'X';
    const Case cases[] = {
        {"a 40-byte VAG is not handed over", tiny, 0},
        {"the magic reversed is a VAG", vagFile(4, true), 1},
        {"no magic, no capture", notVag, 0},
    };
    uint32_t address = 0x400000;
    for (const Case& c : cases) {
        const size_t before = runtime->soundBank().clipCount();
        std::ofstream(base / "host" / "x.vag", std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        const int64_t fd = open("host0:x.vag", 0x0001);
        ASSERT_GE(fd, 3) << c.what;
        // Each file gets a buffer of its own, so a new clip cannot take the place of an earlier
        // one and the count shows it.
        address += 0x10000;
        EXPECT_EQ(callA(slotRead, {uint32_t(fd), address, 2048}), int64_t(c.file.size())) << c.what;
        EXPECT_EQ(callA(slotClose, {uint32_t(fd)}), 0) << c.what;
        EXPECT_EQ(runtime->soundBank().clipCount() - before, c.clips) << c.what;
        EXPECT_EQ(veskar2::vagCapturesOpen(), 0u) << c.what;
    }
}

// The whole road of one sound: the guest reads a VAG file and closes it,
// then the IOP's libsd server is asked to play the buffer it went into.
TEST_F(FioCalls, AVagReadAndClosedPlaysWhenLibsdAsksForItsBuffer) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The dummy driver has to be chosen before this, so that the test runs on a machine without
    // sound.
    ASSERT_TRUE(veskar2::media::openAudioDevice());
    runtime->soundBank().setAudioReady(true);
    // 8000 * 28 = 224000 samples. The length keeps the voice playing while the test looks at it.
    const std::vector<uint8_t> vag = vagFile(8000); // 5 s at 44.1 kHz
    std::ofstream(base / "host" / "voice.vag", std::ios::binary)
        .write(reinterpret_cast<const char*>(vag.data()), std::streamsize(vag.size()));
    // Read twice, so that the clip asked for is not the last one registered.
    for (const uint32_t buffer : {0x500000u, 0x700000u}) {
        const int64_t fd = open("host0:voice.vag", 0x0001);
        ASSERT_GE(fd, 3);
        // 128048 bytes take 63 reads, the last of 1072 bytes, so each one still has something to
        // deliver.
        for (uint32_t offset = 0; offset < vag.size(); offset += 2048)
            ASSERT_GT(callA(slotRead, {uint32_t(fd), buffer + offset, 2048}), 0);
        ASSERT_EQ(callA(slotClose, {uint32_t(fd)}), 0);
    }
    // Makes sure of the set-up: if the server fell back on the newest clip, 0x700000 would play
    // and the check at the end would fail.
    ASSERT_EQ(runtime->soundBank().lastClipKey(), 0x700000u);

    plexo::iop::IrxLoadResult module;
    runtime->iopLoadModule(module, "cdrom0:\\MODULES\\LIBSD.IRX;1", nullptr, 0);
    ASSERT_TRUE(runtime->iopHasServer(veskar2::libSdServerId));
    // The fourth word is the buffer address of the first reading, the clip that is expected to
    // play.
    const uint32_t send[7] = {99, 1, 0x1000, 0x500000, 0, 0, 0};
    std::memcpy(host(0x600000), send, sizeof send);
    plexo::iop::IopRpcRequest request;
    request.sid = veskar2::libSdServerId;
    request.function = 0x8100;
    request.sendAddress = 0x600000;
    request.sendSize = sizeof send;
    plexo::iop::IopRpcReply reply;
    runtime->iopCallRpc(reply, rdram, &ctx, request);
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(runtime->soundBank().playingVoiceKeys(), (std::vector<uint32_t>{0x500000}));
    // The bank stops using the device before the device is closed.
    runtime->soundBank().setAudioReady(false);
    veskar2::media::closeAudioDevice();
}

TEST_F(FioCalls, ToFioTimeInUtc) {
    uint8_t out[8];
    veskar2::toFioTime(1087216496, out);
    // Hexadecimal for 56 s, 34 min, 12 h, day 14, month 6 and year 0x07D4. The length is given
    // because the first byte is zero and would otherwise end the string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8),
              std::string("\0\x38\x22\x0c\x0e\x06\xd4\x07", 8));
    veskar2::toFioTime(0, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8),
              std::string("\0\0\0\0\x01\x01\xb2\x07", 8));
}

TEST_F(FioCalls, LinksOutOfTheRootsAreRefusedByEveryCall) {
    // Lies beside the roots, so the links made below are the one way to it from a guest path.
    writeFile(base / "outside" / "secret", "secret");
    fs::create_directory_symlink(base / "outside", base / "host" / "up");
    fs::create_symlink(base / "outside" / "secret", base / "mc" / "save");
    fs::create_directory_symlink(base / "outside", base / "cdrom" / "data");
    const std::string h = (base / "host").string();
    struct Case {
        int slot;
        const char* path;
        int64_t result;
        std::string err;
    };
    // A path through a link and the link itself are both refused. For the calls that change
    // something this happens at translation, before the host's file system is touched; chdir
    // answers -1 without a line.
    const Case cases[] = {
        {slotMkdir, "host0:up/made", -1,
         "fioMkdir error: Failed to translate path 'host0:up/made'\n"},
        {slotMkdir, "host0:up", -1, "fioMkdir error: Failed to translate path 'host0:up'\n"},
        {slotRmdir, "host0:up/secret", -1,
         "fioRmdir error: Failed to translate path 'host0:up/secret'\n"},
        {slotRemove, "cdrom0:data/secret", -1, "fioRemove error: Path translate fail\n"},
        {slotChdir, "host0:up", -1, ""},
        {slotChdir, "cdrom0:data", -1, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pathCall(c.slot, c.path), c.result) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.path;
    }
    // The last path names no device and must not get around the check either.
    for (const char* path : {"host0:up/secret", "mc0:save", "cdrom0:data/secret", "data/secret"}) {
        putString(0x1000, path);
        EXPECT_EQ(callA(slotOpen, {0x1000, 0x0001}), -1) << path;
        // Opened for writing, the file could be changed through the link; the comparison after the
        // loop shows that its contents are intact.
        EXPECT_EQ(callA(slotOpen, {0x1000, 0x0602}), -1) << path;
        EXPECT_EQ(callA(slotGetstat, {0x1000, 0x2000}), -1) << path;
    }
    EXPECT_EQ(readFile(base / "outside" / "secret"), "secret");
    // Shows that the refused mkdir left nothing behind the link.
    EXPECT_FALSE(fs::exists(base / "outside" / "made"));
}

} // namespace
