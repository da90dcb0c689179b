#pragma once

// The Japanese voices: a second disc image, of the Japanese release, serves
// the voice clip table and clips, the speech tables and speeches and the 81
// story movies while the game goes on reading its US image. A disc-read hook
// rewrites the sectors the game and the sound module read. The check tool
// proves, without the game, that the hook hands out exactly the Japanese
// data and leaves other sound alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veskar2 {

inline constexpr std::uint32_t voiceClipCount = 3016;
inline constexpr std::uint32_t voiceSpeechCount = 340;
inline constexpr std::uint32_t storyMovieCount = 81;
inline constexpr std::size_t voiceClipTableBytes = 12068;
inline constexpr std::size_t speechTablesBytes = 4096;
// Where the two tables lie in LINKDATA.ANS, in sectors from its start.
inline constexpr std::uint32_t clipTableSector = 26;
inline constexpr std::uint32_t speechTablesSector = 19;
// The seven groups of the speech tables: first entry's byte offset, entries.
inline constexpr std::array<std::uint32_t, 7> speechGroupOffsets = {368,  812,  976, 1204,
                                                                    1716, 2080, 2840};
inline constexpr std::array<std::uint32_t, 7> speechGroupSizes = {51, 17, 14, 57, 28, 69, 104};
// The speeches the game asks for are served from this far into the US
// LINKDATA.CNS, where the disc layer's own read succeeds.
inline constexpr std::uint32_t virtualSpeechOffset = 100000;

struct VoiceSpeech {
    std::uint32_t start = 0;  // sectors from the start of LINKDATA.ANS
    std::uint32_t length = 0; // bytes
};

// One opened image with what it holds of the voices.
struct VoiceDisc {
    VoiceDisc() = default;
    ~VoiceDisc();
    VoiceDisc(const VoiceDisc&) = delete;
    VoiceDisc& operator=(const VoiceDisc&) = delete;

    int fd = -1; // the image, open for reading; closed with the record
    std::uint32_t ans = 0;
    std::uint32_t cns = 0;
    std::uint32_t ansLength = 0; // sectors
    bool japanese = false;       // the root holds SLPM_694.73
    std::array<std::uint8_t, voiceClipTableBytes> clipTable{};
    std::uint32_t clipEnd = 0; // sectors from the start of LINKDATA.CNS
    std::array<std::uint8_t, speechTablesBytes> speechTables{};
    std::uint32_t speechStart = 0;  // sectors from the start of LINKDATA.ANS
    std::uint32_t speechLength = 0; // sectors
    std::array<std::uint32_t, 7> groupBases{};
    std::vector<VoiceSpeech> speeches; // in group order
};

// One story movie: where it lies on each release and how long it is there.
struct StoryMovie {
    bool inCns; // LINKDATA.CNS, else LINKDATA.ANS
    std::uint32_t usOffset;
    std::uint32_t japaneseOffset;
    std::uint32_t usLength;
    std::uint32_t japaneseLength;
};
extern const std::array<StoryMovie, storyMovieCount> storyMovies;

struct JapaneseVoiceSwap {
    VoiceDisc us;
    VoiceDisc japanese;
    std::array<std::uint32_t, voiceClipCount> clipStarts{};
    std::array<std::uint8_t, speechTablesBytes> patchedSpeechTables{};
    std::array<std::uint32_t, voiceSpeechCount> speechSectors{};
    // Keeps the Japanese image's reads of the game and the sound module apart.
    std::mutex mutex;
};

// Exactly length bytes of the image at the offset.
bool readImageAt(int fd, std::uint64_t byteOffset, void* buffer, std::size_t length);
// False with the reason (naming the path) in error.
bool openVoiceDisc(const std::filesystem::path& path, VoiceDisc& disc, std::string& error);
// Nothing, with the reason on standard error, when either image will not do.
std::unique_ptr<JapaneseVoiceSwap> openVoiceDiscs(const std::filesystem::path& usImage,
                                                  const std::filesystem::path& japaneseImage);
// The disc-read hook: rewrites the bytes of a read that begins at the sector.
void serveJapaneseSectors(std::uint32_t sector, std::uint8_t* data, std::uint64_t size,
                          bool fromSoundModule);
// Zeros, with a line on standard error, when the image cannot give them.
void readJapaneseSectors(JapaneseVoiceSwap& swap, std::uint64_t byteOffset, void* buffer,
                         std::size_t length);
// The swap now installed; null before useJapaneseVoices succeeded.
JapaneseVoiceSwap* installedVoiceSwap();

// The --check-japanese-voice tool: 0 when every check passed.
int checkJapaneseVoice(const std::filesystem::path& usImage,
                       const std::filesystem::path& japaneseImage);

} // namespace veskar2
