# The game's routines that its patches replace or wrap, at the game's
# addresses (game_shape.ld), and its main loop, whose call of the frame-busy
# getter returns to 0x14D75C as the game's does.
        .set noreorder

# A routine that only returns 0.
        .macro routine name, section
        .section \section, "ax"
        .globl \name
        .type \name, @function
        .ent \name
\name:
        jr      $31
        move    $2, $0
        .end \name
        .size \name, . - \name
        .endm

        routine game_sif_free_sys_memory, .game.sif_free
        routine game_mul_matrix, .game.mul_matrix
        routine game_scale_helper, .game.scale_helper
        routine game_object_update, .game.object_update
        routine game_projection, .game.projection
        routine game_cloth_update, .game.cloth_update

# The frame-interval setter: the interval into gp - 0x7FAC.
        .section .game.interval_setter, "ax"
        .globl game_set_frame_interval
        .type game_set_frame_interval, @function
        .ent game_set_frame_interval
game_set_frame_interval:
        jr      $31
        sw      $4, -0x7FAC($28)
        .end game_set_frame_interval
        .size game_set_frame_interval, . - game_set_frame_interval

# The frame-busy getter: the flag at gp - 0x6B60.
        .section .game.frame_busy, "ax"
        .globl game_frame_busy
        .type game_frame_busy, @function
        .ent game_frame_busy
game_frame_busy:
        lw      $2, -0x6B60($28)
        jr      $31
        nop
        .end game_frame_busy
        .size game_frame_busy, . - game_frame_busy

# The main loop: a frame's work, then polls of the getter until the vblank
# handler clears the busy flag. It returns once game_frame says the run is
# over. The section starts at 0x14D730, so the poll's jal is at 0x14D754.
        .section .game.main_loop, "ax"
        .globl game_main_loop
        .type game_main_loop, @function
        .ent game_main_loop
game_main_loop:
        addiu   $29, $29, -16
        sw      $31, 0($29)
1:      jal     game_frame
        nop
        bnez    $2, 3f
        nop
        .org    0x24
2:      jal     game_frame_busy
        nop
        bnez    $2, 2b
        nop
        b       1b
        nop
3:      lw      $31, 0($29)
        jr      $31
        addiu   $29, $29, 16
        .end game_main_loop
        .size game_main_loop, . - game_main_loop
