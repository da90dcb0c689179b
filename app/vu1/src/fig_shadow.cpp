/*
 * Saves VU1 sends with the machine state they started from, runs them again later and puts the
 * live state back afterwards. capture stores a send, onKick hashes its live kicks, captureDone
 * closes the candidate, and replay loads the saved state, gathers the kicks and ends in
 * restoreLive. In delay mode a candidate moves from current_ to published_ when the next frame's
 * send turns up, and a helper may offer a blended copy of it to replay. start has to come first. A
 * replay works in the very memories the live program uses, so nothing may skip the restore once a
 * state has been loaded.
 */
#include "fig_shadow.h"

#include "engine2_host.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "qnvu/Qnvu.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

namespace veskar2 {

namespace {

// Set only around replaySend; onKick reads it to tell a replay's kicks from live ones. Being
// thread-local, it never diverts kicks made on another thread while a replay runs.
thread_local KickCapture* activeCapture = nullptr;
// Called after each load in restoreLive and before the check that follows, with 1 for the first
// try and 2 for the second, so a test can disturb the state and see the check answer it.
void (*loadBackHook)(int) = nullptr;

// The length goes in first, low byte first, so the cut between packets counts too: kicks of 16 and
// 32 bytes hash differently from 32 and 16 with the same bytes in a row. The live and replay
// hashes both go through here and can be compared only because of that.
std::uint64_t kickStep(std::uint64_t h, const std::uint8_t* packet, std::uint32_t bytes) {
    for (int i = 0; i < 4; ++i) {
        h ^= (bytes >> (8 * i)) & 0xFF;
        h *= 0x100000001B3ull;
    }
    return vu1Hash64(h, packet, bytes);
}

// Fixes the byte order of the dumps whatever the host's is: 0x01020304 is stored as 04 03 02 01.
void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Rounds down, so 1999 ns is reported as 1 us and anything under 1000 ns as 0.
std::uint64_t us(std::uint64_t ns) {
    return ns / 1000;
}

std::uint64_t mean(std::uint64_t sum, std::uint64_t n) {
    return n == 0 ? 0 : sum / n;
}

} // namespace

// Later switches depend on earlier ones: delay is settled before helper, helper before
// helperReplay and nullSink, and the dump paths are read only with nullSink on. Values that are
// zero or negative leave most defaults alone. err may be null, which only silences the messages.
FigShadowOptions readFigShadowOptions(std::ostream* err) {
    FigShadowOptions o;
    const long long every = veskar2::env::integer("VX_FIG_SHADOW_EVERY");
    if (every > 0)
        o.every = static_cast<std::uint64_t>(every);
    const long long stop = veskar2::env::integer("VX_FIG_SHADOW_STOP");
    // Held to 100 because replay compares it with a draw from 0 to 99: 250 becomes 100, which
    // picks every replay.
    if (stop > 0)
        o.stopPercent = static_cast<std::uint32_t>(std::min<long long>(stop, 100));
    if (veskar2::env::on("VX_FIG_SHADOW_UNIT")) {
        const long long u = veskar2::env::integer("VX_FIG_SHADOW_UNIT");
        // Once the switch is on, a value below 1 means the largest unit, 16777216, and larger
        // values are cut to the same number; with the switch off the default stands.
        o.unit = u < 1 ? 16777216u : static_cast<std::uint32_t>(std::min<long long>(u, 16777216));
    }
    o.replay = veskar2::env::on("VX_FIG_SHADOW_REPLAY");
    o.delay = veskar2::env::on("VX_FIG_SHADOW_DELAY");
    if (o.delay)
        o.every = 1;
    const long long hashEvery = veskar2::env::integer("VX_FIG_SHADOW_HASH_EVERY");
    if (hashEvery > 0)
        o.hashEvery = static_cast<std::uint64_t>(hashEvery);
    if (veskar2::env::on("VX_FIG_HELPER")) {
        if (o.delay)
            o.helper = true;
        else if (err != nullptr)
            *err << log::blocks::figHelperErr.tag
                 << "VX_FIG_HELPER=1 needs VX_FIG_SHADOW_DELAY=1: off\n";
    }
    o.helperReplay = o.helper && veskar2::env::on("VX_FIG_HELPER_REPLAY");
    // Figure present shows only what a null-sink replay hands it, so it
    // needs no switch of its own for that.
    o.nullSink = o.helper && (veskar2::env::on("VX_FIG_NULLSINK") || figPresentEnabled());
    if (o.nullSink) {
        const long long wait = veskar2::env::integer("VX_FIG_NULLSINK_WAIT_MS");
        // Capped at 60000 ms before the change to nanoseconds: 5 gives 5000000 ns, and 90000 gives
        // the same as 60000.
        if (wait > 0)
            o.nullSinkWaitNs =
                static_cast<std::uint64_t>(std::min<long long>(wait, 60000)) * 1000000;
        auto path = [](veskar2::env::Name name) {
            const char* v = veskar2::env::text(name);
            return std::string(v != nullptr ? v : "");
        };
        o.sendDump = path("VX_FIG_SENDDUMP");
        o.kickDump = path("VX_FIG_KICKDUMP");
        o.sendDumpTrigger = path("VX_FIG_SENDDUMP_TRIGGER");
        const char* least = veskar2::env::text("VX_FIG_SENDDUMP_MIN");
        if (veskar2::env::on("VX_FIG_SENDDUMP_MIN")) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(least, &end, 10);
            // strtoull turns a negative number into a huge positive one, so text that begins with
            // a minus is refused by hand. Text without digits and a plain 0 keep the default as
            // well.
            if (end != least && v > 0 && least[0] != '-')
                o.sendDumpMin = v;
        }
    }
    if (err != nullptr) {
        if (!o.sendDump.empty())
            *err << log::blocks::figHelperErr.tag << "send dump armed: up to 60 candidates of "
                 << o.sendDumpMin << " bytes or more\n";
        // sendDump stays empty when nullSink is off, so a switch that is on beside an empty path
        // shows that a condition was not met. The hash interval matters because recordSend takes
        // hashed candidates only.
        if (veskar2::env::on("VX_FIG_SENDDUMP") && (o.sendDump.empty() || o.hashEvery != 1))
            *err << log::blocks::figHelperErr.tag
                 << "send dump NOT recording: needs delay mode, the helper, null sink "
                    "or present, and VX_FIG_SHADOW_HASH_EVERY=1\n";
    }
    if (const char* log = veskar2::env::text("VX_FIG_SHADOW_FRAMELOG"))
        o.frameLog = log;
    return o;
}

std::string figShadowSummaryLine(const FigShadowOptions& o) {
    std::ostringstream s;
    s << log::blocks::figShadowOut.tag << "replay-shadow on: every " << o.every << "th send "
      << (o.replay ? "replayed" : "captured (VX_FIG_SHADOW_REPLAY=0: no replay)")
      << ", kick hash every " << o.hashEvery << "th captured send";
    if (o.delay)
        s << ", DELAYED candidate (frame N replayed after N+1's send exists)";
    if (!o.frameLog.empty())
        s << ", frame log " << o.frameLog;
    s << ", injected stops " << o.stopPercent << "%, unit " << o.unit << " cycles";
    return s.str();
}

// Covers both memories, the snapshot and 68 bytes of words: 64 from vif and 4 from pendingImage.
// restoreLive relies on it to tell whether a load really brought the state back.
std::uint64_t vu1StateHash(const Vu1State& state) {
    std::uint64_t h = vu1Hash64(kKickHashSeed, state.data.data(), state.data.size());
    h = vu1Hash64(h, state.micro.data(), state.micro.size());
    h = vu1Hash64(h, state.snapshot.data(), state.snapshot.size());
    std::uint8_t words[68];
    std::memcpy(words, state.vif, 64);
    std::memcpy(words + 64, &state.pendingImage, 4);
    // Brought down to 0 or 1, so two different nonzero values of this byte hash alike. The offset
    // works because the vif words are laid out as the start of a KickCapture, as
    // vifWordsFromRuntime writes them.
    words[offsetof(KickCapture, dbf)] = words[offsetof(KickCapture, dbf)] != 0 ? 1 : 0;
    return vu1Hash64(h, words, sizeof(words));
}

// Follows capture.order, which mixes kicks and direct packets in the order they came, and copies
// both kinds into one byte run. A 32-byte kick followed by a 16-byte direct packet gives the
// packets {1, 0, 32} and {2, 32, 16}. Entries whose index or range falls outside their source are
// left out.
std::unique_ptr<InBetweenPackets> figHelperBuildInBetween(const KickCapture& capture,
                                                          std::uint64_t frame) {
    auto picture = std::make_unique<InBetweenPackets>();
    picture->frame = frame;
    picture->bytes.reserve(capture.kickBytes.size() + capture.directBytes.size());
    picture->packets.reserve(capture.order.size());
    for (const KickOrder& o : capture.order) {
        const bool kick = o.kind == kKickFromXgkick;
        const std::vector<KickEntry>& entries = kick ? capture.kickEntries : capture.directEntries;
        const std::vector<std::uint8_t>& bytes = kick ? capture.kickBytes : capture.directBytes;
        if (o.index >= entries.size())
            continue;
        const KickEntry& e = entries[o.index];
        // The offset is tested first so that the subtraction cannot go below zero; adding offset
        // and size instead could overflow and let a bad range through.
        if (e.offset > bytes.size() || e.size > bytes.size() - e.offset)
            continue;
        picture->packets.push_back({static_cast<std::uint8_t>(kick ? 1 : 2),
                                    static_cast<std::uint32_t>(picture->bytes.size()), e.size});
        picture->bytes.insert(picture->bytes.end(), bytes.begin() + std::ptrdiff_t(e.offset),
                              bytes.begin() + std::ptrdiff_t(e.offset + e.size));
    }
    return picture;
}

void setFigShadowLoadBackHookForTest(void (*hook)(int)) {
    loadBackHook = hook;
}

// Must run before capture or replay: both need on_, the worker and the memory pointers set here.
// The helper gets its settings before its start, and no helper exists unless the options ask for
// one.
void FigShadow::start(const FigShadowOptions& options, Vu1Worker* worker, FigFrameLog* frameLog) {
    options_ = options;
    worker_ = worker;
    on_ = true;
    frameLog_ = frameLog != nullptr && frameLog->on() && frameLog->feature() ? frameLog : nullptr;
    // Starts at the largest value so the first claimed margin becomes the minimum. Until a pair is
    // claimed it is not a real time, and the report prints 0 instead.
    c_.marginMin = ~std::uint64_t{0};
    sendDumpArmed_ = options.nullSink && !options.sendDump.empty();
    if (sendDumpArmed_)
        sendDump_.reserve(kSendDumpReserve);
    if (options.helper) {
        helper_ = std::make_unique<FigHelperWorker>();
        helper_->setControlReplay(options.helperReplay);
        helper_->setFrameLog(frameLog_ != nullptr, 40000);
        helper_->start();
    }
    // These are the live VU1 memories, not copies. Loading a candidate overwrites what the game is
    // using, which is why replay saves the live state first and restores it at the end.
    capture_.dataMemory = qnvuVu1DataMemory();
    capture_.microMemory = qnvuVu1MicroMemory();
    capture_.timing = 0;
    capture_.cycleSlice = options.unit;
    // A picture on screen is worth waiting a little for the helper's pair.
    present_ = options.nullSink && figPresentEnabled();
    // Set to 12 ms only when no window was chosen before; without present_ a window of 0 stays,
    // and claim then looks for a result just once.
    if (present_ && claimWindowNs_ == 0)
        claimWindowNs_ = 12000000;
}

void FigShadow::stopHelper() {
    if (helper_)
        helper_->stop();
}

// Closes a record once: recordOpen drops on the first call and later calls do nothing, so the
// first status given is the one logged. Callers can therefore close a candidate without checking
// whether it has a record.
void FigShadow::closeRecord(Candidate& c, FigRecordStatus status) {
    if (frameLog_ == nullptr || !c.recordOpen)
        return;
    c.recordOpen = false;
    frameLog_->close(c.record, status);
}

void FigShadow::closeOpenRecords() {
    closeRecord(published_, FigRecordStatus::open);
    closeRecord(current_, FigRecordStatus::open);
}

// The candidate's id and send must be filled in before this. The job carries the same send buffer,
// not a copy of its bytes, because claim recognises a pair by comparing that pointer.
void FigShadow::postToHelper(const Candidate& c) {
    FigHelperJob* job = helper_->takeFreeJob();
    job->number = c.id;
    job->send = c.send;
    // Micro memory is copied now because capture_.microMemory is the live memory, which may hold
    // another program by the time the helper reads the job.
    std::memcpy(job->microMemory, capture_.microMemory, sizeof(job->microMemory));
    job->postTime = steadyNowNs();
    helper_->post(job);
}

// Fills a KickCapture only to use its layout: the words must stay at its start, in the order
// state.vif expects, since they are copied over as one block.
void FigShadow::vifWordsFromRuntime(Vu1State& state) const {
    const VifRegisters& r = memory_->vif1Regs();
    KickCapture words;
    words.cycle = r.cycle;
    words.mode = r.mode;
    words.mask = r.mask;
    std::memcpy(words.row, r.row, 16);
    std::memcpy(words.col, r.col, 16);
    words.offset = r.ofst;
    words.base = r.base;
    words.tops = r.tops;
    words.itops = r.itops;
    words.dbf = (r.stat & vifStatDbf) != 0 ? 1 : 0;
    std::memcpy(state.vif, &words, sizeof(state.vif));
    // Zero is right here because capture turns away a send while directRemaining is not 0.
    state.pendingImage = 0;
}

// Returns true when the send was stored; its live kicks then go through onKick, and captureDone
// has to follow. False means there is nothing to finish, either because the send was not due, the
// shadow is off, or the machine was in a state that cannot be replayed from.
bool FigShadow::capture(const Vu1Job& job) {
    if (!on_ || shadowOff_)
        return false;
    const std::uint64_t before = c_.checks++;
    // With every at 3, the checks numbered 0, 3 and 6 go on and the rest stop here.
    if (before % options_.every != 0)
        return false;
    // Refused sends use up an id too, so two candidates have ids one apart only when no due send
    // was refused between them. replay tests exactly that before a kick dump.
    captureId_ += 1;
    std::uint64_t* refused = nullptr;
    if (memory_->directRemaining() != 0)
        refused = &c_.refusedImage;
    else if (memory_->path3Masked() || memory_->heldPath3Packets() != 0)
        refused = &c_.refusedPath3;
    else if (qnvuVu1RunState())
        refused = &c_.refusedRunning;
    if (refused != nullptr) {
        *refused += 1;
        if (options_.delay) {
            // A refused send still has to be counted towards its frame, and may still be the one
            // that shows the previous frame to be complete. The replay is asked for here because
            // captureDone does not follow a refusal.
            publishCandidate(job.displayedFrame, false);
            if (publishedPending_ && options_.replay && worker_->shadowEnabled())
                worker_->requestShadow();
        }
        return false;
    }
    if (options_.delay)
        publishCandidate(job.displayedFrame, true);
    closeRecord(current_, options_.delay ? FigRecordStatus::notPublished : FigRecordStatus::open);
    // captured goes up in captureDone, so with hashEvery at 4 the captured sends 0, 4 and 8 are
    // hashed.
    current_.hashed = c_.captured % options_.hashEvery == 0;
    if (frameLog_ != nullptr) {
        current_.record = FigReplayRecord{};
        current_.record.push = job.pushTime;
        current_.record.liveStart = steadyNowNs();
        current_.record.bytes = static_cast<std::uint32_t>(job.bytes.size());
        current_.record.hashed = current_.hashed ? 1 : 0;
        current_.record.id = captureId_;
        current_.recordOpen = true;
    }
    const std::uint64_t snap0 = steadyNowNs();
    // Taken before the live run, so a replay starts from the same state as the send did. The VIF
    // words come from the runtime's registers and are filled in after this call.
    capture_.saveState(current_.state);
    lastSnapNs_ = steadyNowNs() - snap0;
    vifWordsFromRuntime(current_.state);
    current_.send = sendPool_->acquire();
    current_.send->assign(job.bytes.begin(), job.bytes.end());
    current_.id = captureId_;
    if (helper_)
        postToHelper(current_);
    current_.fbrst = job.fbrst;
    liveHash_ = kKickHashSeed;
    liveCount_ = 0;
    liveHashing_ = current_.hashed;
    // Stays false until captureDone, which keeps replay and publishCandidate away from a candidate
    // whose live kicks are still coming in.
    fresh_ = false;
    return true;
}

// Moves the running live hash and count into the candidate before marking it fresh. In delay mode
// the replay is asked for only if a published candidate is waiting, since the one just finished
// has to wait for the next frame.
void FigShadow::captureDone() {
    current_.liveHash = liveHash_;
    current_.liveCount = liveCount_;
    liveHashing_ = false;
    fresh_ = true;
    if (current_.recordOpen)
        current_.record.liveEnd = steadyNowNs();
    c_.captured += 1;
    if (options_.replay && worker_->shadowEnabled() && (!options_.delay || publishedPending_))
        worker_->requestShadow();
}

// Decides, on the first send of a new frame, whether the frame before it can be replayed. It
// qualifies only with a single send, captured in full, and directly followed by the new frame.
// With sends in frames 10 and 11, the second publishes frame 10; two sends in 10 hold it back, and
// a jump from 10 to 13 counts as a gap.
void FigShadow::publishCandidate(std::uint64_t frame, bool captured) {
    if (!started_) {
        started_ = true;
        lastFrame_ = frame;
        framesSends_ = 1;
        // The first send ever seen has no earlier frame to judge, so it only starts the count.
        frameAllCaptured_ = captured;
        return;
    }
    if (frame == lastFrame_) {
        framesSends_ += 1;
        frameAllCaptured_ = frameAllCaptured_ && captured;
        return;
    }
    const std::uint64_t previous = lastFrame_;
    const bool multi = framesSends_ >= 2;
    const bool allCaptured = frameAllCaptured_;
    // The counts for the new frame start before the verdict on the old one, so that a held
    // candidate does not upset the next decision.
    lastFrame_ = frame;
    framesSends_ = 1;
    frameAllCaptured_ = captured;
    // The first reason that fits is the only one counted: a frame with two sends, one of them
    // refused, adds to heldMultiSend and not to refusedPublish.
    std::uint64_t* held = multi                   ? &c_.heldMultiSend
                          : !allCaptured          ? &c_.refusedPublish
                          : frame != previous + 1 ? &c_.gap
                          : !fresh_               ? &c_.refusedPublish
                                                  : nullptr;
    if (held != nullptr) {
        *held += 1;
        closeRecord(current_, FigRecordStatus::notPublished);
        return;
    }
    if (publishedPending_) {
        // The earlier published candidate was never taken by replay, and the swap below gives its
        // place away.
        c_.lost += 1;
        closeRecord(published_, FigRecordStatus::open);
    }
    // Swapping keeps both candidates' storage in use; current_ now holds the old published one and
    // is filled afresh by capture. frame - 1 is the previous frame, as a gap was ruled out above.
    std::swap(current_, published_);
    published_.displayedFrame = frame - 1;
    c_.published += 1;
    fresh_ = false;
    publishedPending_ = true;
    if (present_)
        figPresentNoteDrawing(published_.displayedFrame);
    recordSend(published_);
    if (engine2Usable() &&
        engine2PostJob(published_.displayedFrame, published_.id, published_.fbrst, published_.state,
                       published_.send, published_.hashed, published_.liveHash,
                       published_.liveCount)) {
        // Engine2 draws this one; the worker has nothing to replay.
        publishedPending_ = false;
        closeRecord(published_, FigRecordStatus::engine2);
    }
}

// Appends one candidate to the dump in memory; writeSendDump puts it on disk. A candidate is
// passed over when it is unhashed, since its live hash would mean nothing, when it is smaller than
// sendDumpMin, or when the record limit is reached.
void FigShadow::recordSend(const Candidate& c) {
    if (!sendDumpArmed_ || !c.hashed || sendDumpRecords_ >= kSendDumpRecords || !c.send ||
        c.send->size() < options_.sendDumpMin)
        return;
    if (!options_.sendDumpTrigger.empty()) {
        std::error_code error;
        // Looked up again for each candidate, so recording can be started and paused during a run
        // by creating and removing the file. An error in the lookup counts as no file, and the
        // error argument keeps it from throwing.
        if (!std::filesystem::exists(options_.sendDumpTrigger, error))
            return;
    }
    auto put32 = [this](std::uint32_t v) { appendLe32(sendDump_, v); };
    auto put64 = [&put32](std::uint64_t v) {
        put32(static_cast<std::uint32_t>(v));
        put32(static_cast<std::uint32_t>(v >> 32));
    };
    auto putBytes = [this](const void* bytes, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        sendDump_.insert(sendDump_.end(), b, b + n);
    };
    // A record is a fixed head, then the VIF words, pendingImage, data memory, micro memory,
    // snapshot and send. Only the send and the snapshot have their sizes in the head; 68 is the 64
    // bytes of VIF words plus 4 for pendingImage. A reader of the dump depends on this order.
    putBytes("SND2", 4);
    put32(static_cast<std::uint32_t>(c.send->size()));
    put32(static_cast<std::uint32_t>(c.state.snapshot.size()));
    put32(c.fbrst);
    put32(68);
    put64(c.id);
    put64(c.liveHash);
    put64(c.liveCount);
    putBytes(c.state.vif, sizeof c.state.vif);
    put32(c.state.pendingImage);
    putBytes(c.state.data.data(), c.state.data.size());
    putBytes(c.state.micro.data(), c.state.micro.size());
    putBytes(c.state.snapshot.data(), c.state.snapshot.size());
    putBytes(c.send->data(), c.send->size());
    sendDumpRecords_ += 1;
    if (sendDumpRecords_ == 1 || sendDumpRecords_ == kSendDumpRecords)
        log::print(log::blocks::figHelperErr,
                   "send dump: candidate %u recorded (send %" PRIu64 ", frame %" PRIu64 ")\n",
                   sendDumpRecords_, c.id, c.displayedFrame);
}

std::string FigShadow::writeSendDump() const {
    if (!sendDumpArmed_)
        return {};
    const std::string tag(log::blocks::figHelperErr.tag);
    std::string out = tag + "send dump: " + std::to_string(sendDumpRecords_) + " candidates, " +
                      std::to_string(sendDump_.size()) + " bytes\n";
    std::FILE* f = std::fopen(options_.sendDump.c_str(), "wb");
    if (f == nullptr)
        return out + tag + "send dump: could not open the file\n";
    bool ok = std::fwrite(sendDump_.data(), 1, sendDump_.size(), f) == sendDump_.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the disk, or fail to, only at that point.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        out += tag + "send dump: WRITE FAILED\n";
    return out;
}

// Returns true when a replay on this thread took the packet, which tells the caller that it is not
// a live kick. Live kicks return false and are hashed only between capture and captureDone of a
// sampled send.
bool FigShadow::onKick(const std::uint8_t* packet, std::uint32_t bytes, std::uint32_t offset) {
    if (activeCapture != nullptr) {
        activeCapture->collect(packet, bytes, offset);
        lastReplaySide_.kickBytesCopied += bytes;
        if (replayHashed_) {
            replayHash_ = kickStep(replayHash_, packet, bytes);
            replayCount_ += 1;
            // The 4 stands for the length bytes that kickStep hashes before the packet.
            lastReplaySide_.hashBytes += std::uint64_t{bytes} + 4;
        }
        return true;
    }
    if (liveHashing_) {
        liveHash_ = kickStep(liveHash_, packet, bytes);
        liveCount_ += 1;
        liveKicksTotal_ += 1;
        liveBytesTotal_ += std::uint64_t{bytes} + 4;
    }
    return false;
}

// Loads the saved live state, saves it again into check_ and compares hashes, so a load that
// reports success but differs is noticed. On failure it switches the shadow off for good, tries
// once more with both memories copied whole, and names the parts that still differ if that fails
// too.
void FigShadow::restoreLive(const Vu1State& live, std::uint64_t liveHash) {
    const std::uint64_t t0 = steadyNowNs();
    bool loaded = capture_.loadState(live);
    if (loadBackHook != nullptr)
        loadBackHook(1);
    c_.restoreSum += steadyNowNs() - t0;
    c_.restoreMax = std::max(c_.restoreMax, steadyNowNs() - t0);
    const std::uint64_t h0 = steadyNowNs();
    capture_.saveState(check_);
    bool same = loaded && vu1StateHash(check_) == liveHash;
    c_.hashSum += steadyNowNs() - h0;
    c_.hashMax = std::max(c_.hashMax, steadyNowNs() - h0);
    if (!loaded)
        c_.loadsRefused += 1;
    if (loaded && same) {
        c_.hashEqual += 1;
        return;
    }
    if (loaded) {
        c_.hashDiffer += 1;
        log::put(log::blocks::figShadowErr,
                 "qnvu state hash differs after the restore: replay-shadow off\n");
    }
    // Stays set even if the second try succeeds; after one bad restore no further capture or
    // replay is started, since both test this flag.
    shadowOff_ = true;
    // The game goes on from this state: load it once more, both memories
    // from their copies, and look again.
    std::memcpy(capture_.dataMemory, live.data.data(), kVu1MemoryBytes);
    std::memcpy(capture_.microMemory, live.micro.data(), kVu1MemoryBytes);
    // The copy above bypassed the normal way of changing micro memory, so the change is flagged
    // before the load.
    capture_.microChanged = 1;
    loaded = capture_.loadState(live);
    if (loadBackHook != nullptr)
        loadBackHook(2);
    capture_.saveState(check_);
    if (loaded && vu1StateHash(check_) == liveHash)
        return;
    c_.notRestored += 1;
    std::string parts;
    // Joins the names with commas, for example "micro, VIF words".
    auto part = [&parts](bool differs, const char* name) {
        if (differs)
            parts += parts.empty() ? name : std::string(", ") + name;
    };
    part(std::memcmp(check_.data.data(), live.data.data(), kVu1MemoryBytes) != 0, "data");
    part(std::memcmp(check_.micro.data(), live.micro.data(), kVu1MemoryBytes) != 0, "micro");
    part(!loaded || check_.snapshot != live.snapshot, "snapshot");
    part(std::memcmp(check_.vif, live.vif, sizeof(live.vif)) != 0 ||
             check_.pendingImage != live.pendingImage,
         "VIF words");
    log::print(log::blocks::figShadowErr, "the live VU1 state could not be restored (%s)\n",
               parts.c_str());
}

// Returns true only when a replay was started and then stopped; a finished replay, a kick dump and
// a missing candidate all return false. returnNs is written only on the path through restoreLive,
// so the early returns leave the caller's value as it was. In every case the live state is put
// back before returning, if it was touched.
bool FigShadow::replay(std::uint8_t* stopByte, std::uint64_t& returnNs) {
    c_.entries += 1;
    lastReplaySide_ = ReplaySide{};
    const bool have = options_.delay ? publishedPending_ : fresh_;
    if (!have || shadowOff_) {
        c_.noCandidate += 1;
        return false;
    }
    if (!options_.delay)
        fresh_ = false;
    publishedPending_ = false;
    Candidate& cand = options_.delay ? published_ : current_;
    // A live program in mid-run cannot be set aside for a replay, so the candidate is given up,
    // not kept for later.
    if (qnvuVu1RunState()) {
        c_.liveRunning += 1;
        closeRecord(cand, FigRecordStatus::notReplayed);
        return false;
    }
    const std::uint64_t t0 = steadyNowNs();
    std::unique_ptr<FramePair> pair;
    if (options_.delay && helper_)
        pair = claim(cand, stopByte);
    // A claimed pair whose in-between copy has something blended in it.
    const bool blended = pair && !pair->patch.cut && pair->patches != 0;
    const std::vector<std::uint8_t>* send = cand.send.get();
    bool hashed = cand.hashed;
    bool kickDump = false;
    if (options_.nullSink) {
        // The in-between copy is the only replay.
        if (!blended) {
            // The letter says why no in-between comes for this frame: h when claim returned no
            // pair, c when the pair is a cut, w when the patch wrote nothing. Further down, x
            // stands for a replay that was stopped.
            if (present_)
                figPresentNoteReason(cand.displayedFrame, !pair             ? 'h'
                                                          : pair->patch.cut ? 'c'
                                                                            : 'w');
            (pair ? c_.noBlend : c_.helperLateOrStale) += 1;
            closeRecord(cand, pair ? FigRecordStatus::noBlend : FigRecordStatus::helperLate);
            return false;
        }
        send = pair->patched.get();
        // The live hash was made from the unpatched send, so comparing it with the kicks of a
        // blended copy would report a difference that means nothing.
        hashed = false;
        c_.patchedReplays += 1;
        // Picks patched replays 350, 1050, 1750 and so on, up to the frame limit. The dump also
        // replays the following send, so current_ must be complete and its id must come right
        // after the candidate's.
        kickDump = !options_.kickDump.empty() && c_.kickDumpFrames < kKickDumpFrames &&
                   c_.patchedReplays % 700 == 350 && fresh_ && current_.id == cand.id + 1;
    } else if (pair && !(options_.helperReplay && cand.hashed && blended)) {
        // Reached with these two set only when the pair is a cut or blends nothing, as a blended
        // one would have been kept for controlReplays. The t=0 replay below goes ahead without the
        // pair.
        if (options_.helperReplay && cand.hashed)
            c_.skipped += 1;
        pair.reset();
    }
    if (cand.recordOpen)
        cand.record.replayStart = steadyNowNs();
    const std::uint64_t cycles0 = qnvuVu1CycleTotal();
    // Must precede every load below, the kick dump's included, because they all overwrite the live
    // memories. The hash is taken from this copy and is what restoreLive checks against.
    capture_.saveState(live_);
    const std::uint64_t liveHash = vu1StateHash(live_);
    bool completed = false;
    bool ran = false;
    std::uint64_t sendStart = 0;
    std::uint64_t sendEnd = 0;
    if (kickDump) {
        kickDumpReplays(cand, *pair);
    } else if (!capture_.loadState(cand.state)) {
        c_.loadsRefused += 1;
        // The refused load may have changed part of the state, so this path also runs on to
        // restoreLive.
        shadowOff_ = true;
    } else {
        ran = true;
        capture_.fbrst = cand.fbrst;
        capture_.cancel = stopByte;
        capture_.stepLimit = 0;
        bool injected = false;
        if (options_.stopPercent > 0) {
            auto next = [this] {
                xorshift_ ^= xorshift_ << 13;
                xorshift_ ^= xorshift_ >> 7;
                xorshift_ ^= xorshift_ << 17;
                return xorshift_;
            };
            if (next() % 100 < options_.stopPercent) {
                const std::uint64_t longest = c_.longestUnits != 0 ? c_.longestUnits : 400;
                // steps is a running total, so the limit is counted on from its present value.
                // With longest at 400 and a draw of 1234, the limit is steps + 35, since 1234 %
                // 400 is 34. The added 1 keeps the limit above the current count.
                capture_.stepLimit = capture_.steps + next() % longest + 1;
                c_.injectedDrawn += 1;
                injected = true;
            }
        }
        replayHash_ = kKickHashSeed;
        replayCount_ = 0;
        replayHashed_ = hashed;
        capture_.clear();
        const std::uint64_t stepsBefore = capture_.steps;
        sendStart = steadyNowNs();
        // Set as late and cleared as early as possible: any kick on this thread in between is
        // swallowed by the replay and does not count as live.
        activeCapture = &capture_;
        completed = capture_.replaySend(send->data(), static_cast<std::uint32_t>(send->size()));
        activeCapture = nullptr;
        if (completed && options_.nullSink && options_.nullSinkWaitNs != 0) {
            // Holds the replay as long as a picture of its own would take,
            // a send that arrives meanwhile stopping it all the same.
            const std::uint64_t until = steadyNowNs() + options_.nullSinkWaitNs;
            while (!(stopByte != nullptr && std::atomic_ref<std::uint8_t>(*stopByte).load() != 0) &&
                   steadyNowNs() < until)
                std::this_thread::yield();
            // The wait may have ended through a stop, and then the replay counts as stopped
            // although its send ran to the end.
            completed =
                !(stopByte != nullptr && std::atomic_ref<std::uint8_t>(*stopByte).load() != 0);
        }
        sendEnd = steadyNowNs();
        capture_.cancel = nullptr;
        const std::uint64_t units = capture_.steps - stepsBefore;
        c_.replayKicks += capture_.kickEntries.size();
        const bool stopAsked =
            stopByte != nullptr && std::atomic_ref<std::uint8_t>(*stopByte).load() != 0;
        if (completed) {
            c_.done += 1;
            c_.longestUnits = std::max(c_.longestUnits, units);
            if (hashed) {
                // The replay's count is checked against the collected entries as well as against
                // the live count, so a kick that was hashed but not stored also shows up as a
                // difference.
                if (cand.liveHash == replayHash_ && cand.liveCount == replayCount_ &&
                    replayCount_ == capture_.kickEntries.size()) {
                    // Differences are all counted, but only the first five are logged.
                    c_.kicksEqual += 1;
                } else if (++c_.kicksDiffer <= 5) {
                    log::print(log::blocks::figShadowErr,
                               "t=0 kick mismatch: replay %zu kicks, live %" PRIu64 "\n",
                               capture_.kickEntries.size(), cand.liveCount);
                }
            } else {
                c_.notSampled += 1;
            }
            // Comes after the comparison above because the control replays clear capture_. They
            // are kept out of null-sink mode, where the picture handed over below is built from
            // the kicks still in capture_.
            if (pair && !options_.nullSink)
                controlReplays(cand, *pair, stopByte);
            if (present_)
                figPresentHandOver(figHelperBuildInBetween(capture_, cand.displayedFrame));
        } else {
            if (present_)
                figPresentNoteReason(cand.displayedFrame, 'x');
            c_.stopped += 1;
            const std::uint64_t end = steadyNowNs();
            // A stop that was asked for takes precedence: if the drawn limit was reached in the
            // same replay, it is not counted as injected.
            if (stopAsked) {
                c_.stopAfterAsk += 1;
                c_.stopAfterAskSum += end - sendStart;
                c_.stopAfterAskMax = std::max(c_.stopAfterAskMax, end - sendStart);
            } else if (injected && capture_.steps >= capture_.stepLimit) {
                c_.stoppedInjected += 1;
            }
        }
        capture_.stepLimit = 0;
    }
    // Reached from all branches above: after a finished or stopped replay, a refused load and a
    // kick dump.
    restoreLive(live_, liveHash);
    replayCycles_ += qnvuVu1CycleTotal() - cycles0;
    const std::uint64_t t1 = steadyNowNs();
    if (sendStart != 0 && stopByte != nullptr &&
        std::atomic_ref<std::uint8_t>(*stopByte).load() != 0) {
        const std::uint64_t asked = worker_->stopAskTime();
        // Sorts the stop by when it was asked. With the send running from 100 to 200, a stop at 90
        // is phase 0, at 150 or 200 phase 1 and at 230 phase 2. The time kept is from the ask to
        // the end of the restore.
        const int phase = asked < sendStart ? 0 : asked <= sendEnd ? 1 : 2;
        c_.phaseCount[phase] += 1;
        c_.phaseMax[phase] = std::max(c_.phaseMax[phase], t1 > asked ? t1 - asked : 0);
    }
    c_.replayNs += t1 - t0;
    c_.replayMaxNs = std::max(c_.replayMaxNs, t1 - t0);
    lastReplaySide_.touched = ran;
    // sendStart is still 0 when no replay was started, after a refused load or a kick dump, and
    // then the whole time goes into preNs.
    if (sendStart != 0) {
        lastReplaySide_.preNs = sendStart - t0;
        lastReplaySide_.sendNs = sendEnd - sendStart;
        lastReplaySide_.exitNs = t1 - sendEnd;
    } else {
        lastReplaySide_.preNs = t1 - t0;
    }
    if (cand.recordOpen) {
        cand.record.replayEnd = t1;
        closeRecord(cand, kickDump    ? FigRecordStatus::kickDump
                          : !ran      ? FigRecordStatus::notReplayed
                          : completed ? FigRecordStatus::done
                                      : FigRecordStatus::stopped);
    }
    returnNs = t1;
    return ran && !completed;
}

// Returns the helper's pair for exactly this candidate, or null. For candidate 12, a pair numbered
// 11 keeps the wait going and counts as late once the window is over, while one numbered 13 is
// stale at once. A window of 0 allows a single look.
std::unique_ptr<FramePair> FigShadow::claim(const Candidate& cand, std::uint8_t* stopByte) {
    const std::uint64_t start = steadyNowNs();
    std::unique_ptr<FramePair> pair = helper_->takeResult();
    // The helper may still be pairing this candidate with the next send:
    // wait for it a little, never past a stop.
    while (claimWindowNs_ != 0 && (!pair || pair->number < cand.id) &&
           !(stopByte != nullptr && std::atomic_ref<std::uint8_t>(*stopByte).load() != 0) &&
           steadyNowNs() - start < claimWindowNs_) {
        std::this_thread::yield();
        if (std::unique_ptr<FramePair> newer = helper_->takeResult())
            pair = std::move(newer);
    }
    if (!pair || pair->number < cand.id) {
        c_.late += 1;
        return nullptr;
    }
    // The number alone is not enough: the pair must have been made from this very send buffer, and
    // its patched copy must exist and be a buffer of its own.
    if (pair->number > cand.id || pair->earlier.get() != cand.send.get() || !pair->patched ||
        pair->patched.get() == pair->earlier.get()) {
        c_.stale += 1;
        return nullptr;
    }
    c_.claimed += 1;
    const std::uint64_t now = steadyNowNs();
    // How long the result lay ready before it was claimed; the test keeps an unsigned subtraction
    // from wrapping.
    const std::uint64_t margin = now > pair->publishTime ? now - pair->publishTime : 0;
    c_.marginSum += margin;
    c_.marginMin = std::min(c_.marginMin, margin);
    return pair;
}

// Replays the pair's control copy and then its patched copy from the candidate's state, and
// compares packet counts and sizes with the t=0 replay. A stop, a refused load or an empty copy
// ends it early. It leaves the state as it is, since replay restores it afterwards.
void FigShadow::controlReplays(const Candidate& cand, const FramePair& pair,
                               std::uint8_t* stopByte) {
    auto sizes = [](const std::vector<KickEntry>& entries) {
        std::vector<std::uint32_t> out;
        out.reserve(entries.size());
        for (const KickEntry& e : entries)
            out.push_back(e.size);
        return out;
    };
    // Taken before the loop, as capture_ still holds the t=0 packets here and the first clear
    // throws them away.
    const std::vector<std::uint32_t> kicks = sizes(capture_.kickEntries);
    const std::vector<std::uint32_t> directs = sizes(capture_.directEntries);
    replayHashed_ = false;
    struct Step {
        const fighelper::Buffer& copy;
        std::uint64_t &count, &done, &stopped, &countDiffers, &sizeDiffers;
    };
    const Step steps[2] = {
        {pair.control, c_.control1, c_.control1Done, c_.control1Stopped, c_.countDiffers,
         c_.sizeDiffers},
        {pair.patched, c_.control05, c_.control05Done, c_.control05Stopped, c_.countDrift,
         c_.sizeDrift},
    };
    for (const Step& step : steps) {
        if (!step.copy || step.copy->empty() ||
            (stopByte != nullptr && std::atomic_ref<std::uint8_t>(*stopByte).load() != 0))
            return;
        const std::uint64_t t0 = steadyNowNs();
        step.count += 1;
        if (!capture_.loadState(cand.state)) {
            c_.loadsRefused += 1;
            shadowOff_ = true;
            return;
        }
        capture_.fbrst = cand.fbrst;
        capture_.cancel = stopByte;
        capture_.stepLimit = 0;
        capture_.clear();
        activeCapture = &capture_;
        const bool completed =
            capture_.replaySend(step.copy->data(), static_cast<std::uint32_t>(step.copy->size()));
        activeCapture = nullptr;
        capture_.cancel = nullptr;
        const std::uint64_t spent = steadyNowNs() - t0;
        c_.extraNs += spent;
        c_.extraMaxNs = std::max(c_.extraMaxNs, spent);
        if (!completed) {
            step.stopped += 1;
            return;
        }
        step.done += 1;
        const std::vector<std::uint32_t> k = sizes(capture_.kickEntries);
        const std::vector<std::uint32_t> d = sizes(capture_.directEntries);
        // Sizes are compared only when both counts agree, so one replay adds to one of the two
        // counters at most.
        if (k.size() != kicks.size() || d.size() != directs.size())
            step.countDiffers += 1;
        else if (k != kicks || d != directs)
            step.sizeDiffers += 1;
    }
}

// Replays four sends and appends the kicks of each: the candidate as sent, the helper's patched
// copy, a copy patched here with 0.0f, and the following send from its own saved state. Index 0 to
// 3 in the records follows that order. The caller has made sure that current_ is complete, and
// restores the live state afterwards.
void FigShadow::kickDumpReplays(const Candidate& cand, const FramePair& pair) {
    auto scanned = [](const fighelper::Buffer& send, const Vu1State& state) {
        FigureScan s = makeFigureScan(send->data(), send->size(), state.micro.data());
        for (FigurePart& p : s.parts)
            p.computeCentroid();
        return s;
    };
    const FigureScan earlier = scanned(cand.send, cand.state);
    const FigureScan later = scanned(current_.send, current_.state);
    MatchStats match;
    const std::vector<std::int32_t> pairs =
        matchFigureParts(later.parts, earlier.parts, 100.0f, 2.0f, match);
    // Patches a copy because cand.send is still needed unchanged as the first of the four.
    std::vector<std::uint8_t> patched = *cand.send;
    PatchStats stats;
    patchInBetweenSend(patched, earlier, later, pairs, 0.0f, stats);
    struct Step {
        const Candidate& from;
        const std::vector<std::uint8_t>& send;
    };
    const Step steps[4] = {
        {cand, *cand.send}, {cand, *pair.patched}, {cand, patched}, {current_, *current_.send}};
    auto put32 = [this](std::uint32_t v) { appendLe32(kickDump_, v); };
    replayHashed_ = false;
    for (std::uint32_t index = 0; index < 4; ++index) {
        const Step& step = steps[index];
        if (!capture_.loadState(step.from.state)) {
            c_.loadsRefused += 1;
            shadowOff_ = true;
            return;
        }
        capture_.fbrst = step.from.fbrst;
        // No stop byte is passed, so a stop asked for meanwhile does not cut these replays short.
        capture_.cancel = nullptr;
        capture_.stepLimit = 0;
        capture_.clear();
        activeCapture = &capture_;
        capture_.replaySend(step.send.data(), static_cast<std::uint32_t>(step.send.size()));
        activeCapture = nullptr;
        // Each record holds the tag, the candidate's id, the index, the kick count, the byte
        // total, every size and then the bytes. Two kicks of 32 and 48 bytes give count 2, total
        // 80, the sizes 32 and 48, and 80 bytes. The tag goes in without its closing zero.
        const std::uint8_t* magic = reinterpret_cast<const std::uint8_t*>("KDMP");
        kickDump_.insert(kickDump_.end(), magic, magic + 4);
        put32(static_cast<std::uint32_t>(cand.id));
        put32(index);
        put32(static_cast<std::uint32_t>(capture_.kickEntries.size()));
        std::uint32_t total = 0;
        for (const KickEntry& e : capture_.kickEntries)
            total += e.size;
        put32(total);
        for (const KickEntry& e : capture_.kickEntries)
            put32(e.size);
        for (const KickEntry& e : capture_.kickEntries)
            kickDump_.insert(kickDump_.end(), capture_.kickBytes.begin() + std::ptrdiff_t(e.offset),
                             capture_.kickBytes.begin() + std::ptrdiff_t(e.offset + e.size));
    }
    // Raised only after all four records are in; a refused load returns before this.
    c_.kickDumpFrames += 1;
}

// Writes everything gathered during the run in one go, replacing the file if it exists; without a
// path nothing is written.
void FigShadow::writeKickDump() const {
    if (options_.kickDump.empty())
        return;
    if (std::FILE* f = std::fopen(options_.kickDump.c_str(), "wb")) {
        std::fwrite(kickDump_.data(), 1, kickDump_.size(), f);
        std::fclose(f);
    }
}

// Empty without a helper. Scan times are averaged over jobs, but pair, patch and job-to-result
// times over published pairs, as not every job leads to one. The control and null-sink lines
// appear only in their own modes.
std::string FigShadow::helperReportLines() const {
    if (!helper_)
        return {};
    const FigHelperStats h = helper_->snapshotStats();
    const Counters& c = c_;
    auto ms = [](double total, std::uint64_t n) { return n == 0 ? 0.0 : total / double(n); };
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    s << log::blocks::figHelperErr.tag << "jobs " << h.jobs << ", displaced " << h.displaced
      << ", gaps " << h.gaps << ", pairs " << h.pairs << ", published " << h.published
      << ", dropped unclaimed " << h.droppedUnclaimed << ", cuts " << h.cuts << ", scan truncated "
      << h.scanTruncated << ", patch copy missed " << h.patchCopyMissed << "; claimed " << c.claimed
      << ", late " << c.late << ", stale " << c.stale << "; claimed margin ms mean "
      << (c.claimed == 0 ? 0.0 : double(c.marginSum) / double(c.claimed) / 1e6) << " min "
      << (c.claimed == 0 ? 0.0 : double(c.marginMin) / 1e6) << "; per pair ms (mean/max): scan "
      << ms(h.scanMsTotal, h.jobs) << '/' << h.scanMsMax << ", pair "
      << ms(h.pairMsTotal, h.published) << '/' << h.pairMsMax << ", patch "
      << ms(h.patchMsTotal, h.published) << '/' << h.patchMsMax << ", job-to-result "
      << ms(h.jobToResultMsTotal, h.published) << '/' << h.jobToResultMsMax << '\n';
    if (options_.helperReplay) {
        s << log::blocks::figHelperErr.tag << "CONTROL t=1 replays " << c.control1 << " (done "
          << c.control1Done << ", stopped " << c.control1Stopped << ", COUNT differs "
          << c.countDiffers << ", SIZE differs " << c.sizeDiffers << "); t=0.5 replays "
          << c.control05 << " (done " << c.control05Done << ", stopped " << c.control05Stopped
          << ", count drift " << c.countDrift << ", size drift " << c.sizeDrift
          << ", skipped: cut/no write " << c.skipped << "); extra replay ms total "
          << c.extraNs / 1000000 << ", max us " << us(c.extraMaxNs) << '\n';
    }
    if (options_.nullSink) {
        s << log::blocks::figHelperErr.tag << "NULL SINK patched replays " << c.patchedReplays
          << ", no blend " << c.noBlend << ", helper late/stale " << c.helperLateOrStale
          << ", kick-dump frames " << c.kickDumpFrames << '\n';
    }
    return s.str();
}

// Puts the worker's own counts, passed in as w, beside the counters kept here. Times are whole
// microseconds or milliseconds rounded down, and a mean over no samples prints as 0. The three
// phases are those that replay sorts stops into.
std::string FigShadow::reportLine(const Vu1Worker::Stats& w,
                                  std::uint64_t syncsDuringReplay) const {
    const Counters& c = c_;
    std::ostringstream s;
    s << log::blocks::figShadowErr.tag << "captured " << c.captured << " (refused: image "
      << c.refusedImage << ", path3 " << c.refusedPath3 << ", running " << c.refusedRunning
      << "); replays " << w.replays << " (worker " << c.entries << ", no candidate "
      << c.noCandidate << ", live running " << c.liveRunning << "), done " << c.done << ", stopped "
      << c.stopped << " (injected " << c.stoppedInjected << "); t=0 kicks equal " << c.kicksEqual
      << ", differ " << c.kicksDiffer << ", not sampled " << c.notSampled
      << " (delay: candidates published " << c.published << ", held multi-send " << c.heldMultiSend
      << ", gap " << c.gap << ", refused " << c.refusedPublish << ", lost " << c.lost
      << "); replay budget stops " << capture_.programsCut << "; state hash after restore equal "
      << c.hashEqual << ", differ " << c.hashDiffer << "; loads refused " << c.loadsRefused
      << "; not restored " << c.notRestored << "; JIT re-validations " << capture_.microReloads
      << "; replay ms total " << c.replayNs / 1000000 << ", max us " << us(c.replayMaxNs)
      << "; stops acknowledged " << w.stopsAcknowledged << ", stop latency max us "
      << us(w.loopLatencyMax) << ", mean us " << us(mean(w.loopLatencySum, w.stopsAcknowledged))
      << " (to the replay's return: mean us " << us(mean(w.replayLatencySum, w.stopsAcknowledged))
      << ", max us " << us(w.replayLatencyMax) << "), over 1 ms " << w.stopsOverOneMs
      << "; to the return by phase: before the send n " << c.phaseCount[0] << " max us "
      << us(c.phaseMax[0]) << ", in it n " << c.phaseCount[1] << " max us " << us(c.phaseMax[1])
      << ", after it n " << c.phaseCount[2] << " max us " << us(c.phaseMax[2]) << "; replay kicks "
      << c.replayKicks << ", injected stops drawn " << c.injectedDrawn
      << "; other-kind syncs returned during a replay " << syncsDuringReplay
      << "; split: stop seen after ask n " << c.stopAfterAsk << " mean us "
      << us(mean(c.stopAfterAskSum, c.stopAfterAsk)) << " max us " << us(c.stopAfterAskMax)
      << ", restore mean us " << us(mean(c.restoreSum, c.entries)) << " max us " << us(c.restoreMax)
      << ", hash mean us " << us(mean(c.hashSum, c.entries)) << " max us " << us(c.hashMax)
      << "; units run " << capture_.steps;
    if (shadowOff_)
        s << "; TURNED OFF during the run";
    return s.str();
}

} // namespace veskar2
