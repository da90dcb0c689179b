// The resident library of the audit tests: the runtime's side of every
// audited routine, and the helpers the game's strcat and rand jump to.

#include "code_set_kit/guest_kit.h"

#include "audit_routines.h"

using namespace audit_kit;

#define VU0_ENTRY(address) {address, &vu0Routine},

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x129000, {0x1202B8, &memcpyRoutine},
            {0x120470, &memsetRoutine}, {0x1015E8, &memclrRoutine}, {0x120368, &memmoveRoutine},
            {0x120140, &memchrRoutine}, {0x120220, &memcmpRoutine}, {0x122490, &strcmpRoutine},
            {0x122360, &strcatRoutine}, {0x1226F0, &strlenRoutine}, {0x1225D8, &strcpyRoutine},
            {0x122828, &strncpyRoutine}, {0x124498, &divdi3Routine}, {0x122028, &randRoutine},
            {0x122180, &sprintfRoutine}, {0x120100, &mbtowcRoutine}, {0x11A308, &kernelCosf},
            {0x11ADB0, &kernelSinf}, {0x119DF0, &remPio2f}, {strcatHelper, &strcatRoutine},
            {randHelper, &randHelperRoutine}, AUDIT_KIT_LIBVU0_ROUTINES(VU0_ENTRY))
