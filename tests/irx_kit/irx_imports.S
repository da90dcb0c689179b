/* Import tables of the IOP kernel libraries irx_kit.h declares. */
#include "irx_kit.inc"

	irx_import_library "stdio", 0x0101
	irx_import printf, 4
	irx_import puts, 7
	irx_import_end

	irx_import_library "sysclib", 0x0101
	irx_import memcpy, 12
	irx_import memset, 14
	irx_import sprintf, 19
	irx_import strcmp, 22
	irx_import strlen, 27
	irx_import_end

	irx_import_library "sysmem", 0x0101
	irx_import AllocSysMemory, 4
	irx_import FreeSysMemory, 5
	irx_import_end

	irx_import_library "loadcore", 0x0101
	irx_import RegisterLibraryEntries, 6
	irx_import ReleaseLibraryEntries, 7
	irx_import_end

	irx_import_library "thbase", 0x0101
	irx_import CreateThread, 4
	irx_import StartThread, 6
	irx_import GetThreadId, 20
	irx_import SleepThread, 24
	irx_import DelayThread, 33
	irx_import_end

	irx_import_library "sifcmd", 0x0101
	irx_import sceSifInitRpc, 14
	irx_import sceSifRegisterRpc, 17
	irx_import sceSifSetRpcQueue, 19
	irx_import sceSifRpcLoop, 22
	irx_import_end

	irx_import_library "cdvdman", 0x0101
	irx_import sceCdInit, 4
	irx_import sceCdRead, 6
	irx_import sceCdGetError, 8
	irx_import sceCdSearchFile, 10
	irx_import sceCdReadClock, 24
	irx_import_end
