/*
 * Drives the SIO2 port through its registers, with a memory card and a controller behind port 0.
 * `transfer` is the usual road: a word with port and length opens the transfer, the command bytes
 * go in one by one, and as many answer bytes come out. The card is an image file in a temporary
 * folder, and tests check the answers as well as the bytes on disk. Commands build on earlier
 * ones: a set-page command decides where the next read, write or erase goes, and the controller
 * keeps its mode between transfers.
 */
#include "iop_emulator_impl.h"
#include "irx_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using iop_test::readFile;
using iop_test::TemporaryFolder;
using iop_test::writeFile;
using plexo::iop::IopMemory;

constexpr uint32_t send3 = 0x1F808200;
constexpr uint32_t dataIn = 0x1F808260;
constexpr uint32_t dataOut = 0x1F808264;
constexpr uint32_t recv1 = 0x1F80826C;
// 16,384 pages of 528 bytes.
constexpr uint32_t cardBytes = 0x840000;

class Sio2Test : public testing::Test {
protected:
    Sio2Test() { image = folder.path / "mc0.ps2"; }
    // One transfer through the registers: its command bytes in, as many
    // answer bytes out.
    std::vector<uint8_t> transfer(const std::vector<uint8_t>& command, uint32_t port = 0) {
        // The port sits in the low bits and the length starts at bit 8, so 4 bytes for port 0 is
        // 0x400. This write has to come first: data bytes are dropped when no transfer is waiting
        // for them.
        memory.write32(send3, port | static_cast<uint32_t>(command.size()) << 8);
        for (uint8_t b : command)
            memory.write32(dataIn, b);
        std::vector<uint8_t> answer;
        for (size_t i = 0; i < command.size(); ++i)
            answer.push_back(memory.read8(dataOut));
        return answer;
    }
    // `command` says what the page is for: 0x21 erase, 0x22 write, 0x23 read. The page number goes
    // out low byte first, and the zeros after it make room for the rest of the nine-byte answer.
    std::vector<uint8_t> setPage(uint8_t command, uint32_t page) {
        return transfer({0x81, command, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
                         static_cast<uint8_t>(page >> 16), static_cast<uint8_t>(page >> 24), 0, 0,
                         0});
    }
    // The answer is four leading bytes, n data bytes, their checksum and the terminator, so the
    // command is padded to n + 6 bytes; 128 bytes of data take 134.
    std::vector<uint8_t> readBytes(uint8_t n) {
        std::vector<uint8_t> command{0x81, 0x43, n};
        command.resize(n + 6, 0);
        return transfer(command);
    }
    std::vector<uint8_t> writeBytes(const std::vector<uint8_t>& data) {
        // The length travels in one byte, so `data` may hold at most 255 bytes.
        std::vector<uint8_t> command{0x81, 0x42, static_cast<uint8_t>(data.size())};
        command.insert(command.end(), data.begin(), data.end());
        command.resize(data.size() + 6, 0);
        return transfer(command);
    }

    // Declared before `memory`, so it is destroyed after it and the image's folder outlasts the
    // object that uses the image.
    TemporaryFolder folder;
    fs::path image;
    IopMemory memory;
};

TEST_F(Sio2Test, NewCardImageIsErasedAndMatchesCmp) {
    memory.setCardImage(0, image.string());
    // `setCardImage` only names the file; it is the first card command that creates it.
    ASSERT_FALSE(fs::exists(image));
    const std::vector<uint8_t> answer = transfer({0x81, 0x11, 0, 0});
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x00, 0x00, 0x2B, 0x55}));
    EXPECT_EQ(memory.read32(recv1), 0x1100u);
    ASSERT_TRUE(fs::exists(image));
    EXPECT_EQ(fs::file_size(image), 8650752u);
    const std::string command =
        "cmp '" + image.string() + "' <(head -c 8650752 /dev/zero | tr '\\0' '\\377') >/dev/null";
    // The command needs bash because the plain shell that `std::system` starts need not know `<(
    // )`. The pipeline turns zeros into 0xFF bytes and gives `cmp` an erased card to compare with.
    EXPECT_EQ(std::system(("bash -c \"" + command + "\"").c_str()), 0);
}

TEST_F(Sio2Test, EmulatorResetNamesTheCardFolderImage) {
    iop_test::FileHost host;
    // The image lies beside the card folder under the same name with `.ps2` added: mc0 gives
    // mc0.ps2, the fixture's `image`.
    host.cardFolder = (folder.path / "mc0").string();
    plexo::iop::detail::IopEmulator emulator(host);
    IopMemory& m = emulator.memory();
    m.write32(send3, 4 << 8);
    for (uint8_t b : {0x81, 0x12, 0, 0})
        m.write32(dataIn, b);
    EXPECT_TRUE(fs::exists(image));
}

TEST_F(Sio2Test, PageReadAndWriteAndErase) {
    std::vector<uint8_t> card(cardBytes, 0xFF);
    // Page 1 starts at byte 528. The pattern covers 600 bytes, enough for both reads below.
    for (uint32_t i = 0; i < 600; ++i)
        card[528 + i] = static_cast<uint8_t>(i * 7);
    writeFile(image, card);
    memory.setCardImage(0, image.string());

    EXPECT_EQ(setPage(0x23, 1), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x2B, 0x55}));
    const std::vector<uint8_t> read = readBytes(128);
    ASSERT_EQ(read.size(), 134u);
    EXPECT_EQ(read[2], 0x00);
    EXPECT_EQ(read[3], 0x2B);
    // Rebuilds the checksum, which is the XOR of the data bytes and follows them in the answer.
    uint8_t x = 0;
    for (uint32_t i = 0; i < 128; ++i) {
        EXPECT_EQ(read[4 + i], static_cast<uint8_t>(i * 7)) << i;
        x ^= static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(read[132], x);
    EXPECT_EQ(read[133], 0x55);
    // The offset moved on to 656.
    const std::vector<uint8_t> next = readBytes(4);
    EXPECT_EQ(next[4], static_cast<uint8_t>(128 * 7));

    // AND-writes: 0x0F over an erased byte, then 0xF0.
    setPage(0x22, 100);
    writeBytes({0x0F, 0x0F});
    EXPECT_EQ(readFile(image)[100 * 528], 0x0F);
    setPage(0x22, 100);
    writeBytes({0xF0});
    std::vector<uint8_t> now = readFile(image);
    // 0x0F & 0xF0 is 0. The second write was one byte long, so the next byte keeps its 0x0F.
    EXPECT_EQ(now[100 * 528], 0x00);
    EXPECT_EQ(now[100 * 528 + 1], 0x0F);

    // Erasing the block from page 96 sets 16 pages to 0xFF and no more.
    now[96 * 528 - 1] = 0x11;
    setPage(0x21, 96);
    // 0x82 erases the block chosen by 0x21, pages 96 to 111, and page 100 with its written bytes
    // is among them.
    EXPECT_EQ(transfer({0x81, 0x82, 0, 0}), (std::vector<uint8_t>{0, 0, 0x2B, 0x55}));
    now = readFile(image);
    EXPECT_EQ(now[100 * 528], 0xFF);
    EXPECT_EQ(now[100 * 528 + 1], 0xFF);
    // The pattern in page 1 begins with 0, so an erase that reached it would show as 0xFF.
    EXPECT_EQ(now[1 * 528], 0x00);
}

TEST_F(Sio2Test, PageNumberNearTwoToThe32LiesPastTheImage) {
    // 0x5A differs from the zeros written below and from the 0xFF of an erase, so either one would
    // show in the file.
    std::vector<uint8_t> card(cardBytes, 0x5A);
    writeFile(image, card);
    memory.setCardImage(0, image.string());
    // This page number times 528 wraps in 32 bits to byte 400 of the image;
    // in 64 bits it lies far beyond it.
    const uint32_t page = 0u - 8134407u;
    // 8134407 x 528 is 4,294,966,896, which is 400 short of 2^32. The check makes sure that the
    // wrapped product does fall inside the image; otherwise the test would pass without testing
    // anything.
    ASSERT_LT((page * 528u), cardBytes);
    setPage(0x22, page);
    writeBytes({0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(readFile(image), card);
    setPage(0x23, page);
    const std::vector<uint8_t> read = readBytes(4);
    // Past the image, reads give 0xFF and writes and erases change nothing.
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 4, read.begin() + 8),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    setPage(0x21, page);
    transfer({0x81, 0x82, 0, 0});
    EXPECT_EQ(readFile(image), card);
}

TEST_F(Sio2Test, CardCommandsWithoutAnImage) {
    // The folder "missing" does not exist, so the image cannot be created and the port acts as if
    // no card were there.
    memory.setCardImage(0, (folder.path / "missing" / "mc0.ps2").string());
    EXPECT_EQ(transfer({0x81, 0x11, 0, 0}), (std::vector<uint8_t>(4, 0xFF)));
    // A transfer that a card answers leaves 0x1100 here; one without an answer leaves 0x1D100.
    EXPECT_EQ(memory.read32(recv1), 0x1D100u);
    EXPECT_EQ(transfer({0x81, 0x26, 0, 0}, 1), (std::vector<uint8_t>(4, 0xFF)));
    EXPECT_EQ(transfer({0x33, 0, 0}), (std::vector<uint8_t>(3, 0xFF)));
}

TEST_F(Sio2Test, CardSpecificationAndTerminator) {
    memory.setCardImage(0, image.string());
    const std::vector<uint8_t> spec = transfer({0x81, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The fields are little-endian: 0x0200 bytes per page, 0x0010 pages per block, 0x4000 pages.
    // Then come their XOR, 0x02 ^ 0x10 ^ 0x40 = 0x52, and the terminator.
    EXPECT_EQ(spec, (std::vector<uint8_t>{0, 0, 0x2B, 0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00,
                                          0x00, 0x52, 0x55}));
    // 0x27 sets a new terminator, and its own answer already ends with it. 0x28 reports the
    // terminator and then ends with it, hence 0x5F twice.
    EXPECT_EQ(transfer({0x81, 0x27, 0x5F, 0, 0}), (std::vector<uint8_t>{0, 0, 0, 0x2B, 0x5F}));
    EXPECT_EQ(transfer({0x81, 0x28, 0, 0, 0}), (std::vector<uint8_t>{0, 0, 0x2B, 0x5F, 0x5F}));
}

TEST_F(Sio2Test, CommandsThroughDmaArePaddedToTheBlock) {
    memory.setCardImage(0, image.string());
    const uint32_t ram = memory.allocate(0x100, 16);
    // DMA moves whole blocks, so the four command bytes are followed by 32 zeros to fill nine
    // words.
    const uint8_t probe[36] = {0x81, 0x11, 0, 0};
    memory.writeBlock(ram, probe, sizeof probe);
    memory.write32(send3, 36 << 8);
    // Channel 11 (to the SIO2): one block of nine words.
    memory.write32(0x1F801540, ram);
    memory.write32(0x1F801544, 1 << 16 | 9);
    memory.write32(0x1F801548, 0x01000201);
    // Channel 12 (from the SIO2) into RAM.
    memory.write32(0x1F801550, ram + 0x80);
    memory.write32(0x1F801554, 1 << 16 | 9);
    memory.write32(0x1F801558, 0x01000200);
    uint8_t answer[36];
    memory.readBlock(ram + 0x80, answer, sizeof answer);
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(answer[2], 0x2B);
    EXPECT_EQ(answer[3], 0x55);
    for (int i = 4; i < 36; ++i)
        EXPECT_EQ(answer[i], 0) << i;
    // An empty output reads 0xFF, while padding left behind would read 0.
    EXPECT_EQ(memory.read8(dataOut), 0xFF) << "the padding was read by the DMA";
}

TEST_F(Sio2Test, ZeroLengthTransferDropsBytesUntilRestart) {
    memory.setCardImage(0, image.string());
    // Length 0 waits for no bytes, so the command below is dropped. If its bytes were kept, they
    // would stand in front of the next command and spoil its answer.
    memory.write32(send3, 0);
    for (uint8_t b : {0x81, 0x11, 0, 0})
        memory.write32(dataIn, b);
    EXPECT_EQ(memory.read8(dataOut), 0xFF);
    EXPECT_EQ(transfer({0x81, 0x11, 0, 0}), (std::vector<uint8_t>{0x00, 0x00, 0x2B, 0x55}));
}

TEST_F(Sio2Test, PadReplies) {
    struct Case {
        std::vector<uint8_t> command;
        std::vector<uint8_t> answer;
    };
    // The rows run in order on one controller, so moving one changes the answers after it. The
    // second answer byte shows the mode: 0x41 digital, 0xF3 configuration, 0x79 analog with
    // pressure. 0x4D answers with the values set before it: the row sending 5 to 10 still reads
    // the old ones, and the next row reads 5 to 10.
    const std::vector<Case> cases = {
        // Digital read: no buttons.
        {{0x01, 0x42, 0, 0, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF, 0, 0}},
        // Enter configuration mode.
        {{0x01, 0x43, 0, 1, 0}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}},
        {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 3, 2, 0, 2, 1, 0}},
        // Analog on.
        {{0x01, 0x44, 0, 1, 3, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
        {{0x01, 0x41, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 3, 0, 0, 0x5A}},
        {{0x01, 0x46, 0, 1, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 1, 1, 1, 0x14}},
        {{0x01, 0x46, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 1, 2, 0, 0x0A}},
        {{0x01, 0x4C, 0, 1, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 7, 0, 0}},
        {{0x01, 0x4D, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xF3, 0x5A, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x01, 0x4D, 0, 5, 6, 7, 8, 9, 10}, {0xFF, 0xF3, 0x5A, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x01, 0x4D, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 5, 6, 7, 8, 9, 10}},
        {{0x01, 0x4F, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0x5A}},
        // Leave configuration mode: analog with pressure.
        {{0x01, 0x43, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
        {{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xFF, 0x79, 0x5A, 0xFF, 0xFF, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(transfer(cases[i].command), cases[i].answer);
    }
    // Port 1 has no controller.
    EXPECT_EQ(transfer({0x01, 0x42, 0, 0, 0}, 1), (std::vector<uint8_t>(5, 0xFF)));
    EXPECT_EQ(memory.read32(recv1) & 0x2D000, 0x2D000u);
}

} // namespace
