// The audit library of the audit tests: the game's side of every audited
// routine. strcat and rand leave for helpers of the resident side by a tail
// jump. Built with AUDIT_WITHOUT_RAND it has no rand.

#include "code_set_kit/guest_kit.h"

#include "audit_routines.h"

using namespace audit_kit;

#define VU0_ENTRY(address) {address, &vu0Routine},
#ifdef AUDIT_WITHOUT_RAND
#define RAND_ENTRY
#else
#define RAND_ENTRY {0x122028, &randByJump},
#endif

VX_CODE_SET(vxRegisterAudit, "audit", 0x100000, 0x129000, {0x1202B8, &memcpyRoutine},
            {0x120470, &memsetRoutine}, {0x1015E8, &memclrRoutine}, {0x120368, &memmoveRoutine},
            {0x120140, &memchrRoutine}, {0x120220, &memcmpRoutine}, {0x122490, &strcmpRoutine},
            {0x122360, &strcatByJump}, {0x1226F0, &strlenRoutine}, {0x1225D8, &strcpyRoutine},
            {0x122828, &strncpyRoutine}, {0x124498, &divdi3Routine},
            RAND_ENTRY{0x122180, &sprintfRoutine}, {0x120100, &mbtowcRoutine},
            {0x11A308, &kernelCosf}, {0x11ADB0, &kernelSinf}, {0x119DF0, &remPio2f},
            AUDIT_KIT_LIBVU0_ROUTINES(VU0_ENTRY))
