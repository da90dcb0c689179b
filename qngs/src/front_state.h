#pragma once

// The front's process-wide state, shared by its units.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "qngs/command_ring.h"
#include "qngs/qngs.h"

struct QngsReadbackRequest {
    std::atomic<std::int32_t> done{0};
    std::vector<std::uint8_t>* pixels = nullptr;
    int* width = nullptr;
    int* height = nullptr;
    std::int32_t snapshotWidth = 0;
    std::int32_t snapshotHeight = 0;
    std::int32_t scaledWidth = 0;
    std::int32_t scaledHeight = 0;
    bool result = false;
    std::int64_t requestTime = 0;
    std::int64_t pictureId = -1;
    std::int32_t status = 0;
    // A readback through the ring: the presented picture's serial to start
    // (the picture itself comes through the ring's mailbox).
    bool ring = false;
    std::uint64_t ringSerial = 0;
};

struct QngsFront {
    std::atomic<bool> open{false};
    std::thread thread;
    const std::uint8_t* callerRegs = nullptr;
    alignas(64) OrvexGs::GSPrivilegedRegs gsRegs{};
    QngsCommandRing* ring = nullptr;
    std::atomic<std::int32_t> inFlight{0};
    // Vsyncs queued since the process started; the GS thread's vsync number
    // counts the same records as it serves them.
    std::atomic<std::uint64_t> vsyncsQueued{0};
    std::atomic<std::int32_t> vsyncLimit{1};
    // Taken from the configuration by the GS thread.
    bool resetPathAtTransferEnd = true;
    bool sharpenOnReadback = false;
    // Set by the stop record of qngs_close_for_exit.
    bool processEnds = false;
    std::atomic<QngsLogCallback> log{nullptr};
    // Held shared by every call inside the front (QngsCall) and exclusively
    // by a close, which so waits for the calls inside; calls arriving after
    // a close began return as on a closed front without waiting for it.
    std::shared_mutex calls;
    std::atomic<bool> closing{false};
};

QngsFront& qngsFront();

// A public call's stay inside the open front: `inside` is false when the
// front is closed or closing, and the call must then return as on a closed
// front. While a call is inside, the GS thread runs and serves its records.
class QngsCall {
public:
    QngsCall();
    ~QngsCall();
    QngsCall(const QngsCall&) = delete;
    QngsCall& operator=(const QngsCall&) = delete;
    bool inside() const { return m_inside; }

private:
    bool m_inside = false;
};

// Steps of the GS thread shared between its units.
void qngsTakeFrontSwitches(const QngsConfig& config);
void qngsStoreGsOptions(const OrvexGs::GSConfigOptions& options);
void qngsApplyRendererForTest(OrvexGs::GSConfigOptions& options);
bool qngsSmaaAvailable();

// Vsync handling (command 2) and its statistics.
void qngsHandleVsync(std::uint32_t field, std::uint32_t flags, const std::uint8_t* payload);
void qngsNoteVsyncPush(std::int32_t inFlightAfter);
void qngsWritePresentLog();
// The GPU pass times of the vsyncs since the last five-second report.
void qngsReportLastPassTimes();

// Readback (command 9) and the picture queue.
void qngsServeReadback(QngsReadbackRequest& request);
void qngsCapturePicture(std::uint64_t vsyncNumber);
// After vsync `serial` (its number from 1) has presented: the window's ring
// copy of the picture, and the hand-over of the newest finished one.
void qngsOfferRingPicture(std::uint64_t serial);
// The window ring's counts of pictures started, handed over, given up for a
// newer one and refused with every slot busy, to standard error.
void qngsReportRingCounts();
void qngsReleasePictureQueue();
void qngsReleaseScaledReadback();
bool qngsPictureQueueOn();
bool qngsFrameTimingOn();
std::int64_t qngsSteadyNs();
