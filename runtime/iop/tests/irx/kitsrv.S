/* kitsrv's iopmod record and its export library kitlib. */
#include "irx_kit.inc"

	irx_module "kitsrv", 0x0101

	irx_export_library kitlib_exports, "kitlib", 0x0101
	irx_export _start
	irx_export kit_nothing
	irx_export kit_nothing
	irx_export kit_nothing
	irx_export kit_add
	irx_export_end
