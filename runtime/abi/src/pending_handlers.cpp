// The "not built yet" definitions: every host API service and table entry
// whose implementation belongs to a later part of the runtime. Each line
// defines one of them; the component that implements the routine defines it
// under the same name and deletes its line here (a routine defined twice fails
// the link).
//
// Services 0-15 are the runtime object's (runtime/core). Table A's handlers
// come with the kernel, SIF and file services; table B's with the C library,
// SIF/CD/card/pad and graphics/VU0/sound/movie services.

#include "abi/host_api.h"
#include "abi/host_handlers.h"

// clang-format off
#define VX_PENDING_SYSCALL(name) \
    void ps2_syscalls::name(uint8_t*, R5900Context*, PS2Runtime*) { \
        veskar2::throwNotBuiltYet("system-call handler", #name); \
    }
#define VX_PENDING_STUB(name) \
    void ps2_stubs::name(uint8_t*, R5900Context*, PS2Runtime*) { \
        veskar2::throwNotBuiltYet("SDK handler", #name); \
    }

// Table A.

// Table B (the unimplemented entries are final and live elsewhere).
VX_PENDING_STUB(sceMpegFlush) // 91
VX_PENDING_STUB(sceIpuInit) // 273
VX_PENDING_STUB(sceIpuRestartDMA) // 274
VX_PENDING_STUB(sceIpuStopDMA) // 275
VX_PENDING_STUB(sceIpuSync) // 276
VX_PENDING_STUB(sceMpegAddBs) // 299
VX_PENDING_STUB(sceMpegAddCallback) // 300
VX_PENDING_STUB(sceMpegAddStrCallback) // 301
VX_PENDING_STUB(sceMpegClearRefBuff) // 302
VX_PENDING_STUB(sceMpegCreate) // 303
VX_PENDING_STUB(sceMpegDelete) // 304
VX_PENDING_STUB(sceMpegDemuxPss) // 305
VX_PENDING_STUB(sceMpegDemuxPssRing) // 306
VX_PENDING_STUB(sceMpegDispCenterOffX) // 307
VX_PENDING_STUB(sceMpegDispCenterOffY) // 308
VX_PENDING_STUB(sceMpegDispHeight) // 309
VX_PENDING_STUB(sceMpegDispWidth) // 310
VX_PENDING_STUB(sceMpegGetDecodeMode) // 311
VX_PENDING_STUB(sceMpegGetPicture) // 312
VX_PENDING_STUB(sceMpegInit) // 315
VX_PENDING_STUB(sceMpegIsEnd) // 316
VX_PENDING_STUB(sceMpegIsRefBuffEmpty) // 317
VX_PENDING_STUB(sceMpegReset) // 318
VX_PENDING_STUB(sceMpegResetDefaultPtsGap) // 319
VX_PENDING_STUB(sceMpegSetDecodeMode) // 320
VX_PENDING_STUB(sceMpegSetDefaultPtsGap) // 321
VX_PENDING_STUB(sceMpegSetImageBuff) // 322
// clang-format on
