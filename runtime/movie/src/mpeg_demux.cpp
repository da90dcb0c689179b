// Program-stream demultiplexing: the game's bytes are appended with the guest
// address of every byte, cut into packs and PES packets, video payloads go to
// the decoder, and video and audio payloads become stream-callback events.

#include "runtime/movie/mpeg.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/libc/guest_libc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace veskar2 {
namespace {

// Appended guest ranges are cut at multiples of these 32 MiB, so that one copied piece does not
// span such a boundary.
constexpr uint32_t wrapBytes = 0x2000000;

// The switch is read once, on the first call; changing the environment later has no effect.
bool audioLogEnabled() {
    static const bool on = veskar2::env::on("PLEXO_MPEG_AUDIO_LOG");
    return on;
}

// One budget of lines shared by all handles. It rises only while the switch is on, because
// logAudioPacket tests the switch before it increments.
std::atomic<uint32_t> audioLogLines{0};

// Packets with these ids have the usual 16-bit length but are dropped whole, with no callback and
// no decoding. 0xBD is not among them, because the demultiplexer treats it as audio.
bool isSkippedSystemId(uint8_t id) {
    switch (id) {
    case 0xBB:
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
        return true;
    default:
        return false;
    }
}

// Joins the 33 time bits spread over five bytes and drops the marker bits between them. The bytes
// 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second on the 90 kHz clock. The caller must
// have checked that five bytes are there.
int64_t timeStamp(const uint8_t* b) {
    return (int64_t{b[0] & 0x0E} << 29) | (int64_t{b[1]} << 22) | (int64_t{b[2] & 0xFE} << 14) |
           (int64_t{b[3]} << 7) | (int64_t{b[4]} >> 1);
}

// Finds the next 00 00 01 at or after `from`. Writing the bound as i + 3 <= size, not as size - 3,
// keeps it from wrapping around when the buffer holds fewer than three bytes.
size_t findPrefix(const std::vector<uint8_t>& b, size_t from) {
    for (size_t i = from; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            return i;
    return std::string::npos;
}

// The offset counts from the front of the demux buffer; 0 stands for an address that is not known.
uint32_t addressAt(const MpegHandleState& s, uint64_t offset) {
    return offset < s.byteAddresses.size() ? s.byteAddresses[offset] : 0;
}

// The packet must start at the front of the demux buffer, and `end` must not exceed the buffered
// bytes, since the dump below indexes the buffer directly.
void logAudioPacket(const MpegHandleState& s, uint8_t id, uint64_t n, uint64_t p, uint64_t end) {
    if (!audioLogEnabled() || audioLogLines.fetch_add(1) >= 20000)
        return;
    const uint64_t length = end > p ? end - p : 0;
    const uint32_t first = p < end ? addressAt(s, p) : 0;
    const uint32_t last = end > 0 ? addressAt(s, end - 1) : 0;
    // False when the payload was taken from two places, for instance from the top of a ring and
    // then from its start: the addresses jump, so their distance no longer matches the length.
    const bool contiguous = first != 0 && last != 0 && length > 0 && last - first == length - 1;
    std::string line = "gen=" + std::to_string(s.generation);
    char text[160];
    std::snprintf(text, sizeof text,
                  " id=0x%x pes_len=0x%llx payload_off=0x%llx len=0x%llx guest=0x%x..0x%x "
                  "contiguous=%d hdr=",
                  id, static_cast<unsigned long long>(n), static_cast<unsigned long long>(p),
                  static_cast<unsigned long long>(length), first, last, contiguous ? 1 : 0);
    line += text;
    // The dump covers the packet header and up to eight payload bytes, with a bar before the first
    // payload byte.
    const uint64_t stop = std::min<uint64_t>(p + 8, end);
    for (uint64_t i = 0; i < stop; ++i) {
        if (i == p)
            line += "| ";
        std::snprintf(text, sizeof text, "%x ", s.demuxBuffer[i]);
        line += text;
    }
    line += '\n';
    log::put(log::blocks::mpegAudio, line);
}

} // namespace

bool mpegEndLogEnabled() {
    static const bool on = veskar2::env::on("PLEXO_MPEG_END_LOG");
    return on;
}

// `length` is the whole packet including its start code and length field, and payloadOffset counts
// from the same first byte. A payloadOffset equal to `length` means that there is no payload; the
// demultiplexer then makes no event and feeds nothing.
MpegPesHeader parsePesHeader(const uint8_t* b, uint64_t length) {
    MpegPesHeader header;
    header.payloadOffset = length;
    if (length <= 6)
        return header;
    // Top bits 10 mark the MPEG-2 header. Byte 8 counts the header bytes that follow it, so a
    // value of 10 puts the payload at 19, just after a PTS at 9 and a DTS at 14. The clamp keeps a
    // header that claims too much inside the packet.
    if (length > 8 && (b[6] >> 6) == 2) {
        header.payloadOffset = std::min<uint64_t>(9 + uint64_t{b[8]}, length);
        const unsigned flags = b[7] >> 6;
        // The offset is already clamped to the packet, so reaching 14 proves that the five PTS
        // bytes 9 to 13 can be read; 19 does the same for the DTS.
        if ((flags == 2 || flags == 3) && header.payloadOffset >= 14)
            header.pts = timeStamp(b + 9);
        if (flags == 3 && header.payloadOffset >= 19)
            header.dts = timeStamp(b + 14);
        return header;
    }
    // The MPEG-1 header has no length of its own. It is walked in order: 0xFF stuffing, an
    // optional two-byte buffer field with top bits 01, then the time stamps.
    uint64_t i = 6;
    while (i < length && b[i] == 0xFF)
        ++i;
    if (i < length && (b[i] >> 6) == 1 && i + 1 < length)
        i += 2;
    if (i >= length) {
        header.payloadOffset = length;
        return header;
    }
    const uint8_t c = b[i];
    // The high nibble 2 announces a PTS alone and 3 a PTS followed by a DTS. A stamp cut off by
    // the packet end is not read, and the payload then starts at this byte.
    if ((c >> 4) == 2 && i + 5 <= length) {
        header.pts = timeStamp(b + i);
        header.payloadOffset = i + 5;
    } else if ((c >> 4) == 3 && i + 10 <= length) {
        header.pts = timeStamp(b + i);
        header.dts = timeStamp(b + i + 5);
        header.payloadOffset = i + 10;
    } else if (c == 0x0F) {
        // 0x0F is the header byte that says there are no time stamps, so it is stepped over.
        header.payloadOffset = i + 1;
    } else {
        header.payloadOffset = i;
    }
    header.payloadOffset = std::min(header.payloadOffset, length);
    return header;
}

// Adds at most one event, which holds copies of the matching callbacks in registration order.
// Because they are copies, the event survives a change of the handle's callback list while guest
// code runs.
void collectStreamCallbacks(uint32_t handle, int32_t type, uint32_t payloadAddress,
                            uint32_t payloadLength, std::vector<MpegStreamCallbackEvent>& events,
                            int64_t pts, int64_t dts) {
    const auto it = movieState().callbacks.find(handle);
    if (it == movieState().callbacks.end())
        return;
    MpegStreamCallbackEvent event;
    for (const MpegRegisteredCallback& callback : it->second)
        if (callback.isStream && callback.type == type)
            event.callbacks.push_back(callback);
    if (event.callbacks.empty())
        return;
    event.handle = handle;
    event.streamType = type;
    event.payloadAddress = payloadAddress;
    event.payloadLength = payloadLength;
    event.pts = pts < 0 ? -1 : pts;
    event.dts = dts < 0 ? -1 : dts;
    events.push_back(std::move(event));
}

// Works from the front of the buffer, one unit per pass, and returns when the front unit is
// incomplete. With `final` set no more bytes are coming, so leftovers are dropped and a cut-off
// PES packet is used as far as it goes. With `pending` set, the first packet that has callbacks is
// described there and stays unconsumed; otherwise its events go to `events` and its video is fed
// at once.
void demuxMpegProgramStream(uint32_t handle, MpegHandleState& s,
                            std::vector<MpegStreamCallbackEvent>& events, bool final,
                            MpegPendingPacket* pending) {
    std::vector<uint8_t>& b = s.demuxBuffer;
    for (;;) {
        if (s.streamEnded) {
            s.consume(b.size());
            return;
        }
        const size_t start = b.size() >= 4 ? findPrefix(b, 0) : std::string::npos;
        if (start == std::string::npos) {
            // Without `final` the last three bytes stay, because a start code may begin there and
            // be completed by the next append. Of ten bytes without a prefix, seven are consumed.
            if (final)
                s.consume(b.size());
            else if (b.size() > 3)
                s.consume(b.size() - 3);
            return;
        }
        s.consume(start);
        const uint64_t L = b.size();
        // The prefix was found in the last three bytes; its id byte has not arrived yet.
        if (L < 4)
            return;
        const uint8_t id = b[3];
        if (id == 0xB9) {
            if (mpegEndLogEnabled())
                log::print(log::blocks::mpegEnd,
                           "program end code at stream byte %llu frames_queued=%zu\n",
                           static_cast<unsigned long long>(s.consumed), s.pictures.size());
            s.streamEnded = true;
            // Stamping the current generation lets appendMpegStreamBytes tell late bytes of this
            // stream, which it drops, from the bytes of a newer one.
            s.generation = movieState().streamGeneration;
            if (s.decoder)
                s.decoder->flush(s.pictures);
            s.consume(b.size());
            return;
        }
        if (id == 0xBA) {
            // A length of 0 means that too few bytes are here to tell. An MPEG-1 pack header has
            // 12 bytes; an MPEG-2 one has 14 plus the stuffing counted in the low three bits of
            // byte 13, so 0xFB there gives 17.
            uint64_t length = 0;
            if (L >= 5 && (b[4] >> 6) != 1)
                length = 12;
            else if (L >= 14)
                length = 14 + (b[13] & 7);
            if (length == 0 || L < length) {
                if (final)
                    s.consume(L);
                return;
            }
            s.consume(length);
            continue;
        }
        if (L < 6) {
            if (final)
                s.consume(L);
            return;
        }
        // The field counts the bytes after itself, hence the 6 added for the start code and the
        // field.
        const uint64_t n = uint64_t{b[4]} * 256 + b[5];
        if (isSkippedSystemId(id)) {
            if (L >= n + 6) {
                s.consume(n + 6);
                continue;
            }
            if (final)
                s.consume(L);
            return;
        }
        uint64_t end = 0;
        if (n > 0) {
            end = n + 6;
        } else if (L > 9) {
            // A zero length field leaves the end open, so the packet reaches to the next prefix.
            // The search starts at 6 to pass over the packet's own start code, and until a prefix
            // turns up `end` stays 0 and the packet waits.
            const size_t next = findPrefix(b, 6);
            end = next == std::string::npos ? 0 : next;
        }
        if (end == 0 || end > L) {
            if (!final)
                return;
            end = L;
        }
        const bool video = id >= 0xE0 && id <= 0xEF;
        const bool audio = id == 0xBD || (id >= 0xC0 && id <= 0xDF);
        if (video || audio) {
            const MpegPesHeader header = parsePesHeader(b.data(), end);
            const uint64_t p = header.payloadOffset;
            if (audio)
                logAudioPacket(s, id, n, p, end);
            if (p < end) {
                std::vector<MpegStreamCallbackEvent> made;
                if (p < s.byteAddresses.size()) {
                    const uint32_t address = s.byteAddresses[p];
                    const auto length = static_cast<uint32_t>(end - p);
                    if (video) {
                        collectStreamCallbacks(handle, 0, address, length, made, header.pts,
                                               header.dts);
                    } else {
                        // An audio payload is offered to type 2 first and then to type 3, so it
                        // can produce two events.
                        collectStreamCallbacks(handle, 2, address, length, made, header.pts,
                                               header.dts);
                        collectStreamCallbacks(handle, 3, address, length, made, header.pts,
                                               header.dts);
                    }
                    // Everything before this packet has been consumed, so buffer offset 0 is the
                    // packet's first byte.
                    for (MpegStreamCallbackEvent& event : made)
                        event.packetAddress = addressAt(s, 0);
                }
                // The packet stays at the front of the buffer while the game's callbacks run
                // without the lock. streamPosition lets the caller check afterwards that the same
                // packet is still there before it feeds and consumes it.
                if (!made.empty() && pending != nullptr) {
                    pending->pending = true;
                    pending->video = video;
                    pending->payloadOffset = p;
                    pending->packetEnd = end;
                    pending->pts = header.pts;
                    pending->dts = header.dts;
                    pending->streamPosition = s.consumed;
                    pending->events = std::move(made);
                    return;
                }
                for (MpegStreamCallbackEvent& event : made)
                    events.push_back(std::move(event));
                if (video)
                    feedMpegVideo(s, b.data() + p, end - p, header.pts, header.dts);
            }
        }
        // Must come after the feeding, which reads the payload straight from this buffer.
        s.consume(end);
        if (s.streamEnded)
            s.consume(b.size());
    }
}

// Returns how many guest bytes were taken, which falls short of `size` at the first unmapped
// piece. Bytes swallowed after the stream's end count as taken but not in appendedCounter;
// handBackFrom relies on that difference.
uint32_t appendMpegStreamBytes(uint32_t handle, MpegHandleState& state, uint8_t* rdram,
                               uint32_t address, uint32_t size,
                               std::vector<MpegStreamCallbackEvent>& events, bool demuxNow,
                               uint64_t& appendedCounter) {
    MovieState& movie = movieState();
    uint32_t handed = 0;
    MpegHandleState* s = &state;
    while (handed < size) {
        const uint32_t at = address + handed;
        // A range of 0x200 bytes at 0x1FFFF00 is split into 0x100 bytes up to the boundary and
        // 0x100 from 0x2000000 on.
        const uint32_t piece = std::min(size - handed, wrapBytes - (at % wrapBytes));
        if (rdram == nullptr)
            break;
        uint8_t* host = ps2AddrToHostPtr(rdram, at);
        if (host == nullptr || guestBytesToRegionEnd(rdram, at) < piece)
            break;
        // The state still belongs to an older stream generation, so its leftovers must not be
        // joined to the new bytes.
        if (s->active && s->generation < movie.streamGeneration)
            *s = movie.freshState();
        if (s->streamEnded) {
            // Late bytes of a stream that has ended are reported as taken, so that the game moves
            // on, but they are not stored.
            if (s->generation == movie.streamGeneration) {
                s->active = true;
                handed += piece;
                continue;
            }
            *s = movie.freshState();
        }
        if (!s->active)
            s->generation = movie.streamGeneration;
        s->active = true;
        // demuxBuffer and byteAddresses grow together: the same index names a byte and the guest
        // address it came from.
        s->demuxBuffer.insert(s->demuxBuffer.end(), host, host + piece);
        const size_t first = s->byteAddresses.size();
        s->byteAddresses.resize(first + piece);
        for (uint32_t i = 0; i < piece; ++i)
            s->byteAddresses[first + i] = at + i;
        s->appended += piece;
        appendedCounter += piece;
        handed += piece;
        if (demuxNow)
            demuxMpegProgramStream(handle, *s, events, false, nullptr);
    }
    return handed;
}

// finishMpegDemuxCall calls this with the movie lock held. The handles are handed back so that
// their waiters can be woken once the lock is released.
void markMpegProducerEnd(std::vector<uint32_t>& handles, bool& processed) {
    MovieState& movie = movieState();
    movie.producerEnded = true;
    movie.producerEndPending = false;
    if (mpegEndLogEnabled())
        log::print(log::blocks::mpegEnd, "producer EOF: produced=%llu demuxed=%llu\n",
                   static_cast<unsigned long long>(movie.producedBytes),
                   static_cast<unsigned long long>(movie.demuxedBytes));
    for (auto& [handle, s] : movie.handles) {
        handles.push_back(handle);
        if (!s.active || s.streamEnded)
            continue;
        // The events of these last packets are discarded, so the game gets no callbacks for them.
        // Their video still reaches the decoder, because no pending packet is passed.
        std::vector<MpegStreamCallbackEvent> dropped;
        demuxMpegProgramStream(handle, s, dropped, true, nullptr);
        s.streamEnded = true;
        s.generation = movie.streamGeneration;
        // The flush brings out the pictures the decoder still holds; without it the last ones
        // would not reach the queue.
        if (s.decoder)
            s.decoder->flush(s.pictures);
        processed = true;
    }
}

} // namespace veskar2
