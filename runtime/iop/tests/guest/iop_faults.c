/* Guest code that ends in a CPU exception, and code that writes its own
   instructions before running them. Called as host-initiated guest calls. */
typedef unsigned int u32;
typedef int s32;

volatile u32 faultMarks[4];

/* ADD traps on signed overflow where ADDU wraps. */
s32 fault_overflow(s32 a) {
    s32 r;
    faultMarks[0] = 1;
    __asm__ volatile("add %0, %1, %1" : "=r"(r) : "r"(a));
    faultMarks[0] = 2;
    return r;
}

s32 fault_break(s32 a) {
    faultMarks[1] = 1;
    __asm__ volatile("break 7");
    faultMarks[1] = 2;
    return a;
}

s32 fault_reserved(s32 a) {
    faultMarks[2] = 1;
    __asm__ volatile(".word 0x4C000000"); /* COP3: no such unit */
    faultMarks[2] = 2;
    return a;
}

s32 fault_unaligned_load(u32 address) {
    return *(volatile s32*)address;
}

static s32 forty_two(void) {
    return 42;
}

/* Calls forty_two through a pointer that is off by `offset` bytes. */
s32 fault_odd_jump(u32 offset) {
    s32 (*volatile f)(void) = (s32(*)(void))((u32)forty_two + offset);
    return f();
}

/* A thread entry that faults on its first step past the mark. */
void fault_thread(void* arg) {
    faultMarks[3] = (u32)arg;
    __asm__ volatile("break 1");
    faultMarks[3] = 0xDEAD;
}

/* Writes "addiu v0, zero, value; jr ra; nop" into `code` and calls it, twice
   with different values at the same place: the second call must run the
   second value's instruction. Returns first * 1000 + second. */
static u32 code[4];

static s32 run_written(u32 value) {
    code[0] = 0x24020000u | (value & 0x7FFFu); /* addiu $2, $0, value */
    code[1] = 0x03E00008u;                     /* jr $31 */
    code[2] = 0;                               /* nop */
    return ((s32(*volatile)(void))code)();
}

s32 self_modifying(u32 first) {
    s32 a = run_written(first);
    s32 b = run_written(first + 1);
    /* And one word patched in place inside a loop that keeps running it. */
    s32 sum = 0;
    for (u32 i = 0; i < 4; ++i) {
        code[0] = 0x24020000u | i;
        sum += ((s32(*volatile)(void))code)();
    }
    return a * 1000 + b + sum * 1000000;
}
