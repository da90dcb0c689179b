# Import tables of the IOP kernel libraries the test programs call, in the
# layout IRX modules carry: magic, a word, version, a half-word, the 8-byte
# name, then one "jr ra; addiu zero, zero, index" stub per function.
	.set noreorder
	.set noat
	.text

	.macro library name, version
	.align 2
	.word 0x41E00000
	.word 0
	.half \version
	.half 0
	.ascii "\name"
	.balign 4
	.endm

	.macro stub symbol, index
	.globl \symbol
\symbol:
	jr	$31
	addiu	$0, $0, \index
	.endm

	.macro end_library
	.word 0
	.word 0
	.endm

	library "thbase\0\0", 0x0101
	stub CreateThread, 4
	stub DeleteThread, 5
	stub StartThread, 6
	stub ExitThread, 8
	stub ExitDeleteThread, 9
	stub GetThreadId, 20
	stub SleepThread, 24
	stub WakeupThread, 25
	stub DelayThread, 33
	stub GetSystemTime, 34
	end_library

	library "thsemap\0", 0x0101
	stub CreateSema, 4
	stub DeleteSema, 5
	stub SignalSema, 6
	stub WaitSema, 8
	stub PollSema, 9
	end_library

	library "thevent\0", 0x0101
	stub CreateEventFlag, 4
	stub DeleteEventFlag, 5
	stub SetEventFlag, 6
	stub iSetEventFlag, 7
	stub ClearEventFlag, 8
	stub WaitEventFlag, 10
	stub PollEventFlag, 11
	end_library

	library "vblank\0\0", 0x0101
	stub WaitVblankStart, 4
	stub WaitVblankEnd, 5
	end_library

	library "intrman\0", 0x0102
	stub RegisterIntrHandler, 4
	stub EnableIntr, 6
	stub CpuInvokeInKmode, 14
	end_library

	library "timrman\0", 0x0103
	stub AllocHardTimer, 4
	stub FreeHardTimer, 6
	stub GetTimerCounter, 10
	stub SetTimerHandler, 20
	stub SetupHardTimer, 22
	stub StartHardTimer, 23
	stub StopHardTimer, 24
	end_library

	# A library no host component serves: its calls go to an export table.
	library "ThBase\0\0", 0x0101
	stub MixedCaseThreadId, 20
	end_library

	library "sysclibx", 0x0101
	stub SysclibxCall, 3
	end_library

	library "sifcmd\0\0", 0x0101
	stub SifcmdUnknown, 99
	end_library

	library "mylib\0\0\0", 0x0101
	stub MyLibCall, 0
	end_library

# The export table of a library a module offers: no host component serves
# "mylib", so its import goes to this function.
	.globl mylib_exports
mylib_exports:
	.word 0x41C00000
	.word 0
	.half 0x0101
	.half 0
	.ascii "mylib\0\0\0"
	.word mylib_function
	.word 0
mylib_function:
	li	$2, 1234
	jr	$31
	nop

	library "sifman\0\0", 0x0101
	stub SifmanDmaWithCallback, 32
	end_library
