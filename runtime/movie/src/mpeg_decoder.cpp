// MPEG-2 video through FFmpeg: the parser cuts the elementary stream into
// pictures, the codec decodes them, and a cached bilinear scaler turns each
// frame into an RGBA picture at the back of the handle's queue. Sequence
// headers give the frame rate that paces the pictures.

#include "runtime/movie/mpeg.h"

#include "platform/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace veskar2 {
namespace {

// Turns arriving MPEG-2 bytes into timed RGBA pictures, with the handle state carrying everything
// between calls. Each feed first updates the frame rate, then waits for a usable sequence header
// if the handle is resynchronising, looks for an end code, and passes the bytes to the decoder,
// which appends to the picture queue. A hard decoder failure discards the decoder and puts the
// handle back into resync. On the output side, the pacing function decides whether the front
// picture is due, and its decision must then be handed to the serving function, which pops that
// picture and sets the next due time.
constexpr size_t resyncLimit = 0x200000;
// Size of the tail of stream bytes kept so that a header split between feeds can still be read
// whole.
constexpr size_t esWindowLimit = 4096;

std::atomic<uint32_t> rejectedLogs{0};
std::atomic<uint32_t> receiveLogs{0};

// fetch_add returns the old count, so the first 32 calls on a budget print. Separate budgets keep
// a flood of one error from silencing the other.
void logLimited(std::atomic<uint32_t>& budget, const char* what, int code) {
    if (budget.fetch_add(1) < 32)
        log::print(log::blocks::mpeg, "%s%s\n", what, ffmpegErrorText(code).c_str());
}

void setLogLevelOnce() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Looks for the bytes 00 00 01 B7. Fewer than four bytes never match, so callers must join split
// codes themselves.
bool findsSequenceEnd(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB7)
            return true;
    return false;
}

// First usable sequence header in the bytes, or npos.
size_t findUsableSequenceHeader(const std::vector<uint8_t>& b) {
    // Eight bytes are needed, from the start code to the rate nibble; a header cut shorter is not
    // reported until more bytes arrive.
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || b[i + 3] != 0xB3)
            continue;
        // Width and height are 12 bits each and share the middle byte: 28 01 E0 gives 0x280 by
        // 0x1E0, or 640 by 480.
        const unsigned horizontal = (unsigned{b[i + 4]} << 4) | (b[i + 5] >> 4);
        const unsigned vertical = ((unsigned{b[i + 5]} & 0xF) << 8) | b[i + 6];
        const unsigned code = b[i + 7] & 0xF;
        if (horizontal != 0 && vertical != 0 && code >= 1 && code <= 8)
            return i;
    }
    return std::string::npos;
}

} // namespace

void MpegHandleState::consume(uint64_t n) {
    n = std::min<uint64_t>(n, demuxBuffer.size());
    demuxBuffer.erase(demuxBuffer.begin(), demuxBuffer.begin() + static_cast<ptrdiff_t>(n));
    // The address list may be shorter than the buffer, so it gets its own clamp. Both lose their
    // front together, which keeps the remaining indexes aligned.
    const uint64_t addresses = std::min<uint64_t>(n, byteAddresses.size());
    byteAddresses.erase(byteAddresses.begin(),
                        byteAddresses.begin() + static_cast<ptrdiff_t>(addresses));
    consumed += n;
}

std::string ffmpegErrorText(int code) {
    char text[64] = {};
    if (av_strerror(code, text, sizeof text) != 0 || text[0] == '\0')
        return "unknown FFmpeg error";
    return text;
}

// Returns a picture's length in vertical blanks as 32.32 fixed point, or 0 for a rate code outside
// 1 to 8, which callers treat as unusable. Code 4 without extension gives 60060000 / 30030000,
// exactly 2 << 32; with extN 1 the rate doubles and the result is 1 << 32.
uint64_t mpegFrameDuration(uint8_t code, uint8_t extN, uint8_t extD) {
    struct Rate {
        uint64_t r;
        uint64_t v;
    };
    static constexpr Rate rates[9] = {{0, 0},         {24024000, 60060000}, {24024, 60000},
                                      {25025, 60000}, {30030000, 60060000}, {30030, 60000},
                                      {50050, 60000}, {60060000, 60060000}, {60060, 60000}};
    if (code < 1 || code > 8)
        return 0;
    // The shifted value needs 128 bits: with extD at 255 the product would pass 64 bits. Half the
    // divisor is added below to round to nearest.
    const unsigned __int128 numerator =
        (static_cast<unsigned __int128>(rates[code].v) << 32) * (uint64_t{extD} + 1);
    const unsigned __int128 divisor =
        static_cast<unsigned __int128>(rates[code].r) * (uint64_t{extN} + 1);
    const auto duration = static_cast<uint64_t>((numerator + divisor / 2) / divisor);
    return std::max(duration, mpegOneVblank);
}

// Rescans the saved tail on each call, so a header or extension completed by later bytes is picked
// up then. If no usable header is in the window, the previous rate stays in force.
void trackSequenceHeader(MpegHandleState& s, const uint8_t* bytes, size_t size) {
    s.esWindow.insert(s.esWindow.end(), bytes, bytes + size);
    if (s.esWindow.size() > esWindowLimit)
        s.esWindow.erase(s.esWindow.begin(),
                         s.esWindow.end() - static_cast<ptrdiff_t>(esWindowLimit));
    const std::vector<uint8_t>& w = s.esWindow;
    if (w.size() < 8)
        return;
    size_t found = std::string::npos;
    // Scans backwards so that the newest usable header wins. The decrement happens in the test, so
    // the first index tried is size - 8 and the unsigned counter stops after 0.
    for (size_t i = w.size() - 8 + 1; i-- > 0;) {
        if (w[i] == 0 && w[i + 1] == 0 && w[i + 2] == 1 && w[i + 3] == 0xB3 &&
            mpegFrameDuration(w[i + 7] & 0xF, 0, 0) != 0) {
            found = i;
            break;
        }
    }
    if (found == std::string::npos)
        return;
    s.frameRateCode = w[found + 7] & 0xF;
    s.extN = s.extD = 0;
    s.hasExtension = 0;
    s.frameDuration = mpegFrameDuration(s.frameRateCode, 0, 0);
    for (size_t i = found + 8; i + 4 <= w.size(); ++i) {
        if (w[i] != 0 || w[i + 1] != 0 || w[i + 2] != 1)
            continue;
        // An extension beyond another sequence header would belong to that header, not to the one
        // found.
        if (w[i + 3] == 0xB3)
            break;
        if (w[i + 3] == 0xB5 && i + 4 < w.size() && (w[i + 4] >> 4) == 1) {
            // The rate extension sits in the sixth byte after the start code. If it has not
            // arrived, the plain rate stands until a later call sees it.
            if (i + 9 >= w.size())
                break;
            // Bits 5 and 6 hold extN and the low five bits extD, so 0x20 gives 1 and 0.
            const uint8_t sixth = w[i + 9];
            s.extN = (sixth >> 5) & 3;
            s.extD = sixth & 0x1F;
            s.hasExtension = 1;
            s.frameDuration = mpegFrameDuration(s.frameRateCode, s.extN, s.extD);
            break;
        }
    }
}

void feedMpegVideo(MpegHandleState& s, const uint8_t* bytes, size_t size, int64_t pts,
                   int64_t dts) {
    if (size == 0)
        return;
    s.active = true;
    trackSequenceHeader(s, bytes, size);
    const uint8_t* data = bytes;
    size_t n = size;
    if (s.resync) {
        s.resyncBuffer.insert(s.resyncBuffer.end(), bytes, bytes + size);
        // Past 2 MiB the buffer shrinks to its last three bytes, enough to keep a start code that
        // lacks its fourth byte.
        if (s.resyncBuffer.size() > resyncLimit)
            s.resyncBuffer.erase(s.resyncBuffer.begin(), s.resyncBuffer.end() - 3);
        const size_t at = findUsableSequenceHeader(s.resyncBuffer);
        if (at == std::string::npos)
            return;
        s.resyncBuffer.erase(s.resyncBuffer.begin(),
                             s.resyncBuffer.begin() + static_cast<ptrdiff_t>(at));
        // The tracker sees just the last 4096 bytes, so a header early in a large feed can be
        // found here with no rate known. Two vertical blanks per picture are assumed then.
        if (s.frameDuration == 0)
            s.frameDuration = 2 * mpegOneVblank;
        s.resync = false;
        // A new start drops the old clock anchors, decoder, queued pictures and carried bytes,
        // since none of them relate to the stream that begins at this header.
        s.nextDue = mpegTimeUnset;
        s.endDue = mpegTimeUnset;
        s.firstPts = -1;
        s.ptsBase = 0;
        s.decoder.reset();
        s.pictures.clear();
        s.lastPicturePending = false;
        s.carryCount = 0;
        // data now points into resyncBuffer, so the buffer must stay untouched until the decoder
        // has been fed.
        data = s.resyncBuffer.data();
        n = s.resyncBuffer.size();
    }

    bool sequenceEnd = n >= 4 && findsSequenceEnd(data, n);
    // Catches an end code split between feeds, such as 00 00 01 before and B7 now. Three bytes
    // from each side are enough, hence the six-byte array.
    if (!sequenceEnd && s.carryCount > 0) {
        uint8_t joined[6];
        std::memcpy(joined, s.carry, s.carryCount);
        const size_t head = std::min<size_t>(3, n);
        std::memcpy(joined + s.carryCount, data, head);
        sequenceEnd = findsSequenceEnd(joined, s.carryCount + head);
    }
    {
        // Keeps the last three bytes of the carry and the new data together, so even one-byte
        // feeds build up a code. Three bytes cannot hold a whole code, so one already seen is not
        // matched again from the carry.
        uint8_t joined[6];
        std::memcpy(joined, s.carry, s.carryCount);
        const size_t tail = std::min<size_t>(3, n);
        std::memcpy(joined + s.carryCount, data + n - tail, tail);
        const size_t total = s.carryCount + tail;
        const size_t keep = std::min<size_t>(3, total);
        std::memmove(s.carry, joined + total - keep, keep);
        s.carryCount = static_cast<uint8_t>(keep);
    }
    if (sequenceEnd) {
        if (mpegEndLogEnabled() && !s.sequenceEndSeen)
            log::print(log::blocks::mpegEnd,
                       "sequence end code in the video stream, frames_queued=%zu\n",
                       s.pictures.size());
        s.sequenceEndSeen = true;
        s.generation = movieState().streamGeneration;
    }

    if (!s.decoder)
        s.decoder = std::make_unique<MpegDecoder>();
    // Failure leaves queued pictures available until a usable header is found, when the restart
    // above clears them.
    if (!s.decoder->feed(data, n, s.pictures, pts, dts)) {
        s.decoder.reset();
        s.resync = true;
        s.resyncBuffer.clear();
        return;
    }
    s.resyncBuffer.clear();
    // Once the stream has ended no later bytes will push out the held pictures, so they are
    // drained at once. A second flush below returns immediately if this one completed.
    if (s.streamEnded)
        s.decoder->flush(s.pictures);
    if (sequenceEnd) {
        s.decoder->flush(s.pictures);
        s.lastPicturePending = true;
    }
}

// ---- Decoder -----------------------------------------------------------------------

bool MpegDecoder::open() {
    if (opened_)
        return true;
    setLogLevelOnce();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (codec == nullptr) {
        log::print(log::blocks::mpeg, "FFmpeg MPEG-2 decoder not found.\n");
        return false;
    }
    parser_ = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    if (parser_ == nullptr) {
        log::print(log::blocks::mpeg, "FFmpeg MPEG-video parser not found.\n");
        return false;
    }
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // close() frees whichever of these were allocated, so a later open() starts from nothing.
    if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        log::print(log::blocks::mpeg, "failed to allocate FFmpeg decoder state.\n");
        close();
        return false;
    }
    codec_->thread_count = 1;
    // Timestamps count 90 kHz ticks, the unit the pacing arithmetic relies on. These fields must
    // be set before avcodec_open2.
    codec_->pkt_timebase = AVRational{1, 90000};
    codec_->err_recognition = 0;
    codec_->max_pixels = mpegMaxPixels;
    const int result = avcodec_open2(codec_, codec, nullptr);
    if (result < 0) {
        log::print(log::blocks::mpeg, "failed to open MPEG decoder: %s\n",
                   ffmpegErrorText(result).c_str());
        close();
        return false;
    }
    opened_ = true;
    return true;
}

// Sends one parsed picture and collects what the codec has ready. False means the decoder should
// be given up; a rejected packet returns true, so damage costs that packet and not the decoder's
// reference pictures.
bool MpegDecoder::sendParsed(const uint8_t* data, int size, std::deque<MpegFrame>& queue) {
    int result = av_new_packet(packet_, size);
    if (result < 0) {
        log::print(log::blocks::mpeg, "failed to allocate packet: %s\n",
                   ffmpegErrorText(result).c_str());
        return false;
    }
    std::memcpy(packet_->data, data, static_cast<size_t>(size));
    // The parser's timestamps belong to the picture it cut out, which may have begun in an earlier
    // feed.
    packet_->pts = parser_->pts;
    packet_->dts = parser_->dts;
    result = avcodec_send_packet(codec_, packet_);
    // EAGAIN means the codec's output must be drained before it takes more input, so the same
    // packet is sent again after receiving.
    if (result == AVERROR(EAGAIN)) {
        if (!receiveFrames(queue)) {
            av_packet_unref(packet_);
            return false;
        }
        result = avcodec_send_packet(codec_, packet_);
    }
    av_packet_unref(packet_);
    if (result >= 0 || result == AVERROR(EAGAIN))
        return receiveFrames(queue);
    logLimited(rejectedLogs, "decoder rejected packet, dropping: ", result);
    return true;
}

bool MpegDecoder::feed(const uint8_t* bytes, size_t size, std::deque<MpegFrame>& queue, int64_t pts,
                       int64_t dts) {
    if (size == 0)
        return true;
    if (!open())
        return false;
    // Negative timestamps mean none was supplied.
    int64_t nextPts = pts < 0 ? AV_NOPTS_VALUE : pts;
    int64_t nextDts = dts < 0 ? AV_NOPTS_VALUE : dts;
    size_t offset = 0;
    for (;;) {
        const size_t left = size - offset;
        const int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX));
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser_, codec_, &out, &outSize, bytes + offset, chunk,
                                          nextPts, nextDts, 0);
        if (used < 0) {
            log::print(log::blocks::mpeg, "parser failed: %s\n", ffmpegErrorText(used).c_str());
            return false;
        }
        // The timestamp goes with the first bytes consumed; leaving it set would offer it again
        // for later pictures in the same buffer.
        if (used > 0)
            nextPts = nextDts = AV_NOPTS_VALUE;
        // No bytes used and no output means no progress, so the loop ends here instead of
        // spinning.
        if (used == 0 && outSize == 0)
            return true;
        offset += static_cast<size_t>(used);
        if (outSize > 0 && !sendParsed(out, outSize, queue))
            return false;
        if (offset >= size)
            return true;
    }
}

bool MpegDecoder::receiveFrames(std::deque<MpegFrame>& queue) {
    for (;;) {
        const int result = avcodec_receive_frame(codec_, frame_);
        // EAGAIN means the codec wants more input and EOF that it is fully drained; both are
        // normal ends.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0) {
            logLimited(receiveLogs, "decoder receive failed, dropping: ", result);
            return true;
        }
        const bool converted = convertFrame(queue);
        // The frame is released before the result is tested, so a failed conversion does not keep
        // its buffers.
        av_frame_unref(frame_);
        if (!converted)
            return false;
    }
}

bool MpegDecoder::convertFrame(std::deque<MpegFrame>& queue) {
    const int width = frame_->width;
    const int height = frame_->height;
    if (width <= 0 || height <= 0 || frame_->format < 0)
        return false;
    // The product is taken in 64 bits so that large dimensions cannot overflow int before the
    // comparison.
    if (int64_t{width} * height > mpegMaxPixels)
        return false;
    // The scaler is tied to one size and pixel format, so a change in any of them rebuilds it.
    // Input and output sizes match, which leaves just the pixel format to convert.
    if (scaler_ == nullptr || width != scalerWidth_ || height != scalerHeight_ ||
        frame_->format != scalerFormat_) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(width, height, static_cast<AVPixelFormat>(frame_->format), width,
                                 height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler_ == nullptr) {
            scalerWidth_ = scalerHeight_ = 0;
            scalerFormat_ = -1;
            log::print(log::blocks::mpeg, "failed to create FFmpeg scaler.\n");
            return false;
        }
        scalerWidth_ = width;
        scalerHeight_ = height;
        scalerFormat_ = frame_->format;
    }
    MpegFrame picture;
    picture.width = width;
    picture.height = height;
    picture.repeat = std::max(frame_->repeat_pict, 0);
    // A missing timestamp becomes -1, which the pacing code recognises as untimed.
    picture.pts =
        frame_->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : frame_->best_effort_timestamp;
    picture.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // RGBA is a single packed plane, so one pointer and one stride are set: 720 pixels give 2880
    // bytes a row.
    uint8_t* destination[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {width * 4, 0, 0, 0};
    const int rows =
        sws_scale(scaler_, frame_->data, frame_->linesize, 0, height, destination, stride);
    if (rows <= 0) {
        log::print(log::blocks::mpeg, "FFmpeg scaler produced no rows.\n");
        return false;
    }
    queue.push_back(std::move(picture));
    return true;
}

bool MpegDecoder::flush(std::deque<MpegFrame>& queue) {
    if (!opened_ || flushed_)
        return true;
    uint8_t* out = nullptr;
    int outSize = 0;
    // Empty input makes the parser hand over the last picture, which it holds back while waiting
    // for the next start code.
    av_parser_parse2(parser_, codec_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    if (outSize > 0 && !sendParsed(out, outSize, queue))
        return false;
    // A null packet switches the codec to draining; AVERROR_EOF means it was already doing so.
    const int result = avcodec_send_packet(codec_, nullptr);
    if (result >= 0 || result == AVERROR_EOF) {
        const bool received = receiveFrames(queue);
        flushed_ = true;
        return received;
    }
    log::print(log::blocks::mpeg, "decoder flush failed: %s\n", ffmpegErrorText(result).c_str());
    return false;
}

// Also used after a partial open, as the FFmpeg free calls accept null. Resetting the flags and
// the scaler key lets open() build everything again.
void MpegDecoder::close() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (parser_ != nullptr)
        av_parser_close(parser_);
    parser_ = nullptr;
    scalerWidth_ = scalerHeight_ = 0;
    scalerFormat_ = -1;
    opened_ = false;
    flushed_ = false;
}

// ---- Pacing ------------------------------------------------------------------------

MpegPaceDecision mpegPaceFront(MpegHandleState& s, uint64_t now) {
    // The queue must not be empty here.
    const MpegFrame& front = s.pictures.front();
    const uint64_t duration = s.frameDuration != 0 ? s.frameDuration : 2 * mpegOneVblank;
    const uint64_t repeat = static_cast<uint64_t>(std::max(front.repeat, 0));
    // repeat counts extra half pictures: a duration of 2 blanks with repeat 1 gives a span of 3.
    // The span is never below one blank.
    const uint64_t span = std::max(((repeat + 2) * duration + 1) / 2, mpegOneVblank);
    uint64_t due = 0;
    if (front.pts < 0) {
        if (s.nextDue == mpegTimeUnset)
            s.nextDue = now;
        due = s.nextDue;
    } else if (s.firstPts < 0) {
        // The first timestamped picture is shown at once and ties its timestamp to the current
        // time; later ones are placed relative to this pair.
        s.firstPts = front.pts;
        s.ptsBase = now;
        return {true, now, span};
    } else {
        // Timestamps wrap at 33 bits, so the difference is taken modulo 2^33 and its upper half
        // read as negative. From 2^33 - 3003 to 0 is therefore 3003 ticks forward.
        const uint64_t wrapped =
            static_cast<uint64_t>(front.pts - s.firstPts) & ((uint64_t{1} << 33) - 1);
        const bool negative = wrapped >= (uint64_t{1} << 32);
        const uint64_t magnitude = negative ? (uint64_t{1} << 33) - wrapped : wrapped;
        // 3003 ticks last two blanks, or 2^33 units, so 9009 ticks become 3 << 33. Splitting off
        // the remainder avoids a product beyond 64 bits, and 1501 rounds to nearest.
        const uint64_t offset = (magnitude / 3003) * (uint64_t{1} << 33) +
                                ((magnitude % 3003) * (uint64_t{1} << 33) + 1501) / 3003;
        if (!negative)
            due = s.ptsBase + offset;
        else
            due = offset < s.ptsBase ? s.ptsBase - offset : 0;
    }
    if (now < due)
        return {false, due, span};
    // Slightly late pictures keep their planned time, so delays do not add up: due at 10 with span
    // 2 and shown at 11, the next is still due at 12.
    if (now - due < span)
        return {true, due, span};
    // A whole span or more behind, the schedule moves to now so that later pictures are not
    // rushed. Due at 10 but shown at 15, the base moves by 5 and a picture planned for 12 becomes
    // due at 17.
    if (front.pts >= 0 && s.firstPts >= 0)
        s.ptsBase += now - due;
    s.nextDue = now;
    return {true, now, span};
}

MpegFrame mpegServeFront(MpegHandleState& s, const MpegPaceDecision& decision) {
    MpegFrame front = std::move(s.pictures.front());
    s.pictures.pop_front();
    // Untimed pictures follow on from nextDue, so the decision must be the one made for this same
    // front picture.
    s.nextDue = s.endDue = decision.dueTime + decision.span;
    return front;
}

} // namespace veskar2
