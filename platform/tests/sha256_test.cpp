/*
 * Checks SHA-256 over buffers, files and incremental input against fixed digests and against each
 * other. The buffer results are pinned to literals first, so the file tests can use them as the
 * reference for the same bytes on disk. Failed reads and a repeated finish are checked for their
 * return text.
 */
#include "platform/sha256.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using vxtest::TempFolder;

// The stream is flushed and closed on return, so the file is complete before it is hashed.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

constexpr const char* emptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigestsOfBuffers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte message needs a second block: 56 + 1 padding byte + 8 length bytes = 65, over
    // 64. The last input gives its length because a plain literal would end at its zero byte.
    const Case cases[] = {
        {"", emptyDigest},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("\0\xff", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::sha256OfBytes(c.input), c.digest) << c.input.size() << " bytes";
    }
}

TEST(Sha256, FileMatchesBufferAcrossTheReadPieces) {
    TempFolder dir;
    // One byte beyond the 1 MiB piece, so the file is read in two.
    std::string bytes(0x100001, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    writeFile(dir.path() / "big.bin", bytes);
    const std::string digest = veskar2::sha256OfFile(dir.path() / "big.bin");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, veskar2::sha256OfBytes(bytes));
}

TEST(Sha256, EmptyFileIsTheDigestOfNoInput) {
    TempFolder dir;
    writeFile(dir.path() / "empty", "");
    EXPECT_EQ(veskar2::sha256OfFile(dir.path() / "empty"), emptyDigest);
}

TEST(Sha256, UnreadableFilesGiveTheEmptyText) {
    TempFolder dir;
    EXPECT_EQ(veskar2::sha256OfFile(dir.path() / "missing"), "");
    EXPECT_EQ(veskar2::sha256OfFile(dir.path()), "") << "a folder is not a file";
}

TEST(Sha256, BackslashesAreFolderSeparators) {
    TempFolder dir;
    fs::create_directory(dir.path() / "sub");
    writeFile(dir.path() / "sub" / "f", "abc");
    // Joined as text, since on Linux a backslash is an ordinary name character that fs::path would
    // not split on.
    EXPECT_EQ(veskar2::sha256OfFile(dir.path().string() + "\\sub\\f"),
              veskar2::sha256OfBytes("abc"));
}

TEST(Sha256, FinishingTwiceGivesTheEmptyText) {
    veskar2::Sha256 hash;
    hash.update("abc", 3);
    EXPECT_EQ(hash.finishHex().size(), 64u);
    EXPECT_EQ(hash.finishHex(), "");
}

TEST(Sha256, HexLowerWritesHighHalfFirst) {
    // 0xa5 shows the order, as swapped halves would give "5a"; 0x0f shows that the leading zero is
    // kept.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(veskar2::hexLower(bytes, sizeof bytes), "000fa5ff");
}

} // namespace
