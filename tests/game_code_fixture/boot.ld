/* Reserves room for the overlays as the game's boot program does: each
   overlay address has a loadable segment with no file bytes and an empty
   section. Overlays 005 and 012 are loaded at 0x900000 in turn. */
ENTRY(_start)
PHDRS
{
  text PT_LOAD;
  ovl001 PT_LOAD;
  ovl900 PT_LOAD;
}
SECTIONS
{
  . = 0x100000;
  .text : { *(.text.start) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  .data : { *(.data .data.* .sdata .sdata.*) } :text
  . = ALIGN(16);
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) } :text
  . = 0x800000;
  .ovl001 : { . = .; } :ovl001
  .ovl001.space (NOLOAD) : { . += 0x4000; } :ovl001
  . = 0x900000;
  .ovl900 : { . = .; } :ovl900
  .ovl900.space (NOLOAD) : { . += 0x4000; } :ovl900
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) }
}
