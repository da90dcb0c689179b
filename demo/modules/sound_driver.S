/* The demo's sound driver's iopmod record. */
#include "irx_kit.inc"

	irx_module "libsd", 0x0101
