#pragma once

// The qnvu services the VU engines share: the register blocks, the VU
// memories, the per-thread control words, the VIF register images, the
// engine configuration and the XGKICK packet stream.

#include "qnvu/BaseVUmicroCPU.h"
#include "qnvu/VuRegisterBlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Receives one complete GIF packet: context, bytes, size in bytes and the
// packet's position in VU1 data memory in quadwords (0-1023).
using XgkickSink = void (*)(void* context, const std::uint8_t* packet, std::uint32_t size,
                            std::uint32_t position);

struct QnvuConfig {
    std::uint8_t vu1Recompiler = 0;
    std::int32_t vu1ClampMode = 1;
    std::uint8_t iBitHack = 0;
    std::uint8_t statusFlagHack = 1;
    std::uint8_t xgkickSync = 0;
    XgkickSink sink = nullptr;
    void* sinkContext = nullptr;
    std::uint8_t vu0Recompiler = 0;
    std::int32_t vu0ClampMode = -1;
    std::int32_t vu1CacheMiB = 0;
};

namespace qnvu {

// The four memories, one after the other.
struct alignas(16) VuMemories {
    std::uint8_t vu0Micro[0x1000];
    std::uint8_t vu0Data[0x1000];
    std::uint8_t vu1Micro[0x4000];
    std::uint8_t vu1Data[0x4000];
};
extern VuMemories memories;

// The shared VU0 block, the VU1 block and the VU1 worker thread's VU0 block.
extern VuRegisterBlock vu0Block;
extern VuRegisterBlock vu1Block;
extern VuRegisterBlock workerVu0Block;

// Per-thread control state: the VU0 block this thread works on (FBRST and
// VPU_STAT of both VUs live in it), the FBRST value runs copy in, the
// pending interrupts and the MXCSR the thread had outside VU runs (the
// front door stores it at every start; until then the processor's default).
// All are constant-initialised, so reaching them needs no per-thread set-up.
extern thread_local constinit VuRegisterBlock* threadVu0Block;
extern thread_local constinit std::uint32_t threadFbrst;
extern thread_local constinit std::uint32_t threadPendingInterrupts;
extern thread_local constinit std::uint32_t threadHostMxcsr;

// Registers of a VIF register image, one 16-byte slot each.
enum VifRegister : unsigned {
    vifStat = 0,
    vifFbrst = 1,
    vifErr = 2,
    vifMark = 3,
    vifCycle = 4,
    vifMode = 5,
    vifNum = 6,
    vifMask = 7,
    vifCode = 8,
    vifItops = 9,
    vifBase = 10,
    vifOfst = 11,
    vifTops = 12,
    vifItop = 13,
    vifTop = 14,
};
struct VifRegisterImage {
    VuSlot reg[16];
};
extern VifRegisterImage vif0Regs;
extern VifRegisterImage vif1Regs;

// The EE cycle word of the EE-register mirror. VU0 calls and VU1 runs may
// come from different threads, so it is read and written as a relaxed atomic.
extern std::atomic<std::uint64_t> eeCycleCounter;

// The host control words the VU0 and VU1 runs load.
extern std::uint32_t vu0Mxcsr;
extern std::uint32_t vu1Mxcsr;
// VU1 runs on an interpreter (the tag walk then reports tag by tag).
extern bool vu1Interpreted;
// XGKICK transfers run in step with VU1's cycles (the configuration's
// xgkickSync); the tag walk then reports tag by tag too.
extern bool xgkickTimed;

// The packet sink and its context, installed by every option apply.
extern XgkickSink sink;
extern void* sinkContext;

// The engines the front door drives; null before qnvuInit.
extern BaseVUmicroCPU* currentVu0;
extern BaseVUmicroCPU* currentVu1;

// The microVU code cache: one read-execute region near this image (rel32
// calls and RIP-relative operands of generated code reach every function
// and variable of this copy of qnvu), written through its read-write view
// (the emitter finds it), allocated once and never freed. Later calls return true at once whatever
// size they ask for. On failure the error text (when given) is "mmap of the microVU code cache
// failed (error N)" with the system's error number.
bool allocateCodeCache(std::size_t size, std::string* error);
// Null before the allocation.
std::uint8_t* codeCacheBase();
std::size_t codeCacheSize();

// Zeroes the blocks, sets VF0.w = 1.0, the VU1 index and the memory
// pointers; zeroes the EE mirror, TOP, ITOP and VIF1's status; empties the
// XGKICK copy buffer.
void resetRegisterBlocks();

// Empties the XGKICK copy buffer.
void clearCopyBuffer();
// The XGKICK copy buffer's bytes not yet delivered, with their count and the
// data-memory position of the first one in quadwords.
const std::uint8_t* copyBufferBytes(std::size_t* size, std::uint32_t* start);
// Replaces the copy buffer (a size of 0 empties it) and its start offset.
void replaceCopyBuffer(const std::uint8_t* bytes, std::size_t size, std::uint32_t start);
void setXgkickPacketCount(std::uint64_t count);
// A VU1 program was stopped by force: a timed transfer it had started is
// given up, its unsent bytes and the copy buffer are dropped. Returns the
// bytes dropped, or -1 when no transfer was active.
std::int64_t abandonXgkickTransfer();

} // namespace qnvu

// The interpreters' clamp switches, written by every option apply.
extern bool clampVu0;
extern bool clampVu1;

bool qnvuInit(const QnvuConfig& config, std::string* error);
void qnvuSetOptions(const QnvuConfig& config);
// Starts VU1 at a byte address (0xFFFFFFFF keeps TPC); returns cycles run.
std::uint32_t qnvuExecVu1(std::uint32_t address, std::uint32_t cycles);
// Starts VU0 at a byte address (0xFFFFFFFF keeps TPC) and runs it until it
// stops or the budget is used; returns cycles run.
std::uint32_t qnvuExecVu0(std::uint32_t address, std::uint32_t cycles);
// Runs a VU1 program that is still running on for up to the budget.
std::uint32_t qnvuFinishVu1(std::uint32_t cycles);

// The EE side's COP2 registers a VU0 microprogram call works on.
struct QnvuVu0Registers {
    VuVector* vf;      // 32 entries
    std::uint16_t* vi; // 16 entries
    VuVector* acc;
    std::uint16_t* status;
    std::uint32_t* mac;
    std::uint32_t* clip;
    std::uint32_t* clip2;
    std::uint32_t* r; // 4 words
    std::uint32_t* i;
    std::uint32_t* q;
};
// Returns (VPU_STAT low byte << 32) | (TPC x 8).
std::uint64_t qnvuCallMsVu0(const QnvuVu0Registers& regs, std::uint32_t address,
                            std::uint32_t cycles, std::uint32_t fbrst);
// The status flag in the compiled code's internal form and back.
std::uint32_t qnvuStatusToInternal(std::uint32_t status);

std::uint8_t* qnvuVu0MicroMemory();
std::uint8_t* qnvuVu0DataMemory();
std::uint8_t* qnvuVu1MicroMemory();
std::uint8_t* qnvuVu1DataMemory();
void qnvuReadVu1Acc(void* destination);
void qnvuReadVu1Vf(std::uint32_t n, void* destination);
std::uint32_t qnvuReadVu1Vi(std::uint32_t n);
void qnvuSetFbrst(std::uint32_t value);
bool qnvuVu1RunState();
std::uint32_t qnvuVu1StatusBits();
void qnvuMicroMemoryChanged(std::uint32_t offset);
void qnvuVu0MicroMemoryChanged(std::uint32_t address, std::uint32_t size);
// The calling thread works on the VU1 worker's own VU0 block from now on.
void qnvuUseThreadVu0Block();
void qnvuCacheUsage(std::uint64_t* bytes, std::uint32_t* programs);
std::uint64_t qnvuCacheResetCount(std::uint32_t vu);
std::uint64_t qnvuVu1CycleTotal();
// The state memo's statistics of the calling thread, with the VU1 code
// cache's programs created and bytes in use.
struct QnvuMemoStatistics {
    std::uint64_t switches = 0, hits = 0, stale = 0, fresh = 0, restored = 0, cycles = 0;
    std::uint64_t programsCreated = 0, cacheBytes = 0;
};
QnvuMemoStatistics qnvuMemoStatistics();

void qnvuSetVif1Top(std::uint32_t top, std::uint32_t itop);
void qnvuRaiseInterrupt(std::uint32_t n);
// Returns the pending bits under mask and clears them.
std::uint32_t qnvuTestAndClearInterrupts(std::uint32_t mask);

// Bytes of the GIF packet at offset (bit 31: the last tag read had EOP).
std::uint32_t qnvuGifPacketSize(std::uint32_t path, const std::uint8_t* memory,
                                std::uint32_t offset, std::uint32_t sizeLimit, bool flush);
// Takes the next piece of the XGKICK stream; whole packets go to the sink.
std::uint32_t qnvuXgkickDeliver(const std::uint8_t* data, std::uint32_t size);
// The recompiled XGKICK's call when transfers are not timed: the whole
// packet at quadword VI & 0x3FF, wrapping at the end of data memory.
__attribute__((ms_abi)) void qnvuXgkick(std::uint32_t vi);
// The timed transfer on the XGKICK words of VU1's register block: sends
// what the cycles available allow, or everything left when flushing.
__attribute__((ms_abi)) void qnvuXgkickTransfer(std::uint32_t flush);
std::uint64_t qnvuXgkickPacketCount();

// The VU1 state qnvu itself holds between runs as a "QVU1" byte image: the
// VU1 register block, the recompiler's saved pipeline state, the VU1 half of
// the calling thread's VPU_STAT, its pending interrupts, the XGKICK copy
// buffer with its offset and the packet count. Micro and data memory are
// not part of it. Save sizes the vector to 1816 bytes plus the buffered
// bytes. Load refuses (and changes nothing) an image whose header or size is
// wrong; it keeps the block's memory pointers and the program cache. Reset
// brings the same state to neutral values.
void qnvuSnapshotSave(std::vector<std::uint8_t>& image);
bool qnvuSnapshotLoad(const std::vector<std::uint8_t>& image);
void qnvuSnapshotReset();
// Called when an XGKICK transfer has cleared VIF1's wait for the GIF.
void qnvuGifPathCleared(std::uint32_t path, std::uint32_t bit);
// The host's hook just before the process ends itself after an assertion.
void qnvuHostBeforeTermination();

// The recompiler's code areas by their offsets in the system-memory plan:
// 0x7000000 the cache base (VU0), 0xB000000 the VU1 part, 0xF000000 base +
// 128 MiB. Any other offset raises the assertion and gives null when the
// handler returns; null also before the cache exists.
struct QnvuSysMemory {
    static std::uint8_t* GetCodePtr(std::uint32_t offset);
};
