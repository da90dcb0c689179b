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
VX_PENDING_STUB(sceDmaGetChan) // 196
VX_PENDING_STUB(sceDmaGetEnv) // 197
VX_PENDING_STUB(sceDmaPutEnv) // 200
VX_PENDING_STUB(sceDmaPutStallAddr) // 201
VX_PENDING_STUB(sceDmaRecvN) // 204
VX_PENDING_STUB(sceDmaReset) // 205
VX_PENDING_STUB(sceDmaSend) // 207
VX_PENDING_STUB(sceDmaSendI) // 208
VX_PENDING_STUB(sceDmaSendM) // 209
VX_PENDING_STUB(sceDmaSendN) // 210
VX_PENDING_STUB(sceDmaSync) // 211
VX_PENDING_STUB(sceDmaSyncN) // 212
VX_PENDING_STUB(sceGifPkAddGsAD) // 216
VX_PENDING_STUB(sceGifPkAddGsData) // 217
VX_PENDING_STUB(sceGifPkCloseGifTag) // 218
VX_PENDING_STUB(sceGifPkCnt) // 219
VX_PENDING_STUB(sceGifPkEnd) // 220
VX_PENDING_STUB(sceGifPkInit) // 221
VX_PENDING_STUB(sceGifPkOpenGifTag) // 222
VX_PENDING_STUB(sceGifPkRef) // 223
VX_PENDING_STUB(sceGifPkRefLoadImage) // 224
VX_PENDING_STUB(sceGifPkReset) // 225
VX_PENDING_STUB(sceGifPkReserve) // 226
VX_PENDING_STUB(sceGifPkTerminate) // 227
VX_PENDING_STUB(sceGsExecLoadImage) // 228
VX_PENDING_STUB(sceGsExecStoreImage) // 229
VX_PENDING_STUB(sceGsGetGParam) // 230
VX_PENDING_STUB(sceGsPutDispEnv) // 231
VX_PENDING_STUB(sceGsPutDrawEnv) // 232
VX_PENDING_STUB(sceGsResetGraph) // 233
VX_PENDING_STUB(sceGsResetPath) // 234
VX_PENDING_STUB(sceGsSetDefClear) // 235
VX_PENDING_STUB(sceGsSetDefDBuffDc) // 236
VX_PENDING_STUB(sceGsSetDefDBuff) // 237
VX_PENDING_STUB(sceGsSetDefDispEnv) // 238
VX_PENDING_STUB(sceGsSetDefDrawEnv) // 239
VX_PENDING_STUB(sceGsSetDefDrawEnv2) // 240
VX_PENDING_STUB(sceGsSetDefLoadImage) // 241
VX_PENDING_STUB(sceGsSetDefStoreImage) // 242
VX_PENDING_STUB(sceGsSwapDBuffDc) // 243
VX_PENDING_STUB(sceGsSwapDBuff) // 244
VX_PENDING_STUB(sceGsSyncPath) // 245
VX_PENDING_STUB(sceGsSyncV) // 246
VX_PENDING_STUB(sceGsSyncVCallback) // 247
VX_PENDING_STUB(sceGszbufaddr) // 248
VX_PENDING_STUB(sceVif1PkAddGsAD) // 249
VX_PENDING_STUB(sceVif1PkAlign) // 250
VX_PENDING_STUB(sceVif1PkCall) // 251
VX_PENDING_STUB(sceVif1PkCloseDirectCode) // 252
VX_PENDING_STUB(sceVif1PkCloseGifTag) // 253
VX_PENDING_STUB(sceVif1PkCnt) // 254
VX_PENDING_STUB(sceVif1PkEnd) // 255
VX_PENDING_STUB(sceVif1PkInit) // 256
VX_PENDING_STUB(sceVif1PkOpenDirectCode) // 257
VX_PENDING_STUB(sceVif1PkOpenGifTag) // 258
VX_PENDING_STUB(sceVif1PkReset) // 259
VX_PENDING_STUB(sceVif1PkReserve) // 260
VX_PENDING_STUB(sceVif1PkTerminate) // 261
VX_PENDING_STUB(sceeFontInit) // 262
VX_PENDING_STUB(sceeFontLoadFont) // 263
VX_PENDING_STUB(sceeFontPrintfAt) // 264
VX_PENDING_STUB(sceeFontPrintfAt2) // 265
VX_PENDING_STUB(sceeFontGenerateString) // 266
VX_PENDING_STUB(sceeFontClose) // 267
VX_PENDING_STUB(sceeFontSetColour) // 268
VX_PENDING_STUB(sceeFontSetMode) // 269
VX_PENDING_STUB(sceeFontSetFont) // 270
VX_PENDING_STUB(sceeFontSetScale) // 271
// clang-format on
