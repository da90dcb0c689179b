/*
 * Holds each handler table once as a macro list, so that several arrays can be made from the same
 * entries in the same order. A user passes in a macro that turns one name into one element; the
 * lists put no separator between entries, so that macro must supply the comma itself. An entry
 * inserted in the middle shifts the index of each later one. The array sizes in abi_names.h are
 * written separately: one entry too many does not compile, but one too few leaves an empty last
 * element without an error.
 */
#pragma once

// The handler lists of the guest ABI, in table order. Code sets call a host
// handler through its fixed index in one of the two tables, and the analyzer
// recognises library routines by these names, so the order is part of the ABI:
// a change here is a change of the ABI version.
//
// VX_SYSCALL_HANDLERS(H) expands H(name) once per entry of the system-call
// handler table (121 entries). VX_STUB_HANDLERS(H, U) expands once per entry
// of the stub handler table (554 entries): H(name) for a routine with a host
// implementation, U(name) for one of the 127 routines that the host does not
// implement (their entries report the call). Names are written as C++
// identifiers; the name text is the identifier's spelling.

// clang-format off
#define VX_SYSCALL_HANDLERS(H) \
    /*   0 */ H(FlushCache) H(iFlushCache) H(ResetEE) H(SetMemoryMode) H(InitThread) \
    /*   5 */ H(CreateThread) H(DeleteThread) H(StartThread) H(ExitThread) H(ExitDeleteThread) \
    /*  10 */ H(TerminateThread) H(SuspendThread) H(ResumeThread) H(GetThreadId) H(ReferThreadStatus) \
    /*  15 */ H(iReferThreadStatus) H(SleepThread) H(WakeupThread) H(iWakeupThread) H(CancelWakeupThread) \
    /*  20 */ H(iCancelWakeupThread) H(ChangeThreadPriority) H(iChangeThreadPriority) H(RotateThreadReadyQueue) H(iRotateThreadReadyQueue) \
    /*  25 */ H(ReleaseWaitThread) H(iReleaseWaitThread) H(CreateSema) H(DeleteSema) H(SignalSema) \
    /*  30 */ H(iSignalSema) H(WaitSema) H(PollSema) H(iPollSema) H(ReferSemaStatus) \
    /*  35 */ H(iReferSemaStatus) H(CreateEventFlag) H(DeleteEventFlag) H(SetEventFlag) H(iSetEventFlag) \
    /*  40 */ H(ClearEventFlag) H(iClearEventFlag) H(WaitEventFlag) H(PollEventFlag) H(iPollEventFlag) \
    /*  45 */ H(ReferEventFlagStatus) H(iReferEventFlagStatus) H(InitAlarm) H(SetAlarm) H(iSetAlarm) \
    /*  50 */ H(CancelAlarm) H(iCancelAlarm) H(ReleaseAlarm) H(iReleaseAlarm) H(AddIntcHandler) \
    /*  55 */ H(AddIntcHandler2) H(RemoveIntcHandler) H(AddDmacHandler) H(AddDmacHandler2) H(RemoveDmacHandler) \
    /*  60 */ H(EnableIntc) H(iEnableIntc) H(DisableIntc) H(iDisableIntc) H(EnableDmac) \
    /*  65 */ H(iEnableDmac) H(DisableDmac) H(iDisableDmac) H(SifStopModule) H(SifLoadModule) \
    /*  70 */ H(SifInitRpc) H(SifBindRpc) H(SifCallRpc) H(SifRegisterRpc) H(SifCheckStatRpc) \
    /*  75 */ H(SifSetRpcQueue) H(SifRemoveRpcQueue) H(SifRemoveRpc) H(sceSifCallRpc) H(sceSifSendCmd) \
    /*  80 */ H(sceRpcGetPacket) H(fioOpen) H(fioClose) H(fioRead) H(fioWrite) \
    /*  85 */ H(fioLseek) H(fioMkdir) H(fioChdir) H(fioRmdir) H(fioGetstat) \
    /*  90 */ H(fioRemove) H(SetGsCrt) H(GsSetCrt) H(GsGetIMR) H(iGsGetIMR) \
    /*  95 */ H(GsPutIMR) H(iGsPutIMR) H(SetVSyncFlag) H(SetSyscall) H(GsSetVideoMode) \
    /* 100 */ H(GetOsdConfigParam) H(SetOsdConfigParam) H(GetOsdConfigParam2) H(SetOsdConfigParam2) H(EnableCache) \
    /* 105 */ H(DisableCache) H(SifLoadElfPart) H(sceSifLoadElf) H(sceSifLoadElfPart) H(sceSifLoadModule) \
    /* 110 */ H(sceSifLoadModuleBuffer) H(SetupThread) H(EndOfHeap) H(GetMemorySize) H(InitTLB) \
    /* 115 */ H(Deci2Call) H(QueryBootMode) H(GetThreadTLS) H(Copy) H(GetEntryAddress) \
    /* 120 */ H(RegisterExitHandler) \


// The number before each row is the index of its first entry, so sceCdRI, second in row 80, is 81.
// H and U take up one index each, so changing one to the other moves nothing. An index is valid
// only with its own table: sceSifSendCmd is 99 here but 79 among the system calls. The passed
// macro should apply # to the name directly; if it forwards the name to another macro first, a C
// library macro of the same name could be expanded. Each row but the last needs its backslash.
#define VX_STUB_HANDLERS(H, U) \
    /*   0 */ H(ret0) H(ret1) H(reta0) H(calloc_r) H(free_r) \
    /*   5 */ H(realloc_r) H(memalign_r) H(malloc_r) H(malloc_extend_top) H(malloc_trim_r) \
    /*  10 */ H(mbtowc_r) H(printf_r) H(__malloc_lock) H(__malloc_unlock) H(abs) \
    /*  15 */ H(__ieee754_rem_pio2f) H(__kernel_cosf) H(__kernel_sinf) H(atan) H(atan2) \
    /*  20 */ H(calloc) H(ceil) H(close) H(cos) H(exit) \
    /*  25 */ H(exp) H(fabs) H(fclose) H(fflush) H(floor) \
    /*  30 */ H(fopen) H(fprintf) H(fread) H(free) H(fseek) \
    /*  35 */ H(fstat) H(ftell) H(fwrite) H(getpid) H(log) \
    /*  40 */ H(log10) H(lseek) H(malloc) H(memalign) H(memclr) \
    /*  45 */ H(memchr) H(memcmp) H(memcpy) H(memmove) H(memset) \
    /*  50 */ H(open) H(pow) H(printf) H(puts) H(rand) \
    /*  55 */ H(read) H(realloc) H(sin) H(snprintf) H(sprintf) \
    /*  60 */ H(sqrt) H(srand) H(stat) H(strcasecmp) H(strcat) \
    /*  65 */ H(strchr) H(strcmp) H(strcpy) H(strlen) H(strncat) \
    /*  70 */ H(strncmp) H(strncpy) H(strrchr) H(strstr) H(tan) \
    /*  75 */ H(vfprintf) H(vsprintf) H(write) H(__divdi3) H(DmaAddr) \
    /*  80 */ H(builtin_set_imask) U(sceCdRI) U(sceCdRM) H(sceDevVif0Reset) H(sceDevVu0Reset) \
    /*  85 */ U(sceFsDbChk) U(sceFsIntrSigSema) U(sceFsSemExit) U(sceFsSemInit) U(sceFsSigSema) \
    /*  90 */ H(sceIDC) H(sceMpegFlush) U(sceRpcFreePacket) U(sceRpcGetFPacket) U(sceRpcGetFPacket2) \
    /*  95 */ H(sceSDC) U(sceSifCmdIntrHdlr) H(sceSifLoadElfPart) H(sceSifLoadModule) H(sceSifSendCmd) \
    /* 100 */ H(sceVu0ecossin) H(mcCallMessageTypeSe) H(mcCheckReadStartConfigFile) H(mcCheckReadStartSaveFile) H(mcCheckWriteStartConfigFile) \
    /* 105 */ H(mcCheckWriteStartSaveFile) H(mcCreateConfigInit) H(mcCreateFileSelectWindow) H(mcCreateIconInit) H(mcCreateSaveFileInit) \
    /* 110 */ H(mcDispFileName) H(mcDispFileNumber) H(mcDispWindowCurSol) H(mcDispWindowFoundtion) H(mcDisplayFileSelectWindow) \
    /* 115 */ H(mcDisplaySelectFileInfo) H(mcDisplaySelectFileInfoMesCount) H(mcGetConfigCapacitySize) H(mcGetFileSelectWindowCursol) H(mcGetFreeCapacitySize) \
    /* 120 */ H(mcGetIconCapacitySize) H(mcGetIconFileCapacitySize) H(mcGetPortSelectDirInfo) H(mcGetSaveFileCapacitySize) H(mcGetStringEnd) \
    /* 125 */ H(mcMoveFileSelectWindowCursor) H(mcNewCreateConfigFile) H(mcNewCreateIcon) H(mcNewCreateSaveFile) H(mcReadIconData) \
    /* 130 */ H(mcReadStartConfigFile) H(mcReadStartSaveFile) H(mcSelectFileInfoInit) H(mcSelectSaveFileCheck) H(mcSetFileSelectWindowCursol) \
    /* 135 */ H(mcSetFileSelectWindowCursolInit) H(mcSetStringSaveFile) H(mcSetTyepWriteMode) H(mcWriteIconData) H(mcWriteStartConfigFile) \
    /* 140 */ H(mcWriteStartSaveFile) H(mceGetInfoApdx) H(mceIntrReadFixAlign) H(mceStorePwd) H(sceCdApplyNCmd) \
    /* 145 */ H(sceCdBreak) H(sceCdCallback) H(sceCdChangeThreadPriority) H(sceCdDelayThread) H(sceCdDiskReady) \
    /* 150 */ H(sceCdGetDiskType) H(sceCdGetError) H(sceCdGetReadPos) H(sceCdGetToc) H(sceCdInit) \
    /* 155 */ H(sceCdInitEeCB) H(sceCdIntToPos) H(sceCdLayerSearchFile) H(sceCdMmode) H(sceCdNcmdDiskReady) \
    /* 160 */ H(sceCdPause) H(sceCdPosToInt) H(sceCdRead) H(sceCdReadChain) H(sceCdReadClock) \
    /* 165 */ H(sceCdReadIOPm) H(sceCdSearchFile) H(sceCdSeek) H(sceCdStInit) H(sceCdStPause) \
    /* 170 */ H(sceCdStRead) H(sceCdStResume) H(sceCdStSeek) H(sceCdStSeekF) H(sceCdStStart) \
    /* 175 */ H(sceCdStStat) H(sceCdStStop) H(sceCdStandby) H(sceCdStatus) H(sceCdStop) \
    /* 180 */ H(sceCdStream) H(sceCdSync) H(sceCdSyncS) H(sceCdTrayReq) H(sceClose) \
    /* 185 */ U(sceDeci2Close) U(sceDeci2ExLock) U(sceDeci2ExRecv) U(sceDeci2ExReqSend) U(sceDeci2ExSend) \
    /* 190 */ U(sceDeci2ExUnLock) U(sceDeci2Open) U(sceDeci2Poll) U(sceDeci2ReqSend) U(sceDmaCallback) \
    /* 195 */ U(sceDmaDebug) H(sceDmaGetChan) H(sceDmaGetEnv) U(sceDmaLastSyncTime) U(sceDmaPause) \
    /* 200 */ H(sceDmaPutEnv) H(sceDmaPutStallAddr) U(sceDmaRecv) U(sceDmaRecvI) H(sceDmaRecvN) \
    /* 205 */ H(sceDmaReset) U(sceDmaRestart) H(sceDmaSend) H(sceDmaSendI) H(sceDmaSendM) \
    /* 210 */ H(sceDmaSendN) H(sceDmaSync) H(sceDmaSyncN) U(sceDmaWatch) H(sceFsInit) \
    /* 215 */ H(sceFsReset) H(sceGifPkAddGsAD) H(sceGifPkAddGsData) H(sceGifPkCloseGifTag) H(sceGifPkCnt) \
    /* 220 */ H(sceGifPkEnd) H(sceGifPkInit) H(sceGifPkOpenGifTag) H(sceGifPkRef) H(sceGifPkRefLoadImage) \
    /* 225 */ H(sceGifPkReset) H(sceGifPkReserve) H(sceGifPkTerminate) H(sceGsExecLoadImage) H(sceGsExecStoreImage) \
    /* 230 */ H(sceGsGetGParam) H(sceGsPutDispEnv) H(sceGsPutDrawEnv) H(sceGsResetGraph) H(sceGsResetPath) \
    /* 235 */ H(sceGsSetDefClear) H(sceGsSetDefDBuffDc) H(sceGsSetDefDBuff) H(sceGsSetDefDispEnv) H(sceGsSetDefDrawEnv) \
    /* 240 */ H(sceGsSetDefDrawEnv2) H(sceGsSetDefLoadImage) H(sceGsSetDefStoreImage) H(sceGsSwapDBuffDc) H(sceGsSwapDBuff) \
    /* 245 */ H(sceGsSyncPath) H(sceGsSyncV) H(sceGsSyncVCallback) H(sceGszbufaddr) H(sceVif1PkAddGsAD) \
    /* 250 */ H(sceVif1PkAlign) H(sceVif1PkCall) H(sceVif1PkCloseDirectCode) H(sceVif1PkCloseGifTag) H(sceVif1PkCnt) \
    /* 255 */ H(sceVif1PkEnd) H(sceVif1PkInit) H(sceVif1PkOpenDirectCode) H(sceVif1PkOpenGifTag) H(sceVif1PkReset) \
    /* 260 */ H(sceVif1PkReserve) H(sceVif1PkTerminate) H(sceeFontInit) H(sceeFontLoadFont) H(sceeFontPrintfAt) \
    /* 265 */ H(sceeFontPrintfAt2) H(sceeFontGenerateString) H(sceeFontClose) H(sceeFontSetColour) H(sceeFontSetMode) \
    /* 270 */ H(sceeFontSetFont) H(sceeFontSetScale) H(sceIoctl) H(sceIpuInit) H(sceIpuRestartDMA) \
    /* 275 */ H(sceIpuStopDMA) H(sceIpuSync) H(sceLseek) H(sceMcChangeThreadPriority) H(sceMcChdir) \
    /* 280 */ H(sceMcClose) H(sceMcDelete) H(sceMcEnd) H(sceMcFlush) H(sceMcFormat) \
    /* 285 */ H(sceMcGetDir) H(sceMcGetEntSpace) H(sceMcGetInfo) H(sceMcGetSlotMax) H(sceMcInit) \
    /* 290 */ H(sceMcMkdir) H(sceMcOpen) H(sceMcRead) H(sceMcRename) H(sceMcSeek) \
    /* 295 */ H(sceMcSetFileInfo) H(sceMcSync) H(sceMcUnformat) H(sceMcWrite) H(sceMpegAddBs) \
    /* 300 */ H(sceMpegAddCallback) H(sceMpegAddStrCallback) H(sceMpegClearRefBuff) H(sceMpegCreate) H(sceMpegDelete) \
    /* 305 */ H(sceMpegDemuxPss) H(sceMpegDemuxPssRing) H(sceMpegDispCenterOffX) H(sceMpegDispCenterOffY) H(sceMpegDispHeight) \
    /* 310 */ H(sceMpegDispWidth) H(sceMpegGetDecodeMode) H(sceMpegGetPicture) U(sceMpegGetPictureRAW8) U(sceMpegGetPictureRAW8xy) \
    /* 315 */ H(sceMpegInit) H(sceMpegIsEnd) H(sceMpegIsRefBuffEmpty) H(sceMpegReset) H(sceMpegResetDefaultPtsGap) \
    /* 320 */ H(sceMpegSetDecodeMode) H(sceMpegSetDefaultPtsGap) H(sceMpegSetImageBuff) H(sceOpen) H(scePad2CreateSocket) \
    /* 325 */ H(scePad2DeleteSocket) H(scePad2End) H(scePad2GetButtonProfile) H(scePad2GetState) H(scePad2Init) \
    /* 330 */ H(scePad2Read) H(scePadEnd) H(scePadEnterPressMode) H(scePadExitPressMode) H(scePadGetButtonMask) \
    /* 335 */ H(scePadGetDmaStr) H(scePadGetFrameCount) H(scePadGetModVersion) H(scePadGetPortMax) H(scePadGetReqState) \
    /* 340 */ H(scePadGetSlotMax) H(scePadGetState) H(scePadInfoAct) H(scePadInfoComb) H(scePadInfoMode) \
    /* 345 */ H(scePadInfoPressMode) H(scePadInit) H(scePadInit2) H(scePadPortClose) H(scePadPortOpen) \
    /* 350 */ H(scePadRead) H(scePadReqIntToStr) H(scePadSetActAlign) H(scePadSetActDirect) H(scePadSetButtonInfo) \
    /* 355 */ H(scePadSetMainMode) H(scePadSetReqState) H(scePadSetVrefParam) H(scePadSetWarningLevel) H(scePadStateIntToStr) \
    /* 360 */ H(scePrintf) H(sceRead) U(sceResetttyinit) U(sceSSyn_BreakAtick) U(sceSSyn_ClearBreakAtick) \
    /* 365 */ U(sceSSyn_SendExcMsg) U(sceSSyn_SendNrpnMsg) U(sceSSyn_SendRpnMsg) U(sceSSyn_SendShortMsg) U(sceSSyn_SetChPriority) \
    /* 370 */ U(sceSSyn_SetMasterVolume) U(sceSSyn_SetOutPortVolume) U(sceSSyn_SetOutputAssign) H(sceSSyn_SetOutputMode) U(sceSSyn_SetPortMaxPoly) \
    /* 375 */ U(sceSSyn_SetPortVolume) U(sceSSyn_SetTvaEnvMode) U(sceSdCallBack) H(sceSdRemote) H(sceSdRemoteInit) \
    /* 380 */ U(sceSdTransToIOP) U(sceSetBrokenLink) U(sceSetPtm) H(sceSifAddCmdHandler) H(sceSifAllocIopHeap) \
    /* 385 */ H(sceSifAllocSysMemory) H(sceSifBindRpc) H(sceSifCheckStatRpc) H(sceSifDmaStat) H(sceSifExecRequest) \
    /* 390 */ H(sceSifExitCmd) H(sceSifExitRpc) H(sceSifFreeIopHeap) H(sceSifFreeSysMemory) H(sceSifGetDataTable) \
    /* 395 */ H(sceSifGetIopAddr) H(sceSifGetNextRequest) H(sceSifGetOtherData) H(sceSifGetReg) H(sceSifGetSreg) \
    /* 400 */ H(sceSifInitCmd) H(sceSifInitIopHeap) H(sceSifInitRpc) H(sceSifIsAliveIop) H(sceSifLoadElf) \
    /* 405 */ H(sceSifLoadElfPart) H(sceSifLoadFileReset) H(sceSifLoadIopHeap) H(sceSifLoadModuleBuffer) H(sceSifRebootIop) \
    /* 410 */ H(sceSifRegisterRpc) H(sceSifRemoveCmdHandler) H(sceSifRemoveRpc) H(sceSifRemoveRpcQueue) H(sceSifResetIop) \
    /* 415 */ H(sceSifRpcLoop) H(sceSifSearchModuleByAddress) H(sceSifSetCmdBuffer) H(sceSifSetDChain) H(sceSifSetDma) \
    /* 420 */ H(isceSifSetDChain) H(isceSifSetDma) H(sceSifSetIopAddr) H(sceSifSetReg) H(sceSifSetRpcQueue) \
    /* 425 */ H(sceSifSetSreg) H(sceSifSetSysCmdBuffer) H(sceSifStopDma) H(sceSifSyncIop) H(sceSifWriteBackDCache) \
    /* 430 */ U(sceSynthSizerLfoTriangle) U(sceSynthesizerAmpProcI) U(sceSynthesizerAmpProcNI) U(sceSynthesizerAssignAllNoteOff) U(sceSynthesizerAssignAllSoundOff) \
    /* 435 */ U(sceSynthesizerAssignHoldChange) U(sceSynthesizerAssignNoteOff) U(sceSynthesizerAssignNoteOn) U(sceSynthesizerCalcEnv) U(sceSynthesizerCalcPortamentPitch) \
    /* 440 */ U(sceSynthesizerCalcTvfCoefAll) U(sceSynthesizerCalcTvfCoefF0) U(sceSynthesizerCent2PhaseInc) U(sceSynthesizerChangeEffectSend) U(sceSynthesizerChangeHsPanpot) \
    /* 445 */ U(sceSynthesizerChangeNrpnCutOff) U(sceSynthesizerChangeNrpnLfoDepth) U(sceSynthesizerChangeNrpnLfoRate) U(sceSynthesizerChangeOutAttrib) U(sceSynthesizerChangeOutVol) \
    /* 450 */ U(sceSynthesizerChangePanpot) U(sceSynthesizerChangePartBendSens) U(sceSynthesizerChangePartExpression) U(sceSynthesizerChangePartHsExpression) U(sceSynthesizerChangePartHsPitchBend) \
    /* 455 */ U(sceSynthesizerChangePartModuration) U(sceSynthesizerChangePartPitchBend) U(sceSynthesizerChangePartVolume) U(sceSynthesizerChangePortamento) U(sceSynthesizerChangePortamentoTime) \
    /* 460 */ U(sceSynthesizerClearKeyMap) U(sceSynthesizerClearSpr) U(sceSynthesizerCopyOutput) U(sceSynthesizerDmaFromSPR) U(sceSynthesizerDmaSpr) \
    /* 465 */ U(sceSynthesizerDmaToSPR) U(sceSynthesizerGetPartOutLevel) U(sceSynthesizerGetPartial) U(sceSynthesizerGetSampleParam) U(sceSynthesizerHsMessage) \
    /* 470 */ U(sceSynthesizerLfoNone) U(sceSynthesizerLfoProc) U(sceSynthesizerLfoSawDown) U(sceSynthesizerLfoSawUp) U(sceSynthesizerLfoSquare) \
    /* 475 */ U(sceSynthesizerReadNoise) U(sceSynthesizerReadNoiseAdd) U(sceSynthesizerReadSample16) U(sceSynthesizerReadSample16Add) U(sceSynthesizerReadSample8) \
    /* 480 */ U(sceSynthesizerReadSample8Add) U(sceSynthesizerResetPart) U(sceSynthesizerRestorDma) U(sceSynthesizerSelectPatch) U(sceSynthesizerSendShortMessage) \
    /* 485 */ U(sceSynthesizerSetMasterVolume) U(sceSynthesizerSetRVoice) U(sceSynthesizerSetupDma) U(sceSynthesizerSetupLfo) U(sceSynthesizerSetupMidiModuration) \
    /* 490 */ U(sceSynthesizerSetupMidiPanpot) U(sceSynthesizerSetupNewNoise) U(sceSynthesizerSetupReleaseEnv) U(sceSynthesizerSetupTruncateTvaEnv) U(sceSynthesizerSetupTruncateTvfPitchEnv) \
    /* 495 */ U(sceSynthesizerSetuptEnv) U(sceSynthesizerTonegenerator) U(sceSynthesizerTransposeMatrix) U(sceSynthesizerTvfProcI) U(sceSynthesizerTvfProcNI) \
    /* 500 */ U(sceSynthesizerWaitDmaFromSPR) U(sceSynthesizerWaitDmaToSPR) U(sceSynthsizerGetDrumPatch) U(sceSynthsizerGetMeloPatch) U(sceSynthsizerLfoNoise) \
    /* 505 */ U(sceTtyHandler) U(sceTtyInit) U(sceTtyRead) U(sceTtyWrite) H(sceVpu0Reset) \
    /* 510 */ H(sceVibGetProfile) H(sceVibSetActParam) H(sceVu0AddVector) H(sceVu0ApplyMatrix) H(sceVu0CameraMatrix) \
    /* 515 */ H(sceVu0ClampVector) H(sceVu0ClipAll) H(sceVu0ClipScreen) H(sceVu0ClipScreen3) H(sceVu0CopyMatrix) \
    /* 520 */ H(sceVu0CopyVector) H(sceVu0CopyVectorXYZ) H(sceVu0DivVector) H(sceVu0DivVectorXYZ) H(sceVu0DropShadowMatrix) \
    /* 525 */ H(sceVu0FTOI0Vector) H(sceVu0FTOI4Vector) H(sceVu0ITOF0Vector) H(sceVu0ITOF12Vector) H(sceVu0ITOF4Vector) \
    /* 530 */ H(sceVu0InnerProduct) H(sceVu0InterVector) H(sceVu0InterVectorXYZ) H(sceVu0InversMatrix) H(sceVu0LightColorMatrix) \
    /* 535 */ H(sceVu0MulMatrix) H(sceVu0MulVector) H(sceVu0NormalLightMatrix) H(sceVu0Normalize) H(sceVu0OuterProduct) \
    /* 540 */ H(sceVu0RotMatrix) H(sceVu0RotMatrixX) H(sceVu0RotMatrixY) H(sceVu0RotMatrixZ) H(sceVu0RotTransPers) \
    /* 545 */ H(sceVu0RotTransPersN) H(sceVu0ScaleVector) H(sceVu0ScaleVectorXYZ) H(sceVu0SubVector) H(sceVu0TransMatrix) \
    /* 550 */ H(sceVu0TransposeMatrix) H(sceVu0UnitMatrix) H(sceVu0ViewScreenMatrix) H(sceWrite)

// clang-format on
