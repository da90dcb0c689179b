#pragma once

// What the CD layer's sources share among themselves.

#include "runtime/cdvd/cd_host.h"

#include <cstdint>
#include <string>

namespace veskar2 {

inline constexpr uint32_t cdPerfCdReads = 0;
inline constexpr uint32_t cdPerfSectors = 1;
inline constexpr uint32_t cdPerfStReads = 2;
inline constexpr uint32_t cdPerfStWaits = 3;
inline constexpr uint32_t cdPerfStWaitVblanks = 4;

std::string asciiLower(std::string text);
// Adds to one perf counter when counting is on.
void cdPerfAdd(uint32_t counter, uint64_t value);
// PLEXO_CD_KEEP_STREAM is on and a stream is running.
bool cdKeepStreamApplies();
// The scheduler's vblank count, 0 without a runtime or scheduler.
uint64_t cdVblankNow(PS2Runtime* runtime);

void movieResetForNewStream(PS2Runtime* runtime);
void movieNoteStreamBytes(uint32_t bytes, bool reachedEnd);
void movieWakeStreamWaiters(PS2Runtime* runtime);

void cdResetStream(CdStreamState& stream);
// The last stream start as other threads read it (cdStreamStartLbn).
void cdPublishStreamStart(uint32_t lbn);

} // namespace veskar2
