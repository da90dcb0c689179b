/* The guest test programs' layout: .text at 0x100000, as the game's boot
   program has it, data after it. */
ENTRY(_start)
SECTIONS
{
  . = 0x100000;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(16);
  __bss_start = .;
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(16);
  _end = .;
}
