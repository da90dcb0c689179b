/* The overlay 001_app.bin's code alone, as raw bytes after its 128-byte header. */
ENTRY(demo_app_entry)
SECTIONS
{
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.* .sdata .sdata.*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.bss .sbss) }
}
