/* The demo's boot program: code and data from 0x100000, as the game's boot
   program has them, and room for the overlay 001_app.bin at 0x800000: a
   loadable segment with no file bytes and an empty section, as the game
   reserves its overlays. The ". = ." keeps the empty section at its
   address. */
ENTRY(_start)
PHDRS
{
  text PT_LOAD;
  ovl001 PT_LOAD;
}
SECTIONS
{
  . = 0x100000;
  .text : { *(.text.start) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  .data : { *(.data .data.* .sdata .sdata.*) } :text
  . = ALIGN(16);
  __bss_start = .;
  .bss : {
    *(.sbss .sbss.* .bss .bss.* COMMON)
    /* The small-data area that gp points into: 64 KiB, gp at its middle,
       where the SDK's font routines keep their state (gp - 31896 up to
       gp - 31564). */
    . = ALIGN(16);
    __small_data = .;
    . += 0x10000;
  } :text
  _gp = __small_data + 0x8000;
  . = ALIGN(16);
  _end = .;
  /* The SDK keeps records of its own at fixed addresses from 0x170000 (the
     movie library's tables, the font records at 0x176148), as the game has
     them: the data above stays below them, and the movie's buffers, which
     no routine reaches at a fixed address, go above. */
  ASSERT(_end <= 0x170000, "the boot program's data reaches the SDK's records at 0x170000")
  . = 0x180000;
  .movie (NOLOAD) : { *(.movie) } :text
  /* The mosaic's packet buffer (demo_scenes.c), likewise. */
  .scenes (NOLOAD) : { *(.scenes) } :text
  . = 0x800000;
  .ovl001 : { . = .; } :ovl001
  .ovl001.space (NOLOAD) : { . += 0x4000; } :ovl001
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) }
}
