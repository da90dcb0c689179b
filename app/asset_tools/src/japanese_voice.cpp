/*
 * Replaces parts of the US disc image with voices and story movies from a Japanese one while
 * sectors are being read. useJapaneseVoices opens and checks both images, prepares patched speech
 * tables, publishes the result in an atomic pointer and then registers a disc read hook. From then
 * on the hook passes each read to serveJapaneseSectors, which lays the Japanese tables over the
 * buffer and goes on by reader: the sound module gets speeches and clips, the game gets movies.
 * The speeches are given made-up sector numbers in the tables, which are turned back into real
 * Japanese sectors when they are read. Bytes that no rule covers stay as they were in the buffer.
 */
#include "veskar2/japanese_voice.h"

#include "veskar2/asset_tools.h"

#include "platform/descriptors.h"
#include "platform/log.h"
#include "runtime/iop/disc_read_hook.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace veskar2 {
namespace fs = std::filesystem;

// The four numbers of a row are two starts and the two lengths that go with them, in sectors.
// Within one file the movies follow each other without gaps, which helps in checking a row: 83838
// + 9497 = 93335 and 83526 + 9505 = 93031 are the starts in the next row. Where the two lengths of
// a row differ, they differ by 8 sectors.
const std::array<StoryMovie, storyMovieCount> storyMovies = {{
    {false, 1545, 1233, 32945, 32945},      {false, 34490, 34178, 9793, 9793},
    {false, 44283, 43971, 9705, 9705},      {false, 53988, 53676, 10353, 10353},
    {false, 64341, 64029, 19497, 19497},    {false, 83838, 83526, 9497, 9505},
    {false, 93335, 93031, 19577, 19577},    {false, 112912, 112608, 16129, 16129},
    {false, 129041, 128737, 13649, 13649},  {false, 142690, 142386, 19177, 19177},
    {false, 161867, 161563, 14793, 14793},  {false, 176660, 176356, 18913, 18913},
    {false, 195573, 195269, 24473, 24473},  {false, 220046, 219742, 19377, 19377},
    {false, 239423, 239119, 10641, 10641},  {false, 250064, 249760, 7577, 7577},
    {false, 257641, 257337, 14129, 14129},  {false, 271770, 271466, 92185, 92185},
    {false, 363955, 363651, 50833, 50833},  {false, 414788, 414484, 5633, 5633},
    {false, 420421, 420117, 74001, 74001},  {false, 494422, 494118, 34945, 34945},
    {false, 529367, 529063, 7553, 7553},    {true, 24989, 29959, 19529, 19529},
    {true, 44518, 49488, 34417, 34417},     {true, 78935, 83905, 31161, 31161},
    {true, 110096, 115066, 23049, 23049},   {true, 133145, 138115, 29417, 29417},
    {true, 162562, 167532, 15681, 15681},   {true, 178243, 183213, 22545, 22545},
    {true, 200788, 205758, 15881, 15881},   {true, 216669, 221639, 38785, 38785},
    {true, 255454, 260424, 30849, 30849},   {true, 286303, 291273, 32025, 32017},
    {true, 318328, 323290, 22505, 22505},   {true, 340833, 345795, 29193, 29193},
    {true, 370026, 374988, 33337, 33337},   {true, 403363, 408325, 3201, 3201},
    {true, 406564, 411526, 24041, 24041},   {true, 430605, 435567, 18585, 18585},
    {true, 449190, 454152, 20337, 20337},   {true, 469527, 474489, 14489, 14497},
    {true, 484016, 488986, 17825, 17825},   {true, 501841, 506811, 41969, 41969},
    {true, 543810, 548780, 15857, 15857},   {true, 559667, 564637, 17705, 17705},
    {true, 577372, 582342, 25617, 25617},   {true, 602989, 607959, 44601, 44601},
    {true, 647590, 652560, 49185, 49185},   {true, 696775, 701745, 31465, 31465},
    {true, 728240, 733210, 46473, 46473},   {true, 774713, 779683, 2897, 2897},
    {true, 777610, 782580, 8585, 8585},     {true, 786195, 791165, 14481, 14481},
    {true, 800676, 805646, 7241, 7241},     {true, 807917, 812887, 6113, 6113},
    {true, 814030, 819000, 9393, 9393},     {true, 823423, 828393, 6689, 6689},
    {true, 830112, 835082, 13537, 13537},   {true, 843649, 848619, 4289, 4289},
    {true, 847938, 852908, 6841, 6841},     {true, 854779, 859749, 7393, 7393},
    {true, 862172, 867142, 29865, 29865},   {true, 892037, 897007, 5617, 5617},
    {true, 897654, 902624, 6585, 6585},     {true, 904239, 909209, 14105, 14105},
    {true, 918344, 923314, 9809, 9809},     {true, 928153, 933123, 8441, 8441},
    {true, 936594, 941564, 6537, 6537},     {true, 943131, 948101, 17129, 17129},
    {true, 960260, 965230, 9177, 9177},     {true, 969437, 974407, 12105, 12105},
    {true, 981542, 986512, 11361, 11361},   {true, 992903, 997873, 20665, 20665},
    {true, 1013568, 1018538, 8489, 8489},   {true, 1022057, 1027027, 4865, 4865},
    {true, 1026922, 1031892, 6353, 6353},   {true, 1033275, 1038245, 2281, 2281},
    {true, 1035556, 1040526, 10489, 10489}, {true, 1046045, 1051015, 9465, 9465},
    {true, 1055510, 1060480, 14137, 14137},
}};

namespace {

constexpr std::uint64_t sectorBytes = 2048;

// Reads byte by byte in little-endian order, so p needs no alignment.
std::uint32_t u16At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t u32At(const std::uint8_t* p) {
    return u16At(p) | u16At(p + 2) << 16;
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Rounds up: 2048 bytes take 1 sector, 2049 take 2, and 0 take none.
std::uint64_t sectorsFor(std::uint64_t bytes) {
    return (bytes + sectorBytes - 1) / sectorBytes;
}

std::string shown(const fs::path& path) {
    return path.string();
}

// Group k's entry j in a speech table: {start relative to the group's base,
// length in bytes}.
const std::uint8_t* speechEntry(const std::uint8_t* tables, std::size_t group, std::size_t entry) {
    return tables + speechGroupOffsets[group] + 8 * entry;
}

// A log line kept to its count per process.
class LineLimit {
public:
    explicit LineLimit(int limit) : left_(limit) {}
    // Stops counting once used up, so that no number of reads wraps it.
    bool take() { return left_.load(std::memory_order_relaxed) > 0 && left_.fetch_sub(1) > 0; }

private:
    std::atomic<int> left_;
};

// Null until useJapaneseVoices succeeds; the hook leaves reads alone as long as it is null.
std::atomic<JapaneseVoiceSwap*> installed{nullptr};

} // namespace

VoiceDisc::~VoiceDisc() {
    closeDescriptor(fd);
}

bool readImageAt(int fd, std::uint64_t byteOffset, void* buffer, std::size_t length) {
    return fd >= 0 && readAllAt(fd, byteOffset, buffer, length);
}

// Opens an image, finds the LINKDATA files in its root directory and checks that tables, speeches
// and movies lie where the swap expects them. Sector positions in disc are partly absolute (ans,
// cns) and partly relative to the start of LINKDATA.ANS (speechStart, the speech starts). On
// failure disc may be half filled and still holds the open descriptor, so it is not to be used for
// anything but another open or destruction.
bool openVoiceDisc(const fs::path& path, VoiceDisc& disc, std::string& error) {
    // Lets the same object be opened a second time without keeping the earlier descriptor.
    closeDescriptor(disc.fd);
    disc.fd = openForReading(path);
    if (disc.fd < 0) {
        error = "cannot open " + shown(path);
        return false;
    }
    std::uint8_t pvd[sectorBytes];
    // ISO 9660 puts the primary volume descriptor in sector 16, with the identifier CD001 from its
    // second byte on.
    if (!readImageAt(disc.fd, 16 * sectorBytes, pvd, sizeof pvd) ||
        std::memcmp(pvd + 1, "CD001", 5) != 0) {
        error = shown(path) + " is not a disc image";
        return false;
    }
    // The root directory record starts at byte 156 of the descriptor; its first sector is at 2 and
    // its size at 10 within the record.
    const std::uint32_t rootSector = u32At(pvd + 158);
    const std::uint32_t rootSize = u32At(pvd + 166);
    // Bounds the allocation below to 1 MiB whatever the image claims.
    if (rootSize == 0 || rootSize > 0x100000) {
        error = "bad root directory in " + shown(path);
        return false;
    }
    std::vector<std::uint8_t> root(rootSize);
    if (!readImageAt(disc.fd, rootSector * sectorBytes, root.data(), root.size())) {
        error = "cannot read " + shown(path);
        return false;
    }
    bool haveAns = false;
    bool haveCns = false;
    disc.japanese = false;
    for (std::size_t at = 0; at < rootSize;) {
        const std::uint8_t length = root[at];
        if (length == 0) {
            // Directory records do not cross sectors, and a zero length marks the unused rest of
            // one. From offset 2000 the walk goes on at 2048.
            at = (at / sectorBytes + 1) * sectorBytes;
            continue;
        }
        // A record has 33 fixed bytes and a name of at least one. The order of the tests matters:
        // the name length at byte 32 is read only after the record is known to lie inside the
        // directory. A bad record ends the walk, and what was found before it still counts.
        if (length < 34 || at + length > rootSize || 33u + root[at + 32] > length) {
            break;
        }
        const std::string name(reinterpret_cast<const char*>(&root[at + 33]), root[at + 32]);
        // Compares just the beginning of the name, so a version suffix such as ";1" does not
        // matter.
        if (name.compare(0, 12, "LINKDATA.ANS") == 0 && name.size() >= 12) {
            disc.ans = u32At(&root[at + 2]);
            disc.ansLength = static_cast<std::uint32_t>(sectorsFor(u32At(&root[at + 10])));
            haveAns = true;
        } else if (name.compare(0, 12, "LINKDATA.CNS") == 0 && name.size() >= 12) {
            disc.cns = u32At(&root[at + 2]);
            haveCns = true;
        } else if (name.compare(0, 11, "SLPM_694.73") == 0 && name.size() >= 11) {
            // The file name that marks the Japanese disc; it selects the movie offsets checked
            // further down, and openVoiceDiscs tells the two discs apart by it.
            disc.japanese = true;
        }
        at += length;
    }
    if (!haveAns || !haveCns) {
        error = "no LINKDATA files in " + shown(path);
        return false;
    }

    const std::uint64_t ans = disc.ans;
    if (!readImageAt(disc.fd, (ans + clipTableSector) * sectorBytes, disc.clipTable.data(),
                     disc.clipTable.size()) ||
        u16At(&disc.clipTable[0]) != voiceClipCount || u16At(&disc.clipTable[2]) != 16000) {
        error = "no voice clip table in " + shown(path);
        return false;
    }
    disc.clipEnd = 0;
    for (std::uint32_t i = 0; i < voiceClipCount; ++i) {
        const std::uint8_t* entry = &disc.clipTable[4 + 4 * i];
        // An entry holds a start sector relative to LINKDATA.CNS and a length in units of 16
        // bytes, 16 bits each. A length of 1000 is 16000 bytes and takes 8 sectors.
        const std::uint64_t end = u16At(entry) + sectorsFor(u16At(entry + 2) * 16ull);
        // The end of the clip that reaches furthest, which serveSoundRead uses as the limit of the
        // clip area.
        disc.clipEnd = std::max(disc.clipEnd, static_cast<std::uint32_t>(end));
    }

    if (!readImageAt(disc.fd, (ans + speechTablesSector) * sectorBytes, disc.speechTables.data(),
                     disc.speechTables.size())) {
        error = "no speech tables in " + shown(path);
        return false;
    }
    const std::string unexpected = "unexpected speech tables in " + shown(path);
    const std::uint8_t* tables = disc.speechTables.data();
    disc.groupBases[0] = 0;
    for (std::size_t k = 1; k < 7; ++k) {
        // The first group has no stored base and starts at 0; the table holds the bases of the
        // other six.
        disc.groupBases[k] = u32At(tables + 240 + 4 * (k - 1));
    }
    std::uint64_t lastEnd = 0;
    for (std::size_t j = 0; j < speechGroupSizes[6]; ++j) {
        const std::uint8_t* entry = speechEntry(tables, 6, j);
        // The end of the last group is taken as the end of all speech, so its furthest entry gives
        // the total length.
        lastEnd = std::max<std::uint64_t>(lastEnd, u32At(entry) + sectorsFor(u32At(entry + 4)));
    }
    const std::uint64_t speechLength = disc.groupBases[6] + lastEnd;
    // Refused before the subtraction below, which could otherwise wrap round.
    if (speechLength == 0 || speechLength >= disc.ansLength) {
        error = unexpected;
        return false;
    }
    disc.speechLength = static_cast<std::uint32_t>(speechLength);
    // The speeches fill the tail of LINKDATA.ANS. With a file of 1000 sectors, a last base of 300
    // and a last end of 100, they take 400 sectors and start at sector 600.
    disc.speechStart = disc.ansLength - disc.speechLength;

    disc.speeches.clear();
    for (std::size_t k = 0; k < 7; ++k) {
        std::uint32_t largest = 0;
        for (std::size_t j = 0; j < speechGroupSizes[k]; ++j) {
            const std::uint8_t* entry = speechEntry(tables, k, j);
            const std::uint64_t start =
                std::uint64_t{u32At(entry)} + disc.groupBases[k] + disc.speechStart;
            const std::uint32_t length = u32At(entry + 4);
            std::uint8_t head[16];
            static const std::uint8_t zeros[16] = {};
            // Each speech must have a plausible length, end inside LINKDATA.ANS and begin with 16
            // zero bytes. A wrong start computed from the tables is likely to fail the last test.
            if (length == 0 || length > 0x200000 || start + sectorsFor(length) > disc.ansLength ||
                !readImageAt(disc.fd, (ans + start) * sectorBytes, head, sizeof head) ||
                std::memcmp(head, zeros, sizeof head) != 0) {
                error = unexpected;
                return false;
            }
            // Stored group by group in table order; openVoiceDiscs counts through the list in the
            // same order.
            disc.speeches.push_back({static_cast<std::uint32_t>(start), length});
            largest = std::max(largest, length);
        }
        // The tables also carry the largest length of each group, which has to agree with the
        // entries just read.
        if (largest != u32At(tables + 164 + 4 * k)) {
            error = unexpected;
            return false;
        }
    }

    for (const StoryMovie& movie : storyMovies) {
        const std::uint64_t sector = std::uint64_t{movie.inCns ? disc.cns : disc.ans} +
                                     (disc.japanese ? movie.japaneseOffset : movie.usOffset);
        std::uint8_t head[4];
        static const std::uint8_t pack[4] = {0x00, 0x00, 0x01, 0xBA};
        // 00 00 01 BA is the start code of an MPEG program stream pack. Checking one sector per
        // movie is enough to notice an image with another layout.
        if (!readImageAt(disc.fd, sector * sectorBytes, head, sizeof head) ||
            std::memcmp(head, pack, sizeof pack) != 0) {
            error = "a story movie is not where expected in " + shown(path);
            return false;
        }
    }
    return true;
}

// Returns null, after logging the reason, when either image fails its checks or the two are not
// one US and one Japanese disc. Otherwise the result holds all that the hook needs, so reads do no
// table work of their own.
std::unique_ptr<JapaneseVoiceSwap> openVoiceDiscs(const fs::path& usImage,
                                                  const fs::path& japaneseImage) {
    auto swap = std::make_unique<JapaneseVoiceSwap>();
    std::string error;
    if (!openVoiceDisc(usImage, swap->us, error) ||
        !openVoiceDisc(japaneseImage, swap->japanese, error)) {
        log::put(log::blocks::voiceErr, error + '\n');
        return nullptr;
    }
    if (swap->us.japanese || !swap->japanese.japanese) {
        log::put(log::blocks::voiceErr,
                 shown(japaneseImage) + " is not the Japanese disc (SLPM-69473)\n");
        return nullptr;
    }
    const VoiceDisc& us = swap->us;
    const VoiceDisc& jp = swap->japanese;
    for (std::uint32_t i = 0; i < voiceClipCount; ++i) {
        // Kept for naming a clip in the log; the binary search there needs these starts in
        // ascending order.
        swap->clipStarts[i] = u16At(&jp.clipTable[4 + 4 * i]);
    }
    swap->patchedSpeechTables = us.speechTables;
    // The stretch begins with the seven largest lengths per group. They must come from the
    // Japanese disc like the lengths written below, or the table would no longer agree with
    // itself. The group bases at byte 240 lie outside it and stay those of the US disc.
    std::copy(jp.speechTables.begin() + 164, jp.speechTables.begin() + 220,
              swap->patchedSpeechTables.begin() + 164);
    std::size_t i = 0;
    for (std::size_t k = 0; k < 7; ++k) {
        for (std::size_t j = 0; j < speechGroupSizes[k]; ++j, ++i) {
            const VoiceSpeech& speech = jp.speeches[i];
            // Places the speech at a made-up sector past the start of the US LINKDATA.CNS, keeping
            // its distance from the first speech. serveSoundRead recognises this range and undoes
            // the shift.
            const std::uint32_t virtualSector =
                us.cns + virtualSpeechOffset + (speech.start - jp.speechStart);
            std::uint8_t* entry = swap->patchedSpeechTables.data() + speechGroupOffsets[k] + 8 * j;
            // The reverse of the sum by which an entry leads to a sector: file start, speech
            // start, group base, entry. With 1000, 600 and 50 for the first three, virtual sector
            // 9000 is stored as 7350. The arithmetic is unsigned 32-bit, so a negative difference
            // wraps and comes out right again when the parts are added.
            putU32(entry, virtualSector - us.speechStart - us.groupBases[k] - us.ans);
            putU32(entry + 4, speech.length);
            swap->speechSectors[i] = virtualSector;
        }
    }
    return swap;
}

// Fills the whole buffer in either case: with data from the Japanese image, or with zeros after a
// failed read, so that no partial or US data remains in it. It takes swap.mutex itself, so callers
// must not hold it.
void readJapaneseSectors(JapaneseVoiceSwap& swap, std::uint64_t byteOffset, void* buffer,
                         std::size_t length) {
    bool read = false;
    {
        const std::lock_guard<std::mutex> hold(swap.mutex);
        read = readImageAt(swap.japanese.fd, byteOffset, buffer, length);
    }
    if (!read) {
        std::memset(buffer, 0, length);
        log::put(log::blocks::voiceErr, "could not read the Japanese disc at sector " +
                                            std::to_string(byteOffset / sectorBytes) + '\n');
    }
}

namespace {

LineLimit speechLines(100);
LineLimit clipLines(200);
LineLimit usSpeechLines(20);
LineLimit eeSpeechLines(20);
LineLimit movieLines(100);
LineLimit eeClipLines(20);
std::atomic<bool> clipTableSaid{false};
std::atomic<bool> speechTablesSaid{false};

// Copies the part of `table` (which lies at tableOffset in the image) that
// the read [readOffset, readOffset + size) covers.
bool overlay(std::uint8_t* data, std::uint64_t readOffset, std::uint64_t size,
             const std::uint8_t* table, std::uint64_t tableOffset, std::uint64_t tableSize) {
    const std::uint64_t from = std::max(readOffset, tableOffset);
    const std::uint64_t to = std::min(readOffset + size, tableOffset + tableSize);
    // Works on byte ranges, so a read may cover any part of the table. A read of 2048 bytes at
    // 4096 and a table of 100 bytes at 5000 overlap from 5000 to 5100, and the table lands at byte
    // 904 of the buffer.
    if (from >= to) {
        return false;
    }
    std::memcpy(data + (from - readOffset), table + (from - tableOffset), to - from);
    return true;
}

// Decides by the first sector of the read alone. The virtual speech range is tested first, then
// the US speech area, then the clips; a read that starts in none of them is left as it is.
void serveSoundRead(JapaneseVoiceSwap& swap, std::uint32_t a, std::uint8_t* data,
                    std::uint64_t size) {
    const VoiceDisc& us = swap.us;
    const VoiceDisc& jp = swap.japanese;
    const std::uint64_t v = std::uint64_t{us.cns} + virtualSpeechOffset;
    const std::uint64_t speechLength = jp.speechLength;
    if (a >= v && a < v + speechLength) {
        const std::uint64_t into = a - v;
        // A read may run past the last speech. With one sector left and 4096 bytes wanted, 2048
        // come from the disc and the other 2048 are set to zero.
        const std::uint64_t n = std::min((speechLength - into) * sectorBytes, size);
        readJapaneseSectors(swap, (std::uint64_t{jp.ans} + jp.speechStart + into) * sectorBytes,
                            data, n);
        std::memset(data + n, 0, size - n);
        if (speechLines.take()) {
            log::put(log::blocks::voiceOut, "speech at " + std::to_string(into) + ", " +
                                                std::to_string(size) + " bytes\n");
            log::flush(log::Stream::out);
        }
        return;
    }
    const std::uint64_t usSpeech = std::uint64_t{us.ans} + us.speechStart;
    if (a >= usSpeech && a < std::uint64_t{us.ans} + us.ansLength) {
        if (usSpeechLines.take()) {
            log::put(log::blocks::voiceOut, "a speech was read at its US position, sector " +
                                                std::to_string(a - us.ans) + '\n');
            log::flush(log::Stream::out);
        }
        // The data stays as it was read. With the patched tables in use no speech should be asked
        // for here, so the line in the log is a hint that some reader has another source for its
        // positions.
        return;
    }
    if (a >= us.cns && a - us.cns < jp.clipEnd) {
        const std::uint64_t into = a - us.cns;
        // Clips keep their distance from the start of LINKDATA.CNS, which is why the Japanese clip
        // table can be handed out unchanged. Bytes past the last Japanese clip are not touched.
        const std::uint64_t n = std::min((jp.clipEnd - into) * sectorBytes, size);
        readJapaneseSectors(swap, (std::uint64_t{jp.cns} + into) * sectorBytes, data, n);
        if (clipLines.take()) {
            // A read before the first clip's start names clip 0, a negative
            // number of sectors into it.
            const auto after = std::upper_bound(swap.clipStarts.begin(), swap.clipStarts.end(),
                                                static_cast<std::uint32_t>(into));
            // upper_bound gives the first clip that starts after the sector, so the one before it
            // is meant. With starts 0, 10 and 25, sector 12 belongs to clip 1 and is logged as +2.
            const std::size_t index =
                after == swap.clipStarts.begin() ? 0 : (after - swap.clipStarts.begin()) - 1;
            const long long offset =
                static_cast<long long>(into) - static_cast<long long>(swap.clipStarts[index]);
            log::put(log::blocks::voiceOut, "clip " + std::to_string(index) + " (+" +
                                                std::to_string(offset) + " sectors), " +
                                                std::to_string(size) + " bytes\n");
            log::flush(log::Stream::out);
        }
    }
}

// Goes through the read in pieces of one sector and swaps those that lie inside a story movie, so
// a read may begin or end in the middle of one or span two. The speech and clip checks at both
// ends write log lines and leave the data alone.
void serveGameRead(JapaneseVoiceSwap& swap, std::uint32_t a, std::uint8_t* data,
                   std::uint64_t size) {
    const VoiceDisc& us = swap.us;
    const VoiceDisc& jp = swap.japanese;
    if (std::find(swap.speechSectors.begin(), swap.speechSectors.end(), a) !=
            swap.speechSectors.end() &&
        eeSpeechLines.take()) {
        log::put(log::blocks::voiceOut, "possible speech read by the EE at sector " +
                                            std::to_string(std::uint64_t{a} - us.cns) + '\n');
        log::flush(log::Stream::out);
    }
    // Pieces that come from consecutive Japanese sectors are read at once;
    // when such a read fails, piece by piece, so that only what is missing
    // turns to zeros.
    std::uint64_t runOffset = 0;
    std::uint64_t runSector = 0;
    std::uint64_t runBytes = 0;
    const auto flush = [&] {
        if (runBytes == 0) {
            return;
        }
        bool read = false;
        {
            // The lock has to be released before the loop below: readJapaneseSectors takes the
            // same mutex, and a second lock on the same thread would hang.
            const std::lock_guard<std::mutex> hold(swap.mutex);
            read = readImageAt(jp.fd, runSector * sectorBytes, data + runOffset, runBytes);
        }
        // Runs only if the joined read failed. Each sector is then tried by itself, and the ones
        // that fail again become zeros and get a log line.
        for (std::uint64_t o = 0; !read && o < runBytes; o += sectorBytes) {
            readJapaneseSectors(swap, (runSector + o / sectorBytes) * sectorBytes,
                                data + runOffset + o, std::min(sectorBytes, runBytes - o));
        }
        runBytes = 0;
    };
    for (std::uint64_t o = 0; o < size; o += sectorBytes) {
        // The absolute sector on the US disc that this piece came from.
        const std::uint64_t u = a + o / sectorBytes;
        const std::uint64_t n = std::min<std::uint64_t>(sectorBytes, size - o);
        bool served = false;
        for (const StoryMovie& movie : storyMovies) {
            const std::uint64_t s = std::uint64_t{movie.inCns ? us.cns : us.ans} + movie.usOffset;
            if (u < s || u >= s + movie.usLength) {
                continue;
            }
            std::uint64_t idx = u - s;
            if (idx == 0 && movieLines.take()) {
                log::put(log::blocks::voiceOut,
                         "movie at sector " + std::to_string(u) + " from the Japanese disc\n");
                log::flush(log::Stream::out);
            }
            // When the Japanese movie is longer, the last 8 sectors of the US range take the last
            // 8 of the Japanese movie, so its ending is kept and sectors just before it are left
            // out. With a US length of 9497 and a Japanese one of 9505, index 9488 stays and 9489
            // becomes 9497.
            if (movie.japaneseLength > movie.usLength && idx + 8 >= movie.usLength) {
                idx += movie.japaneseLength - movie.usLength;
            }
            if (idx < movie.japaneseLength) {
                const std::uint64_t j =
                    std::uint64_t{movie.inCns ? jp.cns : jp.ans} + movie.japaneseOffset + idx;
                // A run grows as long as the next Japanese sector follows the last one: 500, 501
                // and 502 become one read of 6144 bytes. Only the last piece of a read can be
                // shorter than a sector, so runBytes is a whole number of sectors whenever this is
                // computed.
                if (runBytes == 0 || j != runSector + runBytes / sectorBytes) {
                    flush();
                    runOffset = o;
                    runSector = j;
                }
                runBytes += n;
                served = true;
            } else {
                // The Japanese movie has already ended here, so the rest of the US range is
                // blanked and no US picture or sound shows through.
                std::memset(data + o, 0, n);
            }
            break;
        }
        if (!served) {
            // A run must also be unbroken in the buffer. Without this flush, a later piece could
            // be joined across the gap and written to the wrong place.
            flush();
        }
    }
    // Reads the run that lasts up to the end of the buffer.
    flush();
    if (a >= us.cns && a < std::uint64_t{us.cns} + us.clipEnd && eeClipLines.take()) {
        log::put(log::blocks::voiceOut,
                 "clip area read by the EE at sector " + std::to_string(a - us.cns) + '\n');
        log::flush(log::Stream::out);
    }
}

void discReadHook(std::uint32_t sector, std::uint8_t* bytes, std::uint64_t byteCount,
                  std::uint32_t source) {
    // Source 1 is treated as the sound module and every other value as the game.
    serveJapaneseSectors(sector, bytes, byteCount, source == 1);
}

} // namespace

// The buffer is changed in place. Does nothing before a swap is installed, or for a null or empty
// buffer.
void serveJapaneseSectors(std::uint32_t a, std::uint8_t* data, std::uint64_t size,
                          bool fromSoundModule) {
    // Pairs with the release store in useJapaneseVoices, so a thread that sees the pointer also
    // sees the finished tables behind it.
    JapaneseVoiceSwap* swap = installed.load(std::memory_order_acquire);
    if (swap == nullptr || data == nullptr || size == 0) {
        return;
    }
    const char* reader = fromSoundModule ? "sound module" : "game";
    const std::uint64_t readOffset = std::uint64_t{a} * sectorBytes;
    // The position is that of the table on the US disc, the contents are Japanese. overlay has to
    // stay on the left of the &&: it must copy on every read, while the flag merely limits the log
    // line to the first time.
    if (overlay(data, readOffset, size, swap->japanese.clipTable.data(),
                (std::uint64_t{swap->us.ans} + clipTableSector) * sectorBytes,
                voiceClipTableBytes) &&
        !clipTableSaid.exchange(true)) {
        log::put(log::blocks::voiceOut,
                 std::string("Japanese clip table handed to the ") + reader + '\n');
        log::flush(log::Stream::out);
    }
    // Done for both readers, as either may load the tables, and from them come the virtual sectors
    // that serveSoundRead looks for.
    if (overlay(data, readOffset, size, swap->patchedSpeechTables.data(),
                (std::uint64_t{swap->us.ans} + speechTablesSector) * sectorBytes,
                speechTablesBytes) &&
        !speechTablesSaid.exchange(true)) {
        log::put(log::blocks::voiceOut,
                 std::string("Japanese speech tables handed to the ") + reader + '\n');
        log::flush(log::Stream::out);
    }
    if (fromSoundModule) {
        serveSoundRead(*swap, a, data, size);
    } else {
        serveGameRead(*swap, a, data, size);
    }
}

JapaneseVoiceSwap* installedVoiceSwap() {
    return installed.load(std::memory_order_acquire);
}

// On failure nothing is installed by this call, and reads go on as before.
bool useJapaneseVoices(const fs::path& usDisc, const fs::path& japaneseDisc) {
    std::unique_ptr<JapaneseVoiceSwap> swap = openVoiceDiscs(usDisc, japaneseDisc);
    if (!swap) {
        log::put(log::blocks::voiceErr, "Japanese voices not available: English voices stay\n");
        return false;
    }
    // Never released: the hook may be running on another thread at any time.
    installed.store(swap.release(), std::memory_order_release);
    // Registered after the pointer is stored, so that the first read to reach the hook already
    // finds the swap.
    plexo::iop::setDiscReadHook(&discReadHook);
    log::print(log::blocks::voiceOut, "Japanese voices from %s\n", shown(japaneseDisc).c_str());
    log::flush(log::Stream::out);
    return true;
}

} // namespace veskar2
