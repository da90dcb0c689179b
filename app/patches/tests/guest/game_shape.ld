/* The game-shaped program's layout: the routines the game's patches hook sit
   at the game's own addresses; the rest of the program runs from 0x100000
   as the boot program does, its data above the game's code. */
ENTRY(_start)
SECTIONS
{
  . = 0x100000;
  .text : { *(.text.start) *(.text .text.*) }
  ASSERT(. <= 0x111618, "the program's own code reaches the game's routines")
  .game_sif_free 0x111618 : { *(.game.sif_free) }
  .game_mul_matrix 0x127928 : { *(.game.mul_matrix) }
  .game_scale_helper 0x127B58 : { *(.game.scale_helper) }
  .game_object_update 0x13FDD0 : { *(.game.object_update) }
  .game_main_loop 0x14D730 : { *(.game.main_loop) }
  .game_interval_setter 0x14D8A0 : { *(.game.interval_setter) }
  .game_frame_busy 0x14D960 : { *(.game.frame_busy) }
  .game_projection 0x156F10 : { *(.game.projection) }
  .game_cloth_update 0x16CA40 : { *(.game.cloth_update) }
  . = 0x180000;
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(16);
  __bss_start = .;
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(16);
  _end = .;
}
