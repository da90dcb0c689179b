#pragma once

// qnvu's VU1 snapshot: the calling thread's VU1 registers, pipeline state
// and buffered XGKICK bytes as one "QVU1" byte image.

#include <cstdint>
#include <vector>

void qnvuSnapshotReset();
void qnvuSnapshotSave(std::vector<std::uint8_t>& out);
bool qnvuSnapshotLoad(const std::vector<std::uint8_t>& in);
