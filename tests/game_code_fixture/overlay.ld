/* An overlay's code alone, as raw bytes after its 128-byte header. */
ENTRY(vx_entry)
SECTIONS
{
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.* .sdata .sdata.*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.bss .sbss) }
}
