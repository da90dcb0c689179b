# Start-up code of the demo's boot program: points gp at the small-data
# area, clears .bss, runs main, and ends the run with main's result if main
# comes back.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
        .ent _start
_start:
        la      $28, _gp
        la      $8, __bss_start
        la      $9, _end
1:      beq     $8, $9, 2f
        nop
        sw      $0, 0($8)
        b       1b
        addiu   $8, $8, 4
2:      jal     main
        nop
        jal     exit
        move    $4, $2
3:      b       3b
        nop
        .end _start
