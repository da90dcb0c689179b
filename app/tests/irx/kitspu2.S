#include "irx_kit.inc"

	irx_module "kitspu2", 0x0101
