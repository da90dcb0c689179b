# Short R3000A sequences whose results the interpreter tests check. Each one
# is entered with a0 pointing at a data block and returns through ra; the
# order of every instruction is the one written (no reordering).
	.set noreorder
	.set noat
	.text

	.globl load_delay
load_delay:
	li	$2, 11
	lw	$2, 0($4)
	addu	$3, $2, $0	# still sees the old value
	jr	$31
	nop

	.globl load_overwritten
load_overwritten:
	lw	$2, 0($4)
	addiu	$2, $0, 5	# a direct write in the delay slot wins
	jr	$31
	nop

	.globl lwl_lwr_merge
lwl_lwr_merge:
	lwl	$2, 4($4)
	lwr	$2, 1($4)	# merges the pending LWL result
	nop
	jr	$31
	nop

	.globl lwr_lwl_merge
lwr_lwl_merge:
	lwr	$2, 2($4)
	lwl	$2, 5($4)
	nop
	jr	$31
	nop

	.globl mfc0_delay
mfc0_delay:
	mtc0	$5, $14
	li	$2, 3
	mfc0	$2, $14
	addu	$3, $2, $0	# sees 3
	nop
	jr	$31
	nop

	.globl branch_in_delay_slot
branch_in_delay_slot:
	li	$2, 0
	b	1f
	b	2f		# dropped: a branch in a delay slot
	nop
1:	addiu	$2, $2, 1
	jr	$31
	nop
2:	addiu	$2, $2, 100
	jr	$31
	nop

	.globl div_signed
div_signed:
	div	$0, $5, $6
	mflo	$2
	mfhi	$3
	jr	$31
	nop

	.globl div_unsigned
div_unsigned:
	divu	$0, $5, $6
	mflo	$2
	mfhi	$3
	jr	$31
	nop

	.globl mult_both
mult_both:
	mult	$5, $6
	mflo	$2
	mfhi	$3
	multu	$5, $6
	mflo	$8
	mfhi	$9
	jr	$31
	nop

	.globl add_overflow
add_overflow:
	li	$2, 9
	add	$2, $5, $6
	jr	$31
	nop

	.globl addu_wraps
addu_wraps:
	li	$2, 9
	addu	$2, $5, $6
	jr	$31
	nop

	.globl addi_overflow
addi_overflow:
	li	$2, 9
	addi	$2, $5, 1
	jr	$31
	nop

	.globl sw_misaligned
sw_misaligned:
	li	$2, 1
	sw	$2, 2($4)
	jr	$31
	nop

	.globl sw_misaligned_delay_slot
sw_misaligned_delay_slot:
	li	$2, 1
	beq	$0, $0, 1f
	sw	$2, 2($4)
1:	jr	$31
	nop

	.globl lh_misaligned
lh_misaligned:
	lh	$2, 1($4)
	jr	$31
	nop

	.globl exception_drops_load
exception_drops_load:
	li	$2, 1
	lw	$2, 0($4)
	syscall
	jr	$31
	nop

	.globl syscall_only
syscall_only:
	syscall
	jr	$31
	nop

	.globl not_taken_no_slot
not_taken_no_slot:
	li	$2, 0
	bne	$0, $0, 1f
	addiu	$2, $2, 1
	addiu	$2, $2, 2
1:	jr	$31
	nop

	.globl link_and_shift
link_and_shift:
	move	$8, $31
	bgezal	$0, 1f
	nop
1:	move	$3, $31		# the link address of the bgezal
	move	$31, $8
	li	$9, -16
	sra	$10, $9, 2
	srl	$11, $9, 28
	li	$12, 3
	sllv	$13, $12, $12
	slt	$14, $9, $0
	sltu	$15, $9, $0
	sltiu	$24, $0, -1
	jr	$31
	nop

	.globl rfe_pops
rfe_pops:
	mtc0	$5, $12
	nop
	rfe
	mfc0	$2, $12
	nop
	jr	$31
	nop

	.globl stores_merge
stores_merge:
	swl	$5, 1($4)
	swr	$5, 6($4)
	sb	$5, 8($4)
	sh	$5, 10($4)
	jr	$31
	nop

	.globl lwr_alone
lwr_alone:
	addu	$6, $4, $5
	lwr	$2, 0($6)	# merges into the live value of $2
	nop
	jr	$31
	nop

	.globl jalr_no_link
jalr_no_link:
	lui	$5, %hi(1f)
	addiu	$5, $5, %lo(1f)
	jalr	$0, $5		# links nowhere: $31 keeps the return address
	nop
1:	jr	$31
	nop
