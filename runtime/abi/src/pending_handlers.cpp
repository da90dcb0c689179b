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
VX_PENDING_SYSCALL(SifStopModule) // 68
VX_PENDING_SYSCALL(SifLoadModule) // 69
VX_PENDING_SYSCALL(SifInitRpc) // 70
VX_PENDING_SYSCALL(SifBindRpc) // 71
VX_PENDING_SYSCALL(SifCallRpc) // 72
VX_PENDING_SYSCALL(SifRegisterRpc) // 73
VX_PENDING_SYSCALL(SifCheckStatRpc) // 74
VX_PENDING_SYSCALL(SifSetRpcQueue) // 75
VX_PENDING_SYSCALL(SifRemoveRpcQueue) // 76
VX_PENDING_SYSCALL(SifRemoveRpc) // 77
VX_PENDING_SYSCALL(sceSifCallRpc) // 78
VX_PENDING_SYSCALL(sceSifSendCmd) // 79
VX_PENDING_SYSCALL(sceRpcGetPacket) // 80
VX_PENDING_SYSCALL(sceSifLoadModule) // 109

// Table B (the unimplemented entries are final and live elsewhere).
VX_PENDING_STUB(sceMpegFlush) // 91
VX_PENDING_STUB(sceSifLoadElfPart) // 97
VX_PENDING_STUB(sceSifLoadModule) // 98
VX_PENDING_STUB(sceSifSendCmd) // 99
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
VX_PENDING_STUB(sceSSyn_SetOutputMode) // 373
VX_PENDING_STUB(sceSdRemote) // 378
VX_PENDING_STUB(sceSdRemoteInit) // 379
VX_PENDING_STUB(sceSifAddCmdHandler) // 383
VX_PENDING_STUB(sceSifAllocIopHeap) // 384
VX_PENDING_STUB(sceSifAllocSysMemory) // 385
VX_PENDING_STUB(sceSifBindRpc) // 386
VX_PENDING_STUB(sceSifCheckStatRpc) // 387
VX_PENDING_STUB(sceSifDmaStat) // 388
VX_PENDING_STUB(sceSifExecRequest) // 389
VX_PENDING_STUB(sceSifExitCmd) // 390
VX_PENDING_STUB(sceSifExitRpc) // 391
VX_PENDING_STUB(sceSifFreeIopHeap) // 392
VX_PENDING_STUB(sceSifFreeSysMemory) // 393
VX_PENDING_STUB(sceSifGetDataTable) // 394
VX_PENDING_STUB(sceSifGetIopAddr) // 395
VX_PENDING_STUB(sceSifGetNextRequest) // 396
VX_PENDING_STUB(sceSifGetOtherData) // 397
VX_PENDING_STUB(sceSifGetReg) // 398
VX_PENDING_STUB(sceSifGetSreg) // 399
VX_PENDING_STUB(sceSifInitCmd) // 400
VX_PENDING_STUB(sceSifInitIopHeap) // 401
VX_PENDING_STUB(sceSifInitRpc) // 402
VX_PENDING_STUB(sceSifIsAliveIop) // 403
VX_PENDING_STUB(sceSifLoadElf) // 404
// 405: sceSifLoadElfPart, the same handler as above
VX_PENDING_STUB(sceSifLoadFileReset) // 406
VX_PENDING_STUB(sceSifLoadIopHeap) // 407
VX_PENDING_STUB(sceSifLoadModuleBuffer) // 408
VX_PENDING_STUB(sceSifRebootIop) // 409
VX_PENDING_STUB(sceSifRegisterRpc) // 410
VX_PENDING_STUB(sceSifRemoveCmdHandler) // 411
VX_PENDING_STUB(sceSifRemoveRpc) // 412
VX_PENDING_STUB(sceSifRemoveRpcQueue) // 413
VX_PENDING_STUB(sceSifResetIop) // 414
VX_PENDING_STUB(sceSifRpcLoop) // 415
VX_PENDING_STUB(sceSifSearchModuleByAddress) // 416
VX_PENDING_STUB(sceSifSetCmdBuffer) // 417
VX_PENDING_STUB(sceSifSetDChain) // 418
VX_PENDING_STUB(sceSifSetDma) // 419
VX_PENDING_STUB(isceSifSetDChain) // 420
VX_PENDING_STUB(isceSifSetDma) // 421
VX_PENDING_STUB(sceSifSetIopAddr) // 422
VX_PENDING_STUB(sceSifSetReg) // 423
VX_PENDING_STUB(sceSifSetRpcQueue) // 424
VX_PENDING_STUB(sceSifSetSreg) // 425
VX_PENDING_STUB(sceSifSetSysCmdBuffer) // 426
VX_PENDING_STUB(sceSifStopDma) // 427
VX_PENDING_STUB(sceSifSyncIop) // 428
VX_PENDING_STUB(sceSifWriteBackDCache) // 429
// clang-format on
