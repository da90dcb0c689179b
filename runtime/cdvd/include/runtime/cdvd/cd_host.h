#pragma once

// The CD layer of the runtime: the disc source behind libcdvd (the player's
// ISO 9660 image, or a folder of loose files with invented block numbers),
// the state the libcdvd handlers share, and the paced CD stream the movies
// read from. The handlers themselves are ps2_stubs::sceCd* (abi/host_handlers.h).
//
// Everything here is process-wide and used on the game thread only; the perf
// counters alone are read from other threads (cdPerfCounters).

#include "ps2_guest_context.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

class PS2Runtime;

namespace veskar2 {

inline constexpr uint32_t cdSectorBytes = 2048;
inline constexpr uint32_t cdFirstLooseLbn = 0x100000;
inline constexpr uint32_t cdNoEndLbn = 0xFFFFFFFFu;

// One found file.
struct CdFileEntry {
    std::filesystem::path hostPath;
    uint32_t size = 0; // 0xFFFFFFFF for a loose file of 4 GiB or more
    uint32_t firstLbn = 0;
    uint32_t sectors = 0;    // size in sectors rounded up, 1 for an empty file
    uint64_t byteOffset = 0; // of the first LBN inside the host file
};

// The part of the block numbers that one found file answers for. Spans never
// overlap: where two files claim a block, the one found first keeps it.
struct CdLbnSpan {
    uint64_t end = 0; // one past the last block
    const CdFileEntry* entry = nullptr;
};

// The disc image, kept open from its first read for the rest of the run; a
// different configured image (a disc change) is opened in its place.
class CdOpenImage {
public:
    CdOpenImage() = default;
    ~CdOpenImage();
    CdOpenImage(CdOpenImage&& other) noexcept;
    CdOpenImage& operator=(CdOpenImage&& other) noexcept;
    CdOpenImage(const CdOpenImage&) = delete;
    CdOpenImage& operator=(const CdOpenImage&) = delete;

    // The descriptor of the image at `path`, opened when it is not open yet
    // or another image was; -1 when it cannot be opened.
    int descriptorFor(const std::filesystem::path& path);
    // How many times an image was opened (tests).
    uint64_t opens() const { return opens_; }

private:
    void close();
    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t opens_ = 0;
};

struct CdLooseIndex {
    std::filesystem::path root;
    bool built = false;
    std::unordered_map<std::string, std::filesystem::path> byName; // lower-cased file name
    std::unordered_map<std::string, std::filesystem::path> byKey;  // path key
};

// The stream's ring is a model: counts only, the data comes from the disc
// source at the moment a read is served.
struct CdStreamState {
    bool active = false;
    bool paused = false;
    uint32_t bufmax = 64;
    uint32_t bankmax = 4;
    uint32_t bank = 16;
    uint32_t rate = 2700; // sectors per second
    uint64_t produced = 0;
    uint64_t consumed = 0;
    uint64_t remainder = 0; // in 1/60000 sector-seconds
    uint64_t lastVblank = 0;
    uint32_t startLbn = 0;
    uint32_t endLbn = cdNoEndLbn;
    uint32_t readBudget = 32;
};

struct CdHostState {
    // Disc source.
    int32_t errorWord = 0;
    std::filesystem::path sectorCountImage;
    int64_t imageBytes = -1;
    bool sectorCountValid = false;
    std::unordered_map<std::string, CdFileEntry> lbnMap;
    // The entries of lbnMap by their first block.
    std::map<uint64_t, CdLbnSpan> lbnSpans;
    // The span of the last block found in lbnSpans.
    uint64_t lastSpanStart = 0;
    CdLbnSpan lastSpan;
    CdOpenImage openImage;
    uint32_t nextLooseLbn = cdFirstLooseLbn;
    CdLooseIndex looseIndex;

    // libcdvd.
    uint32_t readPosition = 0; // also the stream's current LBN
    uint32_t callbackAddress = 0;
    bool initialised = false;
    bool busy = false;
    uint32_t unresolvedLines = 0;
    uint32_t alternateLines = 0;
    uint32_t callbackLines = 0;
    uint32_t searchCalls = 0;
    uint32_t emptyPathEvents = 0;
    uint32_t emptyNormalizedEvents = 0;
    std::string lastFailedPath;
    bool hasLastFailedPath = false;
    uint32_t failedRepeat = 0;

    CdStreamState stream;
};

// The process's CD state. The run never clears it (the LBN map lives as long
// as the process); tests start from a fresh one with resetCdHostStateForTest.
CdHostState& cdHostState();
void resetCdHostStateForTest();

// ---- Disc source -----------------------------------------------------------

std::string cdNormalizePath(const std::string& guestPath);
std::string cdStripVersion(const std::string& name);
// Throws std::runtime_error for a path that normalises to nothing.
std::string cdLoosePathKeyFromRelative(const std::string& relativePath);
std::filesystem::path cdLooseRoot();
std::optional<uint32_t> discImageSectorCount();

struct IsoFileExtent {
    uint32_t lbn = 0;
    uint32_t length = 0;
};
// The file's extent on the ISO 9660 image, or nothing (a hostile image
// included: every field is checked against the bytes that exist).
std::optional<IsoFileExtent> isoFindFile(const std::filesystem::path& imagePath,
                                         const std::string& guestPath);

std::optional<CdFileEntry> resolveCdFile(const std::string& guestPath);
// source: 0 for the EE side, 1 for sceCdReadIOPm. Every read from the disc
// image is offered to the IOP side's process-wide disc-read hook
// (plexo::iop::invokeDiscReadHook) with it; loose files are not.
bool readCdSectors(uint32_t lbn, uint32_t sectorCount, uint8_t* destination, uint32_t byteCount,
                   uint32_t source);
bool isKnownLbn(uint32_t lbn);
bool readHostFileAt(const std::filesystem::path& path, uint64_t byteOffset, uint8_t* destination,
                    uint32_t byteCount);

// ---- libcdvd ---------------------------------------------------------------

// The common end of every successful sceCdRead.
void finishCdRead(PS2Runtime* runtime, uint32_t sectors);
// cd_reads, sectors, st_reads, st_waits, st_wait_vblanks.
void cdPerfCounters(uint64_t out[5]);
// The counters change only with the start-up performance-log switch; tests
// turn them on here.
void setCdPerfCountingForTest(bool on);

// ---- CD stream -------------------------------------------------------------

struct CdStReadContinuation {
    uint32_t requested = 0;
    uint32_t buffer = 0;
    uint32_t errorAddress = 0;
    uint32_t delivered = 0;
};

void cdSeekStream(uint32_t lbn, PS2Runtime* runtime);
void cdStreamProduce(PS2Runtime* runtime);
uint32_t cdStreamReadable(PS2Runtime* runtime);
uint32_t cdStreamStartLbn();

// What the stream tells the movie library. The defaults log once and do
// nothing; the movie library installs its own.
struct CdMovieHooks {
    void (*resetForNewStream)(PS2Runtime* runtime) = nullptr;
    void (*noteStreamBytes)(uint32_t bytes, bool reachedEnd) = nullptr;
    void (*wakeStreamWaiters)(PS2Runtime* runtime) = nullptr;
};
// Null members fall back to the defaults.
void setCdMovieHooks(const CdMovieHooks& hooks);

} // namespace veskar2

namespace ps2_stubs {
void continueCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                      veskar2::CdStReadContinuation state);
} // namespace ps2_stubs
