/*
 * Checks that the voice swap delivers Japanese sound when the US image is read. checkJapaneseVoice
 * installs the swap, reads the US image through the disc read hook and compares the result with
 * bytes taken directly from the Japanese image or from the tables held in the swap. It covers the
 * clip table, the clips, the speeches and the movies, plus one stretch of sound that must stay
 * unchanged. The counts go into one printed line, and the return value is 0 only if everything
 * matched.
 */
#include "voice_check_seam.h"

#include "veskar2/asset_tools.h"
#include "veskar2/japanese_voice.h"

#include "platform/descriptors.h"
#include "platform/log.h"
#include "runtime/iop/disc_read_hook.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t sectorBytes = 2048;
// Equals 16 sectors, the step by which sameInChunks advances its US sector for each chunk; the two
// must change together.
constexpr std::uint64_t chunkBytes = 32768;
// Passed to the hook with each US read: tables and movies are read as fromGame, clip and speech
// data as fromSoundModule.
constexpr std::uint32_t fromGame = 0;
constexpr std::uint32_t fromSoundModule = 1;

// Null means that US reads use readImageAt; a function set here replaces the image read, but the
// hook still runs on what it delivers.
std::atomic<VoiceCheckRead> usReadSeam{nullptr};

// Least significant byte first: 10 02 00 00 in hex gives 528. The casts come before the shifts so
// that a high top byte does not overflow a signed int.
std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The images as the tool reads them, on descriptors of its own.
struct CheckImages {
    int us = -1;
    int japanese = -1;
    ~CheckImages() {
        closeDescriptor(us);
        closeDescriptor(japanese);
    }

    // A US read the way the disc layer makes it: the image, then the hook.
    bool usRead(std::uint64_t sector, std::vector<std::uint8_t>& buffer, std::size_t size,
                std::uint32_t flag) const {
        // Resizes and zeroes the buffer, so callers can reuse one vector for reads of different
        // sizes.
        buffer.assign(size, 0);
        const VoiceCheckRead seam = usReadSeam.load();
        const bool read = seam != nullptr
                              ? seam(us, sector * sectorBytes, buffer.data(), size)
                              : readImageAt(us, sector * sectorBytes, buffer.data(), size);
        if (!read) {
            return false;
        }
        plexo::iop::invokeDiscReadHook(static_cast<std::uint32_t>(sector), buffer.data(), size,
                                       flag);
        return true;
    }

    // Takes a byte offset, unlike usRead, which takes a sector number. The hook is not involved.
    bool japaneseRead(std::uint64_t byteOffset, std::vector<std::uint8_t>& buffer,
                      std::size_t size) const {
        buffer.assign(size, 0);
        return readImageAt(japanese, byteOffset, buffer.data(), size);
    }

    // n bytes read in chunks of at most 32 KiB, each as whole sectors: the US
    // read through the hook, the Japanese one directly.
    bool sameInChunks(std::uint64_t usSector, std::uint64_t japaneseByte, std::uint64_t n) const {
        std::vector<std::uint8_t> mine;
        std::vector<std::uint8_t> theirs;
        for (std::uint64_t c = 0; c * chunkBytes < n; ++c) {
            const std::uint64_t piece = std::min(chunkBytes, n - c * chunkBytes);
            // Rounds up to whole sectors, while the comparison covers only piece bytes. With n =
            // 40000 the second chunk has 7232 bytes, reads 8192 and ignores the remainder of its
            // last sector.
            const std::size_t whole =
                static_cast<std::size_t>((piece + sectorBytes - 1) / sectorBytes * sectorBytes);
            if (!usRead(usSector + 16 * c, mine, whole, fromSoundModule) ||
                !japaneseRead(japaneseByte + chunkBytes * c, theirs, whole) ||
                std::memcmp(mine.data(), theirs.data(), piece) != 0) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

void setVoiceCheckUsRead(VoiceCheckRead read) {
    usReadSeam.store(read);
}

int checkJapaneseVoice(const fs::path& usImage, const fs::path& japaneseImage) {
    // A refused swap ends the check with 1 before anything is read or printed. Past this point
    // installedVoiceSwap() is dereferenced without a test, relying on this success.
    if (!useJapaneseVoices(usImage, japaneseImage)) {
        return 1;
    }
    const JapaneseVoiceSwap& swap = *installedVoiceSwap();
    const VoiceDisc& us = swap.us;
    const VoiceDisc& jp = swap.japanese;
    CheckImages images;
    images.us = openForReading(usImage);
    images.japanese = openForReading(japaneseImage);

    std::vector<std::uint8_t> hooked;
    std::vector<std::uint8_t> direct;
    const bool clipTableOk =
        images.usRead(std::uint64_t{us.ans} + clipTableSector, hooked, 6 * sectorBytes, fromGame) &&
        std::memcmp(hooked.data(), jp.clipTable.data(), voiceClipTableBytes) == 0;

    std::uint32_t goodClips = 0;
    // If the table is wrong, the clips are not tried and their count stays 0.
    if (clipTableOk) {
        for (std::uint32_t i = 0; i < voiceClipCount; ++i) {
            // After a 4-byte head, each entry holds a start sector and a length in units of 16
            // bytes, both 16-bit with the low byte first. The bytes 10 00 80 01 in hex mean sector
            // 16 and 384 units, or 6144 bytes.
            const std::uint8_t* entry = &jp.clipTable[4 + 4 * i];
            const std::uint64_t start = entry[0] | entry[1] << 8;
            const std::uint64_t n = 16ull * (entry[2] | entry[3] << 8);
            // An empty clip has nothing to compare and counts as good, so that the total can still
            // be reached. The same start serves both discs, each relative to its own cns.
            if (n == 0 || images.sameInChunks(std::uint64_t{us.cns} + start,
                                              (std::uint64_t{jp.cns} + start) * sectorBytes, n)) {
                ++goodClips;
            }
        }
    }

    bool maximaOk = false;
    std::uint32_t goodSpeeches = 0;
    std::vector<std::uint8_t> tables;
    if (images.usRead(std::uint64_t{us.ans} + speechTablesSector, tables, speechTablesBytes,
                      fromGame)) {
        // Compares 56 bytes, from 164 up to but not including 220, with the Japanese tables. A
        // failed read leaves this false and the speech count at 0.
        maximaOk =
            std::equal(tables.begin() + 164, tables.begin() + 220, jp.speechTables.begin() + 164);
        std::size_t i = 0;
        for (std::size_t k = 0; k < 7; ++k) {
            // j restarts with each group, while i runs on through all groups to index the flat
            // list of Japanese speeches.
            for (std::size_t j = 0; j < speechGroupSizes[k]; ++j, ++i) {
                const std::uint8_t* entry = tables.data() + speechGroupOffsets[k] + 8 * j;
                const std::uint32_t length = u32At(entry + 4);
                // The length in the hooked table must already be the Japanese one; otherwise the
                // speech is not counted and its sound is not read.
                if (length != jp.speeches[i].length) {
                    continue;
                }
                // The table's offset is relative to its group, so the group's base and the start
                // of the speech area are added to reach a sector of the US image.
                const std::uint64_t v =
                    std::uint64_t{us.ans} + u32At(entry) + us.groupBases[k] + us.speechStart;
                if (length == 0 ||
                    images.sameInChunks(
                        v, (std::uint64_t{jp.ans} + jp.speeches[i].start) * sectorBytes, length)) {
                    ++goodSpeeches;
                }
            }
        }
    }

    std::uint32_t goodMovies = 0;
    for (const StoryMovie& movie : storyMovies) {
        const std::uint64_t s = std::uint64_t{movie.inCns ? us.cns : us.ans} + movie.usOffset;
        const std::uint64_t j = std::uint64_t{movie.inCns ? jp.cns : jp.ans} + movie.japaneseOffset;
        const std::uint64_t u = movie.usLength;
        const std::uint64_t p = movie.japaneseLength;
        bool good = true;
        // Goes through the US length in batches of up to 16 sectors and stops at the first
        // difference.
        for (std::uint64_t idx = 0; idx < u && good; idx += 16) {
            const std::uint64_t count = std::min<std::uint64_t>(16, u - idx);
            if (!images.usRead(s + idx, hooked, count * sectorBytes, fromGame)) {
                good = false;
                break;
            }
            // The Japanese sectors to compare with, read at once where they
            // follow each other (everywhere but at a longer movie's end).
            const auto japaneseIndex = [&](std::uint64_t k) {
                const std::uint64_t at = idx + k;
                // When the Japanese movie is longer, the last 8 US sectors are matched with its
                // last 8. With u = 100 and p = 110, sector 91 maps to 91, but 92 maps to 102 and
                // 99 to 109.
                return p > u && at + 8 >= u ? at + p - u : at;
            };
            // Fails for a batch that straddles the jump or runs past the Japanese end. With u =
            // 100 and p = 110, the batch at 80 goes sector by sector, while the one at 96 is read
            // at once as 106 to 109.
            const bool inOrder = japaneseIndex(count - 1) == japaneseIndex(0) + count - 1 &&
                                 japaneseIndex(count - 1) < p;
            if (inOrder) {
                good = images.japaneseRead((j + japaneseIndex(0)) * sectorBytes, direct,
                                           count * sectorBytes) &&
                       std::memcmp(direct.data(), hooked.data(), count * sectorBytes) == 0;
                continue;
            }
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::uint64_t o = japaneseIndex(k);
                // A shorter Japanese movie has no counterpart for these sectors, so they are
                // passed over without a comparison.
                if (o >= p) {
                    continue;
                }
                if (!images.japaneseRead((j + o) * sectorBytes, direct, sectorBytes) ||
                    std::memcmp(direct.data(), hooked.data() + k * sectorBytes, sectorBytes) != 0) {
                    good = false;
                    break;
                }
            }
        }
        goodMovies += good ? 1 : 0;
    }

    // Sound from well before the speech area is the US image's own.
    bool otherUnchanged = false;
    const std::uint64_t speechArea = std::uint64_t{us.ans} + us.speechStart;
    // Keeps the unsigned subtraction from wrapping. A speech area nearer to the start than 4096
    // sectors (8 MiB) leaves the result false, and the check fails.
    if (speechArea >= 4096) {
        const std::uint64_t other = speechArea - 4096;
        std::vector<std::uint8_t> plain(sectorBytes);
        // Reads the same sector with and without the hook; any byte the hook alters here shows
        // that the swap reaches beyond the voices.
        otherUnchanged = images.usRead(other, hooked, sectorBytes, fromSoundModule) &&
                         readImageAt(images.us, other * sectorBytes, plain.data(), sectorBytes) &&
                         hooked == plain;
    }

    log::print(log::blocks::voiceOut,
               "check: clip table %s, clips %u of %u, speeches %u of %u (group maxima %s), movies "
               "%u of %u, other sound %s\n",
               clipTableOk ? "ok" : "WRONG", goodClips, voiceClipCount, goodSpeeches,
               voiceSpeechCount, maximaOk ? "ok" : "WRONG", goodMovies, storyMovieCount,
               otherUnchanged ? "unchanged" : "CHANGED");
    log::flush(log::Stream::out);
    // Each count must reach its full total, so a single failed clip, speech or movie makes the
    // result 1.
    const bool allGood = clipTableOk && maximaOk && otherUnchanged && goodClips == voiceClipCount &&
                         goodSpeeches == voiceSpeechCount && goodMovies == storyMovieCount;
    return allGood ? 0 : 1;
}

} // namespace veskar2
