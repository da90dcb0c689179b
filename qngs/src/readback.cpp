// Reading finished pictures back for the program window: at their own size,
// scaled down, as a GS snapshot, or from the picture queue the GS thread
// fills at every vsync.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "front_state.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSRenderer.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "qngs/front_parts.h"
#include "qngs/readback_ring.h"

using OrvexGs::GSDevice;
using OrvexGs::GSDownloadTexture;
using OrvexGs::GSTexture;
using OrvexGs::GSVector4;
using OrvexGs::GSVector4i;

namespace {

namespace log = veskar2::log;

// The pictures the window shows are what the display circuits put out,
// which has no transparency: a pixel whose alpha is 0 still shows its
// colour. Read through the transparency filter, such a pixel was discarded
// and the reused target kept whatever an earlier picture left there.
constexpr OrvexGs::GSConvertConfig kCopyAll{0xF00}; // plain copy, all channels

// Configuration word: slots in bits 40..47, width 20..39, height 0..19.
std::atomic<std::uint64_t> g_queueWord{0};
// Raised by each qngs_set_picture_queue call, even one that repeats the same numbers, so setting
// the same queue again also makes the GS thread rebuild it empty.
std::atomic<std::uint32_t> g_queueGeneration{0};
std::atomic<std::uint64_t> g_captured{0};
// Counts requests that came too late for their picture, not pictures that were replaced in their
// slot.
std::atomic<std::uint64_t> g_overwritten{0};
// The id of the first picture captured since the queue was last built, or -1 while there is none.
std::atomic<std::int64_t> g_firstId{-1};
// One past the id of the newest captured picture. Rebuilding the queue does not set it back.
std::atomic<std::int64_t> g_nextId{0};
// The configuration generation the GS thread applied; -1 none yet.
std::atomic<std::int64_t> g_appliedGeneration{-1};

// The signed 64-bit store keeps -1 apart from all 32-bit generations, so appliedIs cannot match
// before the first configuration has been applied.
void setApplied(std::uint32_t generation) {
    g_appliedGeneration.store(generation, std::memory_order_release);
}
bool appliedIs(std::uint32_t generation) {
    return g_appliedGeneration.load(std::memory_order_acquire) ==
           static_cast<std::int64_t>(generation);
}

// A ring of render targets in which picture n lives in slot n % slots. A single download buffer
// serves the reads of all slots, and windowGeneration tells whether the objects' device still
// exists when they are released.
struct PictureQueue {
    std::vector<GSTexture*> slots;
    std::vector<std::uint64_t> ids; // id + 1; 0 empty
    GSDownloadTexture* download = nullptr;
    std::int32_t windowGeneration = 0;
    int width = 0;
    int height = 0;
};
PictureQueue g_queue; // GS thread only

// The target and buffer of the last scaled read, kept for the next one as long as the size and the
// window stay the same.
struct ScaledCache {
    GSTexture* target = nullptr;
    GSDownloadTexture* download = nullptr;
    std::int32_t windowGeneration = 0;
};
ScaledCache g_scaled; // GS thread only

// The window's readbacks: each slot a picture at the box's size and the
// host buffer its copy goes into.
class VkRingDevice final : public QngsReadbackRing::Device {
public:
    bool start(std::size_t slot, std::int32_t maxWidth, std::int32_t maxHeight) override;
    bool finished(std::size_t slot) override;
    bool read(std::size_t slot, std::vector<std::uint8_t>& pixels, int& width,
              int& height) override;
    // Gives up the objects of all slots; without a living device the pointers are just dropped.
    void release(bool deviceAlive);

    std::int32_t windowGeneration = 0;
    // The box of the window's last request, once a request has named one.
    bool boxNamed = false;
    std::int32_t boxWidth = 0;
    std::int32_t boxHeight = 0;
    // Whether finished() may submit a copy still in the buffer being
    // recorded; otherwise such a copy leaves with the next vsync's
    // submission and is not finished before.
    bool mayKeepWaiting = false;
    // Both times add up over several calls until the vsync side or a served request sets them back
    // to 0.
    std::int64_t startNs = 0;
    std::int64_t readNs = 0;

private:
    struct Slot {
        GSTexture* target = nullptr;
        GSDownloadTexture* download = nullptr;
        int width = 0;
        int height = 0;
        // The vsync number at which the copy was recorded; finished() compares it with the current
        // one.
        std::uint64_t startVsync = 0;
    };
    Slot m_slots[QngsReadbackRing::kSlots];
};
VkRingDevice g_ringDevice; // GS thread only
QngsReadbackRing g_ring;   // GS thread only

// The newest finished picture of the window's ring, which the GS thread
// puts here and the window's next call takes without a request.
struct RingMailbox {
    std::mutex lock;
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    // qngs_read_frame_ring sets this back to 0 when it takes the picture, so one picture is handed
    // out once.
    std::uint64_t serial = 0; // 0: none
    // The box the picture was made for. A caller that has changed its box since does not get the
    // old picture.
    std::int32_t boxWidth = 0;
    std::int32_t boxHeight = 0;
};
RingMailbox g_mailbox;
// GS thread only: the buffer the next picture is read into, and the serial
// of the newest picture put into the mailbox.
std::vector<std::uint8_t> g_ringTaken;
std::uint64_t g_ringPublished = 0;

// Forgets the ring's pictures, and with release its device objects (alive:
// the device they were made on is still there).
void forgetRingPictures(bool release, bool deviceAlive) {
    if (release) {
        g_ringDevice.release(deviceAlive);
    }
    g_ring.reset();
    // Back to 0 so that the next finished picture counts as new, whatever its serial is.
    g_ringPublished = 0;
    const std::lock_guard<std::mutex> guard(g_mailbox.lock);
    g_mailbox.serial = 0;
}

// The ring's objects belong to the device of the window they were made for.
void checkRingWindow() {
    const std::int32_t generation = qngsWindowGeneration();
    if (g_ringDevice.windowGeneration != generation) {
        // Another generation means that the old window's device is gone, so the objects are
        // forgotten and not deleted.
        forgetRingPictures(true, false);
        g_ringDevice.windowGeneration = generation;
    }
}

// The newest finished picture newer than the mailbox's last into the
// mailbox; with keepWaiting a copy the GPU has not been given yet stays in
// the buffer being recorded.
void publishRingPicture(bool keepWaiting) {
    g_ringDevice.mayKeepWaiting = keepWaiting;
    int w = 0;
    int h = 0;
    std::uint64_t serial = 0;
    const bool taken = g_ring.take(g_ringDevice, g_ringPublished, g_ringTaken, w, h, serial);
    // The permission holds for this one take and is withdrawn before the early return, so it
    // cannot leak into a later request.
    g_ringDevice.mayKeepWaiting = false;
    if (!taken) {
        return;
    }
    g_ringPublished = serial;
    const std::lock_guard<std::mutex> guard(g_mailbox.lock);
    // The swap keeps the time under the lock short and hands the mailbox's former buffer to the
    // next read. A picture the window has not fetched is replaced by the newer one.
    g_mailbox.pixels.swap(g_ringTaken);
    g_mailbox.width = w;
    g_mailbox.height = h;
    g_mailbox.serial = serial;
    g_mailbox.boxWidth = g_ringDevice.boxWidth;
    g_mailbox.boxHeight = g_ringDevice.boxHeight;
}

// Sums in nanoseconds since the last report; reportTiming turns them into averages and starts
// over.
struct FrameTiming {
    std::int64_t queueNs = 0;
    std::int64_t createNs = 0;
    std::int64_t gpuWaitNs = 0;
    std::int64_t copyNs = 0;
    std::int64_t reads = 0;
    // The window's ring at the vsyncs: the copies started and handed over.
    std::int64_t vsyncRingNs = 0;
    std::int64_t vsyncRings = 0;
    std::int64_t lastReport = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
FrameTiming g_timing;

std::uint32_t slotsOf(std::uint64_t word) {
    return static_cast<std::uint32_t>((word >> 40) & 0xFF);
}
// At least 1, so that even a word without a width gives a size a texture can have.
int widthOf(std::uint64_t word) {
    return std::max(static_cast<int>((word >> 20) & 0xFFFFF), 1);
}
int heightOf(std::uint64_t word) {
    return std::max(static_cast<int>(word & 0xFFFFF), 1);
}

bool sharpenApplies(GSDevice* device) {
    return qngsFront().sharpenOnReadback && device->Features().casSupported();
}

// Returns the texture that holds the sharpened picture, or the given one when sharpening is off or
// the device cannot do it. Callers must use the returned pointer, and they read or copy from it
// without deleting it.
GSTexture* sharpened(GSDevice* device, GSTexture* texture) {
    if (!sharpenApplies(device)) {
        return texture;
    }
    GSTexture* slot = texture;
    GSVector4i rect{0, 0, texture->GetWidth(), texture->GetHeight()};
    GSVector4 norm{0, 0, 1, 1};
    const GSVector4 dRect{0, 0, static_cast<float>(texture->GetWidth()),
                          static_cast<float>(texture->GetHeight())};
    device->ApplySharpening(&slot, rect, norm, dRect, true);
    return slot;
}

// Copies the whole texture through the download texture into pixels.
bool downloadInto(GSDownloadTexture* download, GSTexture* texture, std::vector<std::uint8_t>& out,
                  std::int64_t& gpuNs, std::int64_t& copyNs) {
    const int w = texture->GetWidth();
    const int h = texture->GetHeight();
    const GSVector4i whole{0, 0, w, h};
    const std::int64_t start = qngsSteadyNs();
    {
        // The scope ends the pass timer right after the copy is recorded, so the wait below is not
        // part of the timed pass.
        const OrvexGs::GSPassTimer timer(OrvexGs::g_gs_device, OrvexGs::GSTimedPass::ReadbackCopy);
        download->ReadFromTexture(whole, texture, whole, 0, true);
    }
    // The copy has to be complete before the buffer is mapped and read on the CPU.
    download->FinishCopy();
    if (!download->Map(whole)) {
        return false;
    }
    const std::int64_t mapped = qngsSteadyNs();
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4u;
    out.resize(rowBytes * static_cast<std::size_t>(h));
    const std::uint8_t* source = download->GetMapPointer();
    const std::size_t pitch = download->GetMapPitch();
    // The mapped rows may be padded. At a width of 300 a row has 1200 bytes; with a pitch of 1280
    // the last 80 bytes of each source row are skipped, while equal sizes allow one copy.
    if (pitch == rowBytes) {
        std::memcpy(out.data(), source, out.size());
    } else {
        for (int y = 0; y < h; ++y) {
            std::memcpy(out.data() + rowBytes * static_cast<std::size_t>(y),
                        source + pitch * static_cast<std::size_t>(y), rowBytes);
        }
    }
    download->Unmap();
    // Recording, waiting and mapping count as GPU time; the memory copy and the unmapping count as
    // copy time.
    gpuNs += mapped - start;
    copyNs += qngsSteadyNs() - mapped;
    return true;
}

// Objects of a device that has gone with its window are only forgotten.
void releaseTexture(GSTexture*& texture, bool deviceAlive) {
    if (deviceAlive) {
        delete texture;
    }
    // Cleared in both cases, so releasing the same pointer again does nothing.
    texture = nullptr;
}

void releaseDownload(GSDownloadTexture*& download, bool deviceAlive) {
    if (deviceAlive) {
        delete download;
    }
    download = nullptr;
}

// Records a copy of the current picture into the slot and returns without waiting; finished() and
// read() complete it later. Returns false when there is no current picture or an object cannot be
// made.
bool VkRingDevice::start(std::size_t index, std::int32_t maxWidth, std::int32_t maxHeight) {
    GSDevice* device = OrvexGs::g_gs_device;
    GSTexture* current = device != nullptr ? device->GetCurrent() : nullptr;
    if (current == nullptr) {
        return false;
    }
    const std::int64_t begin = qngsSteadyNs();
    // Each side is limited on its own, and a limit of 0 or less means none: a 1280x896 picture in
    // a 640x480 box becomes 640x480, while a 512x448 one keeps its size.
    const int width = maxWidth > 0 ? std::min(current->GetWidth(), static_cast<int>(maxWidth))
                                   : current->GetWidth();
    const int height = maxHeight > 0 ? std::min(current->GetHeight(), static_cast<int>(maxHeight))
                                     : current->GetHeight();
    Slot& slot = m_slots[index];
    // The slot's objects fit one size and are remade when it changes. A buffer that could not be
    // made stays null, so the next start tries again even at the same size.
    if (slot.download == nullptr || slot.width != width || slot.height != height) {
        // The device is known to be alive here, because both callers of the ring's offer run
        // checkRingWindow first and that drops the objects of an earlier window.
        releaseTexture(slot.target, true);
        releaseDownload(slot.download, true);
        slot.download = device->CreateDownloadTexture(static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height),
                                                      GSTexture::Format::Rgba8);
        slot.width = width;
        slot.height = height;
        if (slot.download == nullptr) {
            return false;
        }
    }
    // A picture at the box's size is read as it stands; a larger one is
    // scaled down into the slot's own target first, so that the sharpening
    // and the copy work on the window's pixels only.
    GSTexture* source = current;
    // The format counts as well as the size: the download buffer is Rgba8, so a picture in another
    // format is converted through the target even when it already fits the box.
    if (width != current->GetWidth() || height != current->GetHeight() ||
        current->GetFormat() != GSTexture::Format::Rgba8) {
        // Made when first needed, so a slot whose pictures fit as they are has no target. A change
        // of size has released the old one above, so an existing target has the right size.
        if (slot.target == nullptr) {
            slot.target =
                device->CreateRenderTarget(width, height, GSTexture::Format::Rgba8, false, true);
            if (slot.target == nullptr) {
                return false;
            }
        }
        const OrvexGs::GSPassTimer timer(device, OrvexGs::GSTimedPass::Downscale);
        device->StretchRect(current, GSVector4{0, 0, 1, 1}, slot.target,
                            GSVector4{0, 0, static_cast<float>(width), static_cast<float>(height)},
                            kCopyAll, true);
        source = slot.target;
    }
    source = sharpened(device, source);
    const GSVector4i whole{0, 0, width, height};
    // The copy leaves with the next vsync's submission, or with the next
    // request's look at its fence (when the game has stopped drawing): a
    // submission of its own at every vsync would take one of the device's
    // frame slots.
    slot.startVsync = qngsVsyncNumber();
    {
        const OrvexGs::GSPassTimer timer(device, OrvexGs::GSTimedPass::ReadbackCopy);
        slot.download->ReadFromTexture(whole, source, whole, 0, true);
    }
    startNs += qngsSteadyNs() - begin;
    return true;
}

bool VkRingDevice::finished(std::size_t index) {
    const Slot& slot = m_slots[index];
    // Answers before CopyFinished is asked, because that question could submit the copy still
    // being recorded.
    if (mayKeepWaiting && slot.startVsync == qngsVsyncNumber()) {
        return false;
    }
    return slot.download != nullptr && slot.download->CopyFinished();
}

// Maps the slot's buffer and packs its rows like downloadInto, but without waiting for the copy,
// so finished() has to have answered true for this slot. Width and height are set on success
// alone.
bool VkRingDevice::read(std::size_t index, std::vector<std::uint8_t>& pixels, int& width,
                        int& height) {
    Slot& slot = m_slots[index];
    const std::int64_t begin = qngsSteadyNs();
    const GSVector4i whole{0, 0, slot.width, slot.height};
    if (slot.download == nullptr || !slot.download->Map(whole)) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(slot.width) * 4u;
    pixels.resize(rowBytes * static_cast<std::size_t>(slot.height));
    const std::uint8_t* source = slot.download->GetMapPointer();
    const std::size_t pitch = slot.download->GetMapPitch();
    if (pitch == rowBytes) {
        std::memcpy(pixels.data(), source, pixels.size());
    } else {
        for (int y = 0; y < slot.height; ++y) {
            std::memcpy(pixels.data() + rowBytes * static_cast<std::size_t>(y),
                        source + pitch * static_cast<std::size_t>(y), rowBytes);
        }
    }
    slot.download->Unmap();
    width = slot.width;
    height = slot.height;
    readNs += qngsSteadyNs() - begin;
    return true;
}

void VkRingDevice::release(bool deviceAlive) {
    for (Slot& slot : m_slots) {
        releaseTexture(slot.target, deviceAlive);
        releaseDownload(slot.download, deviceAlive);
        // With the sizes at 0 and the buffer gone, the next start makes the slot's objects anew.
        slot.width = 0;
        slot.height = 0;
    }
}

// Reads the current picture unscaled through a download buffer made for this one read. Nothing
// converts the picture on this way, so a format other than Rgba8 is refused.
bool ownSizeRead(std::vector<std::uint8_t>& out, std::uint32_t& w, std::uint32_t& h,
                 std::int64_t& createNs, std::int64_t& gpuNs, std::int64_t& copyNs) {
    GSDevice* device = OrvexGs::g_gs_device;
    GSTexture* current = device != nullptr ? device->GetCurrent() : nullptr;
    if (current == nullptr || current->GetFormat() != GSTexture::Format::Rgba8) {
        return false;
    }
    const std::int64_t start = qngsSteadyNs();
    w = static_cast<std::uint32_t>(current->GetWidth());
    h = static_cast<std::uint32_t>(current->GetHeight());
    GSDownloadTexture* download = device->CreateDownloadTexture(w, h, GSTexture::Format::Rgba8);
    createNs += qngsSteadyNs() - start;
    if (download == nullptr) {
        return false;
    }
    const bool ok = downloadInto(download, sharpened(device, current), out, gpuNs, copyNs);
    delete download;
    return ok;
}

// Scales the current picture into the cached target and reads that. The caller passes limits of at
// least 1, and a picture smaller than the limits is not enlarged.
bool scaledRead(std::int32_t maxW, std::int32_t maxH, std::vector<std::uint8_t>& out,
                std::uint32_t& w, std::uint32_t& h, std::int64_t& createNs, std::int64_t& gpuNs,
                std::int64_t& copyNs) {
    GSDevice* device = OrvexGs::g_gs_device;
    GSTexture* current = device != nullptr ? device->GetCurrent() : nullptr;
    if (current == nullptr) {
        return false;
    }
    const int width = std::min(current->GetWidth(), static_cast<int>(maxW));
    const int height = std::min(current->GetHeight(), static_cast<int>(maxH));
    const std::int32_t generation = qngsWindowGeneration();
    if (g_scaled.target == nullptr || g_scaled.download == nullptr ||
        g_scaled.windowGeneration != generation || g_scaled.target->GetWidth() != width ||
        g_scaled.target->GetHeight() != height) {
        const std::int64_t start = qngsSteadyNs();
        // Has to run before windowGeneration is overwritten below, since the old value decides
        // whether the old objects are deleted or just forgotten.
        qngsReleaseScaledReadback();
        g_scaled.target =
            device->CreateRenderTarget(width, height, GSTexture::Format::Rgba8, false, true);
        g_scaled.download = g_scaled.target != nullptr
                                ? device->CreateDownloadTexture(static_cast<std::uint32_t>(width),
                                                                static_cast<std::uint32_t>(height),
                                                                GSTexture::Format::Rgba8)
                                : nullptr;
        // Set even when creation failed, so that the release below takes the device as alive and
        // deletes the one object that may have been made.
        g_scaled.windowGeneration = generation;
        createNs += qngsSteadyNs() - start;
        if (g_scaled.target == nullptr || g_scaled.download == nullptr) {
            qngsReleaseScaledReadback();
            return false;
        }
    }
    {
        const OrvexGs::GSPassTimer timer(device, OrvexGs::GSTimedPass::Downscale);
        device->StretchRect(current, GSVector4{0, 0, 1, 1}, g_scaled.target,
                            GSVector4{0, 0, static_cast<float>(width), static_cast<float>(height)},
                            kCopyAll, true);
    }
    if (!downloadInto(g_scaled.download, sharpened(device, g_scaled.target), out, gpuNs, copyNs)) {
        return false;
    }
    w = static_cast<std::uint32_t>(width);
    h = static_cast<std::uint32_t>(height);
    return true;
}

// True when the queue's objects exist, belong to the present window and were built for the latest
// configuration. Otherwise the slots may hold pictures of an older setting and must not be read.
bool queueObjectsCurrent() {
    return !g_queue.slots.empty() && g_queue.download != nullptr &&
           g_queue.windowGeneration == qngsWindowGeneration() &&
           appliedIs(g_queueGeneration.load(std::memory_order_acquire));
}

void reportTiming() {
    FrameTiming& t = g_timing;
    const std::int64_t now = qngsSteadyNs();
    // The first call starts the clock, so the first report covers a full interval as well.
    if (t.lastReport == 0) {
        t.lastReport = now;
    }
    // Prints at most once in about five seconds, and not at all while no read has succeeded.
    if (t.reads == 0 || now - t.lastReport <= 4'999'999'999) {
        return;
    }
    // Dividing by reads times 1e6 gives milliseconds per read: 30 reads with 60,000,000 ns in
    // total print as 2.00. The ring's time is divided by its own number of vsyncs.
    const double n = static_cast<double>(t.reads) * 1e6;
    log::print(log::blocks::timingGs,
               "readbacks=%lld size=%ux%u queue_ms=%.2f create_ms=%.2f "
               "gpu_wait_ms=%.2f copy_ms=%.2f vsync_ring_ms=%.2f/%lld\n",
               static_cast<long long>(t.reads), t.width, t.height,
               static_cast<double>(t.queueNs) / n, static_cast<double>(t.createNs) / n,
               static_cast<double>(t.gpuWaitNs) / n, static_cast<double>(t.copyNs) / n,
               t.vsyncRings != 0
                   ? static_cast<double>(t.vsyncRingNs) / static_cast<double>(t.vsyncRings) / 1e6
                   : 0.0,
               static_cast<long long>(t.vsyncRings));
    t = FrameTiming{};
    // Set again after the reset, because a 0 here would restart the clock at the next call.
    t.lastReport = now;
}

// Queues the request's address and blocks until the GS thread has served it, which lets the
// request live on the caller's stack. The caller must be inside a QngsCall, so that no stop record
// gets ahead of it, and must not be the GS thread, which would wait for itself.
std::int32_t waitFor(QngsReadbackRequest& request) {
    QngsFront& f = qngsFront();
    QngsReadbackRequest* address = &request;
    f.ring->push(kQngsReadback, 0, 0, &address, sizeof address);
    while (request.done.load(std::memory_order_acquire) == 0) {
        request.done.wait(0, std::memory_order_acquire);
    }
    return request.status;
}

void fillRequest(QngsReadbackRequest& r, std::vector<std::uint8_t>& pixels, int& width,
                 int& height) {
    r.pixels = &pixels;
    r.width = &width;
    r.height = &height;
    // Without timing no request time is noted, and qngsServeReadback then leaves the queue time
    // alone.
    if (qngsFrameTimingOn()) {
        r.requestTime = qngsSteadyNs();
    }
}

void clearOut(std::vector<std::uint8_t>& pixels, int& width, int& height) {
    pixels.clear();
    width = 0;
    height = 0;
}

} // namespace

bool qngsFrameTimingOn() {
    // The switch is read from the environment at the first call and kept, so a later change has no
    // effect.
    static const bool on = veskar2::env::on("VX_FRAME_TIMING");
    return on;
}

// Runs on the GS thread. A ring request feeds the mailbox, a negative picture id reads the current
// frame, and any other id reads the picture queue. For the queue the status is 1 for a picture, 0
// for one that is not there, -1 for one already overwritten and -2 for no queue.
void qngsServeReadback(QngsReadbackRequest& request) {
    const bool timing = qngsFrameTimingOn();
    FrameTiming& t = g_timing;
    if (timing && request.requestTime != 0) {
        t.queueNs += qngsSteadyNs() - request.requestTime;
    }
    std::vector<std::uint8_t> local;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool ok = false;
    std::int64_t createNs = 0;
    std::int64_t gpuNs = 0;
    std::int64_t copyNs = 0;
    if (request.ring) {
        checkRingWindow();
        // Pictures of another box are not what the window asks for now.
        if (!g_ringDevice.boxNamed || request.scaledWidth != g_ringDevice.boxWidth ||
            request.scaledHeight != g_ringDevice.boxHeight) {
            // The device objects are kept, since start() remakes a slot when its size no longer
            // fits.
            forgetRingPictures(false, true);
            g_ringDevice.boxNamed = true;
            g_ringDevice.boxWidth = request.scaledWidth;
            g_ringDevice.boxHeight = request.scaledHeight;
        }
        // The merge of the next pictures needs no more pixels than the box.
        if (OrvexGs::g_gs_renderer != nullptr) {
            OrvexGs::g_gs_renderer->SetOutputLimit(request.scaledWidth, request.scaledHeight);
        }
        // The vsyncs start the copies of their pictures; this one covers a
        // picture no vsync started (a full ring, a picture shown without a
        // vsync), and it hands over a copy the game's end left unsubmitted.
        g_ring.offer(g_ringDevice, request.ringSerial, request.scaledWidth, request.scaledHeight);
        // Noted after forgetRingPictures may have set it to 0. A picture was published exactly
        // when the value differs afterwards, because publishRingPicture leaves it alone otherwise.
        const std::uint64_t before = g_ringPublished;
        publishRingPicture(false);
        ok = g_ringPublished != before;
        request.status = ok ? 1 : 0;
        if (ok) {
            // The window's thread may take the picture at the same moment, so even the size is
            // read under the lock. For a ring request it goes into the timing report alone.
            const std::lock_guard<std::mutex> guard(g_mailbox.lock);
            w = static_cast<std::uint32_t>(g_mailbox.width);
            h = static_cast<std::uint32_t>(g_mailbox.height);
        }
        createNs += g_ringDevice.startNs;
        copyNs += g_ringDevice.readNs;
        g_ringDevice.startNs = 0;
        g_ringDevice.readNs = 0;
        ok = ok && w != 0 && h != 0;
    } else if (request.pictureId < 0) {
        // A snapshot size wins over a scaled size, and with neither given the picture is read at
        // its own size.
        if (request.snapshotWidth > 0 && request.snapshotHeight > 0) {
            std::vector<std::uint32_t> words;
            ok = OrvexGs::GSSnapshotToMemory(static_cast<std::uint32_t>(request.snapshotWidth),
                                             static_cast<std::uint32_t>(request.snapshotHeight),
                                             true, false, &w, &h, &words);
            if (ok) {
                // The snapshot comes as 32-bit words and the caller gets bytes, hence the factor
                // of 4.
                local.resize(words.size() * 4u);
                std::memcpy(local.data(), words.data(), local.size());
            }
        } else if (request.scaledWidth > 0 && request.scaledHeight > 0) {
            ok = scaledRead(request.scaledWidth, request.scaledHeight, local, w, h, createNs, gpuNs,
                            copyNs);
        } else {
            ok = ownSizeRead(local, w, h, createNs, gpuNs, copyNs);
        }
        ok = ok && w != 0 && h != 0;
    } else if (g_queueWord.load(std::memory_order_acquire) == 0) {
        request.status = -2;
    } else {
        // Stays 0 when the picture has not been captured yet, when the queue is waiting to be
        // rebuilt or when the download fails.
        request.status = 0;
        if (queueObjectsCurrent()) {
            const auto id = static_cast<std::uint64_t>(request.pictureId);
            // With 4 slots, id 9 belongs in slot 1 and is there if ids[1] is 10. A 14 means that
            // picture 13 has replaced it, which gives -1; a 6 means that picture 5 is still there,
            // and the status stays 0.
            const std::size_t slot = id % g_queue.slots.size();
            if (g_queue.ids[slot] == id + 1) {
                ok = downloadInto(g_queue.download, g_queue.slots[slot], local, gpuNs, copyNs);
                if (ok) {
                    w = static_cast<std::uint32_t>(g_queue.width);
                    h = static_cast<std::uint32_t>(g_queue.height);
                    request.status = 1;
                }
            } else if (g_queue.ids[slot] > id + 1) {
                request.status = -1;
                g_overwritten.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (request.ring) {
        // The picture waits in the mailbox.
    } else if (ok) {
        const std::int64_t start = qngsSteadyNs();
        request.pixels->assign(local.begin(), local.end());
        *request.width = static_cast<int>(w);
        *request.height = static_cast<int>(h);
        copyNs += qngsSteadyNs() - start;
    } else {
        // A failed read leaves an empty picture of size 0, not what the caller's buffer held
        // before.
        clearOut(*request.pixels, *request.width, *request.height);
    }
    request.result = ok;
    if (timing) {
        t.createNs += createNs;
        t.gpuWaitNs += gpuNs;
        t.copyNs += copyNs;
        if (ok) {
            ++t.reads;
            t.width = w;
            t.height = h;
        }
        reportTiming();
    }
}

// Puts the picture shown at this vsync into the queue under the number n. A changed configuration,
// size or window rebuilds the queue first, which loses the pictures captured so far.
void qngsCapturePicture(std::uint64_t n) {
    // Read before the word, while qngs_set_picture_queue writes the word first and raises the
    // generation after it. If a change falls between the two loads, the old generation is recorded
    // as applied and the next capture rebuilds the queue.
    const std::uint32_t generation = g_queueGeneration.load(std::memory_order_acquire);
    const std::uint64_t word = g_queueWord.load(std::memory_order_acquire);
    GSDevice* device = OrvexGs::g_gs_device;
    if (slotsOf(word) == 0) {
        if (!g_queue.slots.empty()) {
            qngsReleasePictureQueue();
        }
        // Stored before the generation is marked as applied, so whoever sees the queue as applied
        // does not get the first id of the queue that was turned off.
        g_firstId.store(-1, std::memory_order_release);
        setApplied(generation);
        return;
    }
    if (device == nullptr) {
        return;
    }
    const std::uint32_t slots = slotsOf(word);
    const int width = widthOf(word);
    const int height = heightOf(word);
    const std::int32_t window = qngsWindowGeneration();
    if (g_queue.slots.size() != slots || g_queue.width != width || g_queue.height != height ||
        g_queue.windowGeneration != window || !appliedIs(generation)) {
        qngsReleasePictureQueue();
        // No first picture is announced while the queue is rebuilt; a reader that sees the new
        // generation applied finds either -1 or n.
        g_firstId.store(-1, std::memory_order_release);
        bool made = true;
        for (std::uint32_t i = 0; i < slots && made; ++i) {
            GSTexture* t =
                device->CreateRenderTarget(width, height, GSTexture::Format::Rgba8, false, true);
            made = t != nullptr;
            if (made) {
                // Stored one at a time, so that a failure halfway leaves the finished targets
                // where qngsReleasePictureQueue finds them.
                g_queue.slots.push_back(t);
            }
        }
        if (made) {
            g_queue.download = device->CreateDownloadTexture(static_cast<std::uint32_t>(width),
                                                             static_cast<std::uint32_t>(height),
                                                             GSTexture::Format::Rgba8);
            made = g_queue.download != nullptr;
        }
        // Set before the failure branch, because the release there compares it with the present
        // window to decide whether the new objects are deleted.
        g_queue.windowGeneration = window;
        if (!made) {
            qngsReleasePictureQueue();
            std::uint64_t expected = word;
            // A queue that cannot be made is turned off, so it is not tried again at every vsync.
            // The check of the generation and the exchange on the word keep a different
            // configuration set in the meantime from being wiped.
            if (g_queueGeneration.load(std::memory_order_acquire) == generation) {
                g_queueWord.compare_exchange_strong(expected, 0);
            }
            return;
        }
        g_queue.ids.assign(slots, 0);
        setApplied(generation);
        g_queue.width = width;
        g_queue.height = height;
        g_firstId.store(static_cast<std::int64_t>(n), std::memory_order_release);
    }
    const std::size_t slot = n % slots;
    GSTexture* target = g_queue.slots[slot];
    if (GSTexture* current = device->GetCurrent()) {
        device->StretchRect(current, GSVector4{0, 0, 1, 1}, target,
                            GSVector4{0, 0, static_cast<float>(width), static_cast<float>(height)},
                            kCopyAll, true);
        GSTexture* sharp = sharpened(device, target);
        // The sharpened picture lies in another texture, so it is copied back; the slot has to
        // hold the final picture for a later read.
        if (sharp != target) {
            device->CopyRectangle(sharp, target, GSVector4i{0, 0, width, height}, 0, 0);
        }
    } else {
        // Without a current picture the slot is filled with one colour and still gets its id, so
        // the numbers stay without gaps and no older picture shows up under this one.
        device->ClearRenderTarget(target, 0xFF000000u);
    }
    // Stored as n + 1 so that picture 0 can be told from an empty slot.
    g_queue.ids[slot] = n + 1;
    g_nextId.store(static_cast<std::int64_t>(n + 1), std::memory_order_release);
    g_captured.fetch_add(1, std::memory_order_relaxed);
}

void qngsReleasePictureQueue() {
    // Decided once for the whole queue, as its targets and its buffer were all made for the same
    // window.
    const bool alive = g_queue.windowGeneration == qngsWindowGeneration();
    for (GSTexture*& t : g_queue.slots) {
        releaseTexture(t, alive);
    }
    releaseDownload(g_queue.download, alive);
    g_queue.slots.clear();
    g_queue.ids.clear();
    g_queue.width = 0;
    g_queue.height = 0;
}

// The vsync side of the window's ring: starts a copy of this picture and hands over the newest one
// that is finished. It does nothing until a request has named a box.
void qngsOfferRingPicture(std::uint64_t serial) {
    if (!g_ringDevice.boxNamed || OrvexGs::g_gs_device == nullptr) {
        return;
    }
    // Comes before the offer, which could otherwise reuse slot objects of a device that is gone.
    checkRingWindow();
    const std::int64_t begin = qngsSteadyNs();
    g_ring.offer(g_ringDevice, serial, g_ringDevice.boxWidth, g_ringDevice.boxHeight);
    publishRingPicture(true);
    if (qngsFrameTimingOn()) {
        g_timing.vsyncRingNs += qngsSteadyNs() - begin;
        ++g_timing.vsyncRings;
    }
    // Cleared here because this work is already counted in the vsync's own time and must not be
    // added to the next request's.
    g_ringDevice.startNs = 0;
    g_ringDevice.readNs = 0;
}

void qngsReportRingCounts() {
    log::print(log::blocks::timingGs,
               "ring started=%llu delivered=%llu dropped=%llu refused_full=%llu\n",
               static_cast<unsigned long long>(g_ring.started()),
               static_cast<unsigned long long>(g_ring.delivered()),
               static_cast<unsigned long long>(g_ring.dropped()),
               static_cast<unsigned long long>(g_ring.refusedFull()));
}

// Also drops the window ring's objects, pictures and named box, so qngsOfferRingPicture stays idle
// until the next ring request. scaledRead comes through here whenever its size or window changes.
void qngsReleaseScaledReadback() {
    forgetRingPictures(true, g_ringDevice.windowGeneration == qngsWindowGeneration());
    g_ringDevice.boxNamed = false;
    const bool alive = g_scaled.windowGeneration == qngsWindowGeneration();
    releaseTexture(g_scaled.target, alive);
    releaseDownload(g_scaled.download, alive);
}

namespace {

// The common way of both blocking reads. A pair of sizes left at 0 is passed over when the GS
// thread chooses how to read.
bool readCurrentFrame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                      std::int32_t snapshotWidth, std::int32_t snapshotHeight,
                      std::int32_t scaledWidth, std::int32_t scaledHeight) {
    QngsReadbackRequest request;
    fillRequest(request, pixels, width, height);
    request.snapshotWidth = snapshotWidth;
    request.snapshotHeight = snapshotHeight;
    request.scaledWidth = scaledWidth;
    request.scaledHeight = scaledHeight;
    waitFor(request);
    return request.result;
}

} // namespace

// Blocks until the GS thread has read the current picture. With both snapshot sizes above 0 it is
// a GS snapshot, otherwise the picture at its own size.
bool qngs_read_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                     std::int32_t snapshotWidth, std::int32_t snapshotHeight) {
    const QngsCall call;
    if (!call.inside()) {
        clearOut(pixels, width, height);
        return false;
    }
    return readCurrentFrame(pixels, width, height, snapshotWidth, snapshotHeight, 0, 0);
}

bool qngs_read_frame_scaled(std::vector<std::uint8_t>& pixels, int& width, int& height,
                            std::int32_t maxWidth, std::int32_t maxHeight) {
    const QngsCall call;
    // Limits below 1 are refused here, because the serving side would take them as a request for
    // the picture's own size.
    if (!call.inside() || maxWidth < 1 || maxHeight < 1) {
        clearOut(pixels, width, height);
        return false;
    }
    return readCurrentFrame(pixels, width, height, 0, 0, maxWidth, maxHeight);
}

namespace {

// The window's one readback on its way through the command ring: the
// caller never waits for the GS thread, it finds the answer at a later call.
struct RingHandOver {
    std::mutex lock;
    // Lives here and not on a stack, because its address is in the command ring after the call has
    // returned. It must not be touched while inFlight is set and done is still 0.
    QngsReadbackRequest request;
    bool inFlight = false;
    // These three just give the request valid targets; a ring request's picture goes through the
    // mailbox and leaves them alone.
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};
RingHandOver g_handOver;

} // namespace

// Takes a waiting picture from the mailbox and, if needed, queues a request for a later call to
// profit from. Returns 1 when a picture was delivered, 0 when none was and -2 when the front is
// closed.
std::int32_t qngs_read_frame_ring(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                  std::int32_t maxWidth, std::int32_t maxHeight,
                                  std::uint64_t serial, std::uint64_t shown,
                                  std::uint64_t& delivered) {
    RingHandOver& h = g_handOver;
    std::lock_guard<std::mutex> guard(h.lock);
    if (!qngs_is_open()) {
        // The GS thread has served every request before it stopped.
        h.inFlight = false;
        return -2;
    }
    const std::int32_t boxWidth = std::max(maxWidth, 0);
    const std::int32_t boxHeight = std::max(maxHeight, 0);
    std::int32_t result = 0;
    {
        RingMailbox& m = g_mailbox;
        const std::lock_guard<std::mutex> mailbox(m.lock);
        // A picture the caller has already shown, or one made for another box, stays in the
        // mailbox.
        if (m.serial > shown && m.boxWidth == boxWidth && m.boxHeight == boxHeight) {
            // The caller's old buffer goes back for a later picture, its
            // pages kept.
            pixels.swap(m.pixels);
            width = m.width;
            height = m.height;
            delivered = m.serial;
            // Counts as shown from here on, so that the test further down compares serial with the
            // picture just delivered.
            shown = delivered;
            m.serial = 0;
            result = 1;
        }
    }
    if (h.inFlight) {
        // One request at a time: while the GS thread still has the last one, the call ends here
        // with whatever the mailbox gave.
        if (h.request.done.load(std::memory_order_acquire) == 0) {
            return result;
        }
        h.inFlight = false;
    }
    // With serial 50, a delivered picture 49 still leads to a request, while a delivered 50 does
    // not. When nothing was delivered, a request goes out in any case.
    if (result == 0 || shown < serial) {
        QngsReadbackRequest& r = h.request;
        // Has to be back at 0 before the address is queued, or the next call would take the
        // previous answer for this one.
        r.done.store(0, std::memory_order_relaxed);
        fillRequest(r, h.pixels, h.width, h.height);
        r.result = false;
        r.status = 0;
        r.pictureId = -1;
        r.snapshotWidth = 0;
        r.snapshotHeight = 0;
        r.ring = true;
        r.scaledWidth = boxWidth;
        r.scaledHeight = boxHeight;
        r.ringSerial = serial;
        QngsReadbackRequest* address = &r;
        h.inFlight = true;
        qngsFront().ring->push(kQngsReadback, 0, 0, &address, sizeof address);
    }
    return result;
}

// Records the wish for a queue; the GS thread builds it at its next capture. A slot count of 0 or
// less turns the queue off.
void qngs_set_picture_queue(std::int32_t slots, std::int32_t width, std::int32_t height) {
    const auto s = static_cast<std::uint64_t>(std::clamp(slots, 0, 255));
    std::uint64_t word = 0;
    if (s != 0) {
        const auto w = static_cast<std::uint64_t>(std::clamp(width, 1, 0xFFFFF));
        const auto h = static_cast<std::uint64_t>(std::clamp(height, 1, 0xFFFFF));
        // The clamps keep each number inside its bits. 4 slots of 640x448 give 0x400280001C0, and
        // one atomic word means that a reader cannot pair the slots of one call with the size of
        // another.
        word = (s << 40) | (w << 20) | h;
    }
    g_queueWord.store(word, std::memory_order_release);
    g_queueGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool qngsPictureQueueOn() {
    return g_queueWord.load(std::memory_order_acquire) != 0;
}

// Gives the numbers as configured, whether or not the GS thread has built the queue. With the
// queue off all three are 0, since the minimum of 1 in widthOf and heightOf is not applied.
void qngsPictureQueueConfiguration(std::uint32_t& slots, std::uint32_t& width,
                                   std::uint32_t& height) {
    const std::uint64_t word = g_queueWord.load(std::memory_order_acquire);
    slots = slotsOf(word);
    width = static_cast<std::uint32_t>((word >> 20) & 0xFFFFF);
    height = static_cast<std::uint32_t>(word & 0xFFFFF);
}

void qngs_picture_queue_state(std::int64_t& first, std::int64_t& next) {
    // A change the GS thread has not applied yet shows as no first picture.
    first = appliedIs(g_queueGeneration.load(std::memory_order_acquire))
                ? g_firstId.load(std::memory_order_acquire)
                : -1;
    next = g_nextId.load(std::memory_order_acquire);
}

// Blocks until the GS thread has looked for the picture. Returns 1 with the picture, 0 when it is
// not there, -1 when a later one has replaced it and -2 when there is no queue or the front is
// closed; the outputs are empty unless it returns 1.
std::int32_t qngs_read_picture(std::int64_t id, std::vector<std::uint8_t>& pixels, int& width,
                               int& height) {
    const QngsCall call;
    if (!call.inside()) {
        clearOut(pixels, width, height);
        return -2;
    }
    // A negative id would ask for the current frame; no picture has one.
    if (id < 0) {
        clearOut(pixels, width, height);
        return qngsPictureQueueOn() ? 0 : -2;
    }
    QngsReadbackRequest request;
    fillRequest(request, pixels, width, height);
    request.pictureId = id;
    waitFor(request);
    return request.result ? 1 : request.status;
}

void qngs_picture_queue_counts(std::uint64_t& captured, std::uint64_t& overwritten) {
    // The two counters are loaded one after the other, so they need not belong to the same moment.
    captured = g_captured.load(std::memory_order_relaxed);
    overwritten = g_overwritten.load(std::memory_order_relaxed);
}
