/* kituser's iopmod record and its import of kitlib. */
#include "irx_kit.inc"

	irx_module "kituser", 0x0101

	irx_import_library "kitlib", 0x0101
	irx_import kit_add, 4
	irx_import_end
