#pragma once

// The host movie library: the game's program streams are demultiplexed on
// the host, their video decoded through FFmpeg into RGBA pictures that are
// paced against the vblank clock, and their audio handed to the game's own
// stream callbacks. All state is process-wide behind one lock, the movie
// lock; the libmpeg handlers (ps2_stubs) take it for their bookkeeping and
// release it before guest code runs, a guest thread blocks or waiters wake.
//
// The types below are what the handlers, the decoder and the demultiplexer
// share; tests drive them directly with the lock held (lockMovieState).

#include "ps2_guest_abi.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PS2Runtime;
struct AVCodecParserContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace veskar2 {

// Time values are vblanks << 32; all ones means unset.
inline constexpr uint64_t mpegTimeUnset = ~uint64_t{0};
inline constexpr uint64_t mpegOneVblank = uint64_t{1} << 32;
// A decoded picture larger than this many pixels is refused: the guest can
// hold no picture above 32 MiB of RGBA, and a damaged sequence header could
// otherwise ask for gigabytes of queued pictures.
inline constexpr int64_t mpegMaxPixels = 8 * 1024 * 1024;

struct MpegFrame {
    int32_t width = 0;
    int32_t height = 0;
    int32_t repeat = 0;
    int64_t pts = -1;
    std::vector<uint8_t> pixels; // width x height x 4 bytes of R, G, B, A
};

// FFmpeg's parser, codec and scaler for one movie handle.
class MpegDecoder {
public:
    MpegDecoder() = default;
    ~MpegDecoder() { close(); }
    MpegDecoder(const MpegDecoder&) = delete;
    MpegDecoder& operator=(const MpegDecoder&) = delete;

    bool open();
    bool feed(const uint8_t* bytes, size_t size, std::deque<MpegFrame>& queue, int64_t pts,
              int64_t dts);
    bool receiveFrames(std::deque<MpegFrame>& queue);
    bool convertFrame(std::deque<MpegFrame>& queue);
    bool flush(std::deque<MpegFrame>& queue);
    void close();

    bool opened() const { return opened_; }
    bool flushed() const { return flushed_; }

private:
    bool sendParsed(const uint8_t* data, int size, std::deque<MpegFrame>& queue);

    AVCodecParserContext* parser_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int scalerWidth_ = 0;
    int scalerHeight_ = 0;
    int scalerFormat_ = -1;
    bool opened_ = false;
    bool flushed_ = false;
};

struct MpegHandleState {
    uint32_t served = 0;
    int32_t width = 320;
    int32_t height = 240;
    int32_t decodeMode = 0;
    uint32_t imageBuffer = 0;
    bool active = false;
    bool sequenceEndSeen = false;
    bool lastPicturePending = false;
    uint8_t carry[3] = {0, 0, 0};
    uint8_t carryCount = 0;
    bool streamEnded = false;
    int64_t generation = 0;
    bool resync = true;
    std::vector<uint8_t> resyncBuffer;
    std::vector<uint8_t> demuxBuffer;
    std::vector<uint32_t> byteAddresses;
    uint64_t appended = 0;
    uint64_t consumed = 0;
    std::deque<MpegFrame> pictures;
    std::unique_ptr<MpegDecoder> decoder;
    uint8_t frameRateCode = 0;
    uint8_t extN = 0;
    uint8_t extD = 0;
    uint8_t hasExtension = 0;
    std::vector<uint8_t> esWindow;
    uint64_t frameDuration = 2 * mpegOneVblank;
    uint64_t nextDue = mpegTimeUnset;
    uint64_t endDue = mpegTimeUnset;
    int64_t firstPts = -1;
    uint64_t ptsBase = 0;

    void consume(uint64_t n);
};

// ---- Decoding and pacing (the movie lock held) ---------------------------------

// Display time of one picture in vblanks of 60000/1001 Hz, 32.32 fixed
// point, at least 1.0; 0 for a frame_rate_code outside 1-8.
uint64_t mpegFrameDuration(uint8_t code, uint8_t extN, uint8_t extD);
void trackSequenceHeader(MpegHandleState& state, const uint8_t* bytes, size_t size);
void feedMpegVideo(MpegHandleState& state, const uint8_t* bytes, size_t size, int64_t pts,
                   int64_t dts);
std::string ffmpegErrorText(int code);

struct MpegPaceDecision {
    bool due = false;
    uint64_t dueTime = 0; // when not due: the time to wait for
    uint64_t span = 0;
};
// The pacing rule on the front picture (there must be one) at time now;
// moves the timeline as the rule says. When due, mpegServeFront pops it.
MpegPaceDecision mpegPaceFront(MpegHandleState& state, uint64_t now);
MpegFrame mpegServeFront(MpegHandleState& state, const MpegPaceDecision& decision);

// ---- Movie state ----------------------------------------------------------------

struct MpegRegisteredCallback {
    int32_t type = 0;
    int32_t channel = 0;
    uint32_t function = 0;
    uint32_t data = 0;
    int32_t id = 0;
    bool isStream = false;
};

struct MpegStreamCallbackEvent {
    uint32_t handle = 0;
    int32_t streamType = 0;
    uint32_t packetAddress = 0;
    uint32_t payloadAddress = 0;
    uint32_t payloadLength = 0;
    int64_t pts = -1;
    int64_t dts = -1;
    std::vector<MpegRegisteredCallback> callbacks;
};

struct MpegPendingPacket {
    bool pending = false;
    bool video = false;
    uint64_t payloadOffset = 0;
    uint64_t packetEnd = 0;
    int64_t pts = -1;
    int64_t dts = -1;
    uint64_t streamPosition = 0;
    std::vector<MpegStreamCallbackEvent> events;
};

struct MovieState {
    std::map<uint32_t, MpegHandleState> handles;
    std::map<uint32_t, std::vector<MpegRegisteredCallback>> callbacks;
    int64_t streamGeneration = 0;
    uint64_t producedBytes = 0;
    uint64_t demuxedBytes = 0;
    bool producerEndPending = false;
    bool producerEnded = false;
    int32_t nextCallbackId = 1;
    uint32_t ringCalls = 0;
    uint32_t linearCalls = 0;
    // End-log counters of refusals and of fetches that found nothing.
    uint64_t refusalCount = 0;
    uint64_t emptyFetchCount = 0;

    // The handle's state, created when missing.
    MpegHandleState& handle(uint32_t address);
    MpegHandleState freshState() const;
    // A fresh state that keeps width, height, decode mode and image buffer.
    MpegHandleState keptState(const MpegHandleState& old) const;
};

// The movie lock and the state it guards.
std::unique_lock<std::mutex> lockMovieState();
MovieState& movieState();

// Empties both tables and zeroes the generation, the byte counters, both
// producer flags and the counters; the next callback id becomes 1.
void clearMpegState();
// clearMpegState under the lock; one of the runtime's run-start resets.
void mpegResetState();

// ---- Demultiplexing (the movie lock held) ----------------------------------------

struct MpegPesHeader {
    uint64_t payloadOffset = 0;
    int64_t pts = -1;
    int64_t dts = -1;
};
MpegPesHeader parsePesHeader(const uint8_t* bytes, uint64_t length);

uint32_t appendMpegStreamBytes(uint32_t handle, MpegHandleState& state, uint8_t* rdram,
                               uint32_t address, uint32_t size,
                               std::vector<MpegStreamCallbackEvent>& events, bool demuxNow,
                               uint64_t& appendedCounter);
void demuxMpegProgramStream(uint32_t handle, MpegHandleState& state,
                            std::vector<MpegStreamCallbackEvent>& events, bool final,
                            MpegPendingPacket* pending);
void collectStreamCallbacks(uint32_t handle, int32_t type, uint32_t payloadAddress,
                            uint32_t payloadLength, std::vector<MpegStreamCallbackEvent>& events,
                            int64_t pts, int64_t dts);
// Sets producerEnded, drains and ends every active handle; lists every
// handle of the table and says whether one was processed.
void markMpegProducerEnd(std::vector<uint32_t>& handles, bool& processed);

bool mpegEndLogEnabled();

// ---- Stream hooks for CD streaming -------------------------------------------------

void mpegNoteStreamBytes(uint32_t bytes, bool reachedEnd);
void mpegWakeStreamWaiters(PS2Runtime* runtime);
void mpegResetForNewStream(PS2Runtime* runtime);

// ---- Read-outs, any thread, without the lock ---------------------------------------

uint64_t mpegPictureStamp();
uint64_t mpegGetPictureCallCount();
int32_t mpegLastPictureHeight();

// Installs the stream hooks in CD streaming, mpegResetState on the
// run-start resets and the IPU core as the IPU of every guest memory built
// from then on (once per process).
void installMovieLibrary();

} // namespace veskar2

namespace ps2_stubs {
void getMpegPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool waitIfEmpty,
                    bool tryNoData);
void invokeMpegNoDataCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                              uint32_t handle, const veskar2::MpegRegisteredCallback& callback,
                              bool retryWaits);
} // namespace ps2_stubs
