#pragma once

// What the system-call sources share among themselves.

namespace ps2_syscalls {

// The OSD configuration and the boot-mode records back to their start.
void resetSmallCallStateForTest();

} // namespace ps2_syscalls
