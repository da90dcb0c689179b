# Threads that poll an event flag (PollEventFlag) until it has bit 0. Each
# one's registers are the same at every poll; they differ in what the loop
# body does besides. a0 = the flag id, a1 = a word of RAM.
	.set noreorder
	.set noat
	.text

	.macro poller name, body
	.globl \name
\name:
	move	$16, $4
	move	$17, $5
	li	$18, 0xBF801070
	li	$19, 0
	move	$20, $31
	li	$2, -418
1:	\body
	move	$4, $16
	li	$5, 1
	li	$6, 0
	move	$7, $0
	jal	PollEventFlag
	nop
	bnez	$2, 1b
	nop
	jr	$20
	nop
	.endm

	.macro same_store
	li	$8, 5
	sw	$8, 0($17)
	.endm
	.macro counting_store
	addiu	$19, $19, 1
	sw	$19, 0($17)
	.endm
	.macro hardware_read
	lw	$9, 0($18)
	.endm
	.macro changing_register
	addiu	$19, $19, 1
	.endm

	poller poll_same_store, same_store
	poller poll_counting_store, counting_store
	poller poll_hardware_read, hardware_read
	poller poll_changing_register, changing_register

# record_sp(depth): records sp for this nesting depth of host-initiated
# calls, then calls itself one level deeper through CpuInvokeInKmode.
	.globl record_sp
record_sp:
	sll	$8, $4, 2
	la	$9, recorded_sp
	addu	$9, $9, $8
	sw	$29, 0($9)
	sltiu	$10, $4, 9
	beqz	$10, 1f
	nop
	addiu	$29, $29, -24
	sw	$31, 20($29)
	addiu	$5, $4, 1
	la	$4, record_sp
	jal	CpuInvokeInKmode
	nop
	lw	$31, 20($29)
	addiu	$29, $29, 24
1:	jr	$31
	nop

# Jumps to the thread-exit address: a host-initiated call that ends there
# never comes back to its return address.
	.globl exit_by_thread_address
exit_by_thread_address:
	li	$8, 0x1FFFFF00
	jr	$8
	nop

# spin: a loop that never ends.
	.globl spin
spin:
1:	b	1b
	addiu	$2, $2, 1

	.data
	.globl recorded_sp
recorded_sp:
	.space 64
