# Start-up code of the guest test programs: clears .bss, runs the program
# and parks the guest thread once it has published its results.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
        .ent _start
_start:
        la      $8, __bss_start
        la      $9, _end
1:      beq     $8, $9, 2f
        nop
        sw      $0, 0($8)
        b       1b
        addiu   $8, $8, 4
2:      jal     vx_entry
        nop
3:      b       3b
        nop
        .end _start
