/* IRX modules: one loadable segment linked at address 0, relocated by the
   loader, and the iopmod record (entry and gp) in a segment of its own. */
ENTRY(_start)
PHDRS {
  iopmod 0x70000080;
  text PT_LOAD;
}
SECTIONS {
  .iopmod 0 (COPY) : { KEEP(*(.iopmod)) } :iopmod
  . = 0;
  .text 0 : { *(.text.start) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  .data : { *(.data .data.*) *(.sdata .sdata.*) } :text
  _gp = ALIGN(16) + 0x7FF0;
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.pdr) *(.comment)
                *(.gnu.attributes) *(.mdebug*) *(.eh_frame*) }
}
