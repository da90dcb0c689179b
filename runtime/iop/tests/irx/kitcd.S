#include "irx_kit.inc"

	irx_module "kitcd", 0x0101
