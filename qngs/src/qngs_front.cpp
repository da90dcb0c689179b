// The front's public operations and the GS thread's life.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "front_state.h"
#include "gif_dispatch.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/common/Threading.h"
#include "platform/log.h"
#include "qngs/front_parts.h"
#include "qngs/hash_cache_hook.h"

// The dispatch quietly skips what a state type lacks (the tests feed it small
// stand-ins); the real GS state must take every piece and every packet drop.
static_assert(requires(OrvexGs::GSState & s, const std::uint8_t* d, std::uint32_t n) {
    s.TransferPath1(d, n);
    s.TransferPath2(d, n);
    s.TransferPath3(d, n);
    s.paths[0].loopsLeft = 0;
});

namespace {

namespace log = veskar2::log;

// A piece of 65536 quadwords is 1 MiB of payload, the most that one transfer record carries.
constexpr std::uint32_t kPieceQuadwords = 65536;
// Sits above the low byte, which carries the path, so both share the record's first word: the
// final piece on path 3 goes out as 0x103.
constexpr std::uint32_t kLastPiece = 0x100;
// The stop record's first word for qngs_close_for_exit.
constexpr std::uint32_t kStopForExit = 1;

// Brings the outcome of opening from the GS thread back to qngs_open. The two plain fields are
// written before the release store to done and read after an acquire load of it; that order is
// what publishes them.
struct StartResult {
    std::atomic<std::uint32_t> done{0};
    bool ok = false;
    std::string error;
};

std::atomic<int> g_rendererForTest{0};
std::atomic<QngsGifObserver> g_gifObserver{nullptr};

// The GS core's levels: 1 failures, 2 warnings, 3 and above information; 0
// is taken as a failure too.
void logSink(int level, int, std::string_view text) {
    const int hostLevel = level <= 1 ? 0 : level == 2 ? 1 : 2;
    // A string_view need not end in a zero byte, while the callback and the %s below both need
    // one.
    const std::string line(text);
    if (QngsLogCallback callback = qngsFront().log.load(std::memory_order_acquire)) {
        callback(hostLevel, line.c_str());
    } else {
        log::print(log::blocks::err, "%s\n", line.c_str());
    }
}

// The observer gets the piece before the renderer does, and gets it even when no renderer exists.
void handleGif(const QngsCommand& command, const std::uint8_t* payload) {
    QngsFront& f = qngsFront();
    const int path = static_cast<int>(command.first & 0xFF);
    const bool last = (command.first & kLastPiece) != 0;
    if (QngsGifObserver observer = g_gifObserver.load(std::memory_order_acquire)) {
        observer(path, command.second, last, payload);
    }
    if (OrvexGs::g_gs_renderer != nullptr) {
        // The path is reset at the last piece at most, so a transfer that was split keeps its path
        // state from one piece to the next.
        qngsTransferToState<OrvexGs::GSState>(*OrvexGs::g_gs_renderer, path, payload,
                                              command.second, f.resetPathAtTransferEnd && last);
    }
}

void handleCommand(const QngsCommand& command, const std::uint8_t* payload) {
    switch (command.code) {
    case kQngsGifTransfer:
        handleGif(command, payload);
        break;
    case kQngsVsync:
        qngsHandleVsync(command.first, command.second, payload);
        break;
    case kQngsConfig: {
        // The payload is the address of the copy made by qngs_update_config, not the configuration
        // itself; memcpy reads the pointer without assuming anything about the payload's
        // alignment.
        QngsConfig* config = nullptr;
        std::memcpy(&config, payload, sizeof config);
        qngsApplyConfig(config);
        break;
    }
    case kQngsReadback: {
        QngsReadbackRequest* request = nullptr;
        std::memcpy(&request, payload, sizeof request);
        qngsServeReadback(*request);
        // The release store publishes the status, the result and the pixels to the waiter's
        // acquire load, so it has to come after the serving.
        request->done.store(1, std::memory_order_release);
        request->done.notify_all();
        break;
    }
    case kQngsStop:
        qngsFront().processEnds = command.first == kStopForExit;
        break;
    default:
        break;
    }
}

void finishStart(StartResult& result, bool ok) {
    result.ok = ok;
    result.done.store(1, std::memory_order_release);
    result.done.notify_all();
}

void gsThread(QngsConfig config, StartResult* result) {
    Threading::NameCallingThread("qngs GS thread");
    QngsFront& f = qngsFront();
    // The folders come first because the shader check below already asks for the resources folder.
    qngsSetupFolders(config);
    OrvexGs::GSConfigOptions options = qngsBuildGsOptions(config);
    qngsApplyRendererForTest(options);
    qngsStoreGsOptions(options);
    qngsTakeFrontSwitches(config);

    const std::string shader =
        (std::filesystem::path(qngsFolders().resources) / "shaders/vulkan/tfx.glsl").string();
    // With an error code a file system failure counts as a missing shader; an exception leaving
    // the thread function would end the process.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(shader, ec)) {
        result->error = "GS shaders not found (expected " + shader +
                        "). Call qngs_stage_resources() on the exe target or set "
                        "QngsConfig::resourcesDir.";
        finishStart(*result, false);
        return;
    }
    // Emptied here so that the text collected after a failed GSopen belongs to this attempt.
    qngsErrorsClear();
    const OrvexGs::PresentSyncMode vsync =
        options.vsyncEnable ? OrvexGs::PresentSyncMode::FIFO : OrvexGs::PresentSyncMode::Disabled;
    if (!OrvexGs::GSopen(options, options.renderer, &f.gsRegs, vsync, false)) {
        std::string collected = qngsErrorsText();
        result->error = collected.empty() ? std::string("GSopen failed") : std::move(collected);
        finishStart(*result, false);
        return;
    }
    qngsSmaaInstall();
    if (qngsFrameTimingOn() && OrvexGs::g_gs_device != nullptr) {
        OrvexGs::g_gs_device->EnablePassTiming(true);
    }
    OrvexGs::GSTextureCache::textureCacheHook = qngsTextureCacheHook;
    finishStart(*result, true);
    // The start result lives on the opener's stack: not touched from here on.
    f.ring->run(handleCommand);
    if (qngsFrameTimingOn()) {
        qngsReportLastPassTimes();
        qngsReportRingCounts();
    }
    // The process is ending, so the readback objects are not released one by one. If the core's
    // renderer or device remains set, a later qngs_open refuses to start.
    if (f.processEnds) {
        OrvexGs::GSCloseForProcessEnd();
        OrvexGs::GSTextureCache::textureCacheHook = nullptr;
        return;
    }
    // These textures and buffers belong to the device, so they go before GSclose takes the device
    // down.
    qngsReleaseScaledReadback();
    qngsReleasePictureQueue();
    OrvexGs::GSclose();
    OrvexGs::GSTextureCache::textureCacheHook = nullptr;
}

} // namespace

QngsFront& qngsFront() {
    static QngsFront front;
    return front;
}

QngsCall::QngsCall() {
    QngsFront& f = qngsFront();
    // Only a call that came before the close began can wait for the lock,
    // so a close is never held off by calls that keep coming.
    if (!f.open.load(std::memory_order_acquire) || f.closing.load(std::memory_order_acquire)) {
        return;
    }
    f.calls.lock_shared();
    // Asked again because a close may have begun or finished while this call waited for the lock;
    // without it the call could queue a record behind the stop record.
    if (!f.open.load(std::memory_order_acquire) || f.closing.load(std::memory_order_acquire)) {
        f.calls.unlock_shared();
        return;
    }
    m_inside = true;
}

QngsCall::~QngsCall() {
    if (m_inside) {
        qngsFront().calls.unlock_shared();
    }
}

void qngsApplyRendererForTest(OrvexGs::GSConfigOptions& options) {
    if (const int type = g_rendererForTest.load(); type != 0) {
        options.renderer = static_cast<OrvexGs::GSRendererType>(type);
    }
}

void qngsSetRendererTypeForTest(int gsRendererType) {
    g_rendererForTest.store(gsRendererType);
}

void qngsSetGifObserverForTest(QngsGifObserver observer) {
    g_gifObserver.store(observer, std::memory_order_release);
}

std::uint64_t qngsProducerHeldBackNanoseconds() {
    QngsFront& f = qngsFront();
    return f.ring != nullptr ? f.ring->takeHeldBackNanoseconds() : 0;
}

std::uint64_t qngsRingPublishedPositionForTest() {
    QngsFront& f = qngsFront();
    return f.ring != nullptr ? f.ring->publishedWritePosition() : 0;
}

void qngs_set_log_callback(QngsLogCallback callback) {
    qngsFront().log.store(callback, std::memory_order_release);
}

// Prepares the shared state, starts the GS thread and blocks until that thread reports through
// StartResult. On failure the thread is joined and the front stays closed, so the caller may try
// again.
bool qngs_open(void* window, const QngsConfig& config, const void* privRegs, std::string* error) {
    QngsFront& f = qngsFront();
    if (f.open.load(std::memory_order_acquire)) {
        if (error != nullptr) {
            *error = "qngs is already open";
        }
        return false;
    }
    if (privRegs == nullptr) {
        if (error != nullptr) {
            *error = "privRegs must point to a 0x2000-byte register block";
        }
        return false;
    }
    if (OrvexGs::g_gs_renderer != nullptr || OrvexGs::g_gs_device != nullptr) {
        if (error != nullptr) {
            *error = "the GS core is still open (closed for the process's end)";
        }
        return false;
    }
    logSetHostOutput(kLogLevelInfo, logSink);
    // The ring is made by the first open and outlives a close, so later opens find it here and
    // just reset it.
    if (f.ring == nullptr) {
        f.ring = new QngsCommandRing();
    }
    f.ring->reset();
    f.inFlight.store(0);
    f.callerRegs = static_cast<const std::uint8_t*>(privRegs);
    std::memcpy(&f.gsRegs, privRegs, sizeof f.gsRegs);
    qngsHostSetWindow(window);

    StartResult result;
    f.thread = std::thread(gsThread, config, &result);
    while (result.done.load(std::memory_order_acquire) == 0) {
        result.done.wait(0, std::memory_order_acquire);
    }
    if (result.ok) {
        // Cleared before open is set, so a call that sees the front open does not meet a closing
        // flag left from earlier.
        f.closing.store(false, std::memory_order_release);
        f.open.store(true, std::memory_order_release);
        return true;
    }
    // The thread has to be joined even though it failed: assigning a new std::thread over a
    // joinable one at the next open would terminate the process.
    f.thread.join();
    f.callerRegs = nullptr;
    if (error != nullptr) {
        *error = result.error;
    }
    return false;
}

namespace {

// Stops the GS thread through a stop record and waits for its end. Returns false when nothing is
// open or another thread is already closing.
bool closeFront(std::uint32_t how) {
    QngsFront& f = qngsFront();
    if (!f.open.load(std::memory_order_acquire)) {
        return false;
    }
    bool first = false;
    if (!f.closing.compare_exchange_strong(first, true, std::memory_order_acq_rel)) {
        return false; // another close is under way
    }
    {
        // The calls already inside finish first: the GS thread serves every
        // record they queued and makes room for a producer waiting on a full
        // ring. None can queue after the stop record.
        const std::lock_guard<std::shared_mutex> guard(f.calls);
        f.processEnds = false;
        f.ring->push(kQngsStop, how, 0, nullptr, 0);
        f.thread.join();
        qngsWritePresentLog();
        f.callerRegs = nullptr;
        // Cleared while the lock is still held, so a call waiting for the shared lock finds the
        // front closed and backs out.
        f.open.store(false, std::memory_order_release);
    }
    // Released after open has been cleared; the other way round, a call could see the front open
    // and not closing although its GS thread is gone.
    f.closing.store(false, std::memory_order_release);
    return true;
}

} // namespace

bool qngs_close() {
    return closeFront(0);
}

bool qngs_close_for_exit() {
    return closeFront(kStopForExit);
}

bool qngs_is_open() {
    return qngsFront().open.load(std::memory_order_acquire);
}

void qngs_gif_transfer(int path, const void* data, std::uint32_t quadwords) {
    QngsFront& f = qngsFront();
    if (data == nullptr || quadwords == 0) {
        return;
    }
    const QngsCall call;
    if (!call.inside()) {
        return;
    }
    // Paths outside 1 to 3 are moved to the nearest one: 0 becomes 1 and 7 becomes 3.
    const auto clamped = static_cast<std::uint32_t>(std::clamp(path, 1, 3));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // For example 150000 quadwords go out as pieces of 65536, 65536 and 18928, and the third alone
    // carries kLastPiece.
    while (quadwords != 0) {
        const std::uint32_t piece = std::min(quadwords, kPieceQuadwords);
        quadwords -= piece;
        f.ring->push(kQngsGifTransfer, clamped | (quadwords == 0 ? kLastPiece : 0u), piece, bytes,
                     piece * 16u);
        bytes += static_cast<std::size_t>(piece) * 16u;
    }
}

namespace {
// Kept per thread so that a vsync queued by another thread does not change the answer; a refused
// vsync leaves it as it was.
thread_local std::uint64_t t_lastVsyncNumber = 0;
} // namespace

std::uint64_t qngs_last_vsync_number() {
    return t_lastVsyncNumber;
}

std::int32_t qngs_vsyncs_in_flight() {
    return qngs_is_open() ? qngsFront().inFlight.load(std::memory_order_acquire) : 0;
}

// False means that the limit was reached and nothing was queued. A closed front answers true, also
// with nothing queued.
bool qngs_vsync(std::uint32_t field, bool registersWritten, bool wide) {
    QngsFront& f = qngsFront();
    const QngsCall call;
    if (!call.inside()) {
        return true;
    }
    // Counted in before the push, so that two callers cannot both pass the
    // limit.
    const std::int32_t limit = f.vsyncLimit.load(std::memory_order_relaxed);
    std::int32_t before = f.inFlight.load(std::memory_order_acquire);
    do {
        // The limit itself still passes: with a limit of 2, counts of 0, 1 and 2 are let in and 3
        // is refused. A failed exchange reloads the count, and the test runs again.
        if (before > limit) {
            return false;
        }
    } while (!f.inFlight.compare_exchange_weak(before, before + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    // A snapshot of the registers at this moment, packed as 240 + 4 + 4 + 8 = 256 bytes, so the
    // caller may go on writing its block once the call returns.
    alignas(16) std::uint8_t payload[256];
    std::memcpy(payload, f.callerRegs, 240);
    std::memcpy(payload + 240, f.callerRegs + 0x1000, 4);
    std::memcpy(payload + 244, f.callerRegs + 0x1010, 4);
    std::memcpy(payload + 248, f.callerRegs + 0x1080, 8);
    qngsNoteVsyncPush(before + 1);
    t_lastVsyncNumber = f.vsyncsQueued.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The second word holds two flags, registersWritten in bit 0 and wide in bit 1, so both
    // together give 3.
    f.ring->push(kQngsVsync, field & 1u, (registersWritten ? 1u : 0u) | (wide ? 2u : 0u), payload,
                 sizeof payload);
    return true;
}

void qngs_update_config(const QngsConfig& config) {
    QngsFront& f = qngsFront();
    const QngsCall call;
    if (!call.inside()) {
        return;
    }
    // The caller's object may be gone before the record is handled, so a heap copy travels by
    // address. After the push this side keeps no pointer to it.
    auto* copy = new QngsConfig(config);
    f.ring->push(kQngsConfig, 0, 0, &copy, sizeof copy);
}
