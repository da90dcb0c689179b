/* SIF RPC from the game's side: binding to the IOP's libsd service before
   and after its module is loaded, calls to it with an end function and a
   semaphore, and an EE server of the program's own served on the caller's
   thread. The SDK routines are bound to the runtime's handlers; their guest
   copies give themselves away by their results. */
#include "guest_test.h"

#define LIBSD_SID 0x80000701u
#define OWN_SID 0x00C0FFEEu
#define GUEST_COPY_RESULT 0x7777

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = 0;          /* init */
    r[n++] = 0;          /* bind before the load: v0 */
    r[n++] = 0;          /* ... and its server word */
    r[n++] = 0x40000000; /* module id */
    r[n++] = 0;          /* bind after the load */
    r[n++] = 1;          /* server word set */
    r[n++] = 0;          /* call v0 */
    r[n++] = 1;          /* end function runs */
    r[n++] = 0x55;       /* with its parameter */
    r[n++] = 0;          /* host-served with an end function: no signal */
    r[n++] = 0;          /* call without an end function */
    r[n++] = 1;          /* ... still one end function run */
    r[n++] = 0;          /* register */
    r[n++] = 0;          /* bind to the own server */
    r[n++] = 1;          /* its server word is the record */
    r[n++] = 0;          /* call v0 */
    r[n++] = 1;          /* the server ran once */
    r[n++] = 7;          /* with the function number */
    r[n++] = 4;          /* and the send size */
    r[n++] = 0x64636261; /* the send bytes reached its buffer */
    r[n++] = 0x52455059; /* its return value is the data source */
    r[n++] = 2;          /* the end function ran after it */
    r[n++] = 0;          /* not busy after the call */
    r[n++] = 1;          /* a SIF DMA of zero-size descriptors gives an id */
    r[n++] = 1;          /* and raises DMAC cause 5: the program's handler ran */
    r[n++] = 5;          /* with its cause */
    return n;
}
#else

struct SifClient {
    unsigned int words[10];
} __attribute__((aligned(16)));
struct SifServer {
    unsigned int words[17];
} __attribute__((aligned(16)));
struct SifQueue {
    unsigned int words[6];
} __attribute__((aligned(16)));

__attribute__((noipa)) int sceSifInitRpc(int mode) {
    return mode + GUEST_COPY_RESULT;
}
__attribute__((noipa)) int sceSifBindRpc(struct SifClient* c, unsigned int sid, int mode) {
    return (int)(sid + mode) + GUEST_COPY_RESULT + (c != 0);
}
__attribute__((noipa)) int sceSifCallRpc(struct SifClient* c, int fno, int mode, void* send,
                                         int ssize, void* recv, int rsize, void (*end)(void*),
                                         void* endParam) {
    return GUEST_COPY_RESULT + fno + mode + ssize + rsize + (send != recv) + (end != 0) +
           (endParam != 0) + (c != 0);
}
__attribute__((noipa)) int sceSifLoadModule(const char* path, int length, const char* args) {
    return GUEST_COPY_RESULT + length + (path != args);
}
__attribute__((noipa)) int sceSifSetRpcQueue(struct SifQueue* q, int thread) {
    return GUEST_COPY_RESULT + thread + (q != 0);
}
__attribute__((noipa)) int sceSifRegisterRpc(struct SifServer* s, unsigned int sid,
                                             void* (*fn)(unsigned int, void*, int), void* buf,
                                             void* fn2, void* buf2, struct SifQueue* q) {
    return GUEST_COPY_RESULT + (int)sid + (s != 0) + (fn != 0) + (buf != 0) + (fn2 != 0) +
           (buf2 != 0) + (q != 0);
}
__attribute__((noipa)) int sceSifSetDma(void* descriptors, int count) {
    return GUEST_COPY_RESULT + count + (descriptors != 0);
}
__attribute__((noipa)) int sceSifCheckStatRpc(struct SifClient* c) {
    return GUEST_COPY_RESULT + (c != 0);
}

#ifdef __mips_eabi
#define CALL_RPC sceSifCallRpc
#else
/* An o32 caller leaves whatever it last held in t0-t3, and a register set
   that looks plausible is taken over the stack words. This caller makes its
   registers implausible (a send size and an end function past RDRAM), as
   the o32 SDK's own callers leave them, so the stack words at sp+16..sp+32
   are used. */
static int CALL_RPC(struct SifClient* c, int fno, int mode, void* send, int ssize, void* recv,
                    int rsize, void (*end)(void*), void* endParam) {
    unsigned int a[9] = {(unsigned int)c,     (unsigned int)fno,   (unsigned int)mode,
                         (unsigned int)send,  (unsigned int)ssize, (unsigned int)recv,
                         (unsigned int)rsize, (unsigned int)end,   (unsigned int)endParam};
    register unsigned int* p __asm__("$16") = a;
    register int v0 __asm__("$2");
    __asm__ volatile(".set noreorder\n"
                     "addiu $sp, $sp, -48\n"
                     "lw $8, 16(%1)\n sw $8, 16($sp)\n"
                     "lw $8, 20(%1)\n sw $8, 20($sp)\n"
                     "lw $8, 24(%1)\n sw $8, 24($sp)\n"
                     "lw $8, 28(%1)\n sw $8, 28($sp)\n"
                     "lw $8, 32(%1)\n sw $8, 32($sp)\n"
                     "lw $4, 0(%1)\n lw $5, 4(%1)\n lw $6, 8(%1)\n lw $7, 12(%1)\n"
                     "li $8, -1\n li $9, -1\n li $10, -1\n li $11, -1\n"
                     "jal sceSifCallRpc\n"
                     "nop\n"
                     "addiu $sp, $sp, 48\n"
                     ".set reorder\n"
                     : "=r"(v0)
                     : "r"(p)
                     : "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
                       "$15", "$24", "$25", "$31", "memory");
    return v0;
}
#endif

static struct SifClient libsd, own;
static struct SifServer server;
static struct SifQueue queue;
static unsigned int serverBuffer[16] __attribute__((aligned(16)));
static unsigned int reply[4] __attribute__((aligned(16))) = {0x52455059, 2, 3, 4};
static unsigned int sendBytes[4] __attribute__((aligned(16))) = {0x64636261, 0, 0, 0};
static unsigned int receive[4] __attribute__((aligned(16)));
static volatile unsigned int endRuns, endParam, serverRuns, serverFno, serverSize;

static void endFunction(void* param) {
    ++endRuns;
    endParam = (unsigned int)param;
}

static void* serverFunction(unsigned int fno, void* buffer, int size) {
    ++serverRuns;
    serverFno = fno;
    serverSize = (unsigned int)size;
    (void)buffer;
    return reply;
}

static unsigned int dmaDescriptor[4] __attribute__((aligned(16))) = {0x100000, 0x80000, 0, 0};
static volatile unsigned int dmacRuns, dmacCause;

static int dmacHandler(int cause) {
    ++dmacRuns;
    dmacCause = (unsigned int)cause;
    return 0;
}

/* ReferSemaStatus (71): the count. */
static int semaCount(int id) {
    struct SemaParam p = {0, 0, 0, 0, 0, 0};
    vx_syscall(71, id, (int)&p, 0, 0);
    return p.count;
}

int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = sceSifInitRpc(0);
    r[n++] = sceSifBindRpc(&libsd, LIBSD_SID, 0);
    r[n++] = libsd.words[9];
    r[n++] = sceSifLoadModule("cdrom0:\\MODULES\\LIBSD.IRX;1", 0, 0);
    r[n++] = sceSifBindRpc(&libsd, LIBSD_SID, 0);
    r[n++] = libsd.words[9] != 0;

    const int sema = vx_create_sema();
    libsd.words[2] = (unsigned int)sema;
    r[n++] = CALL_RPC(&libsd, 1, 0, sendBytes, 16, receive, 16, endFunction, (void*)0x55);
    r[n++] = endRuns;
    r[n++] = endParam;
    r[n++] = semaCount(sema);
    r[n++] = CALL_RPC(&libsd, 2, 0, sendBytes, 16, receive, 16, 0, 0);
    r[n++] = endRuns;

    sceSifSetRpcQueue(&queue, vx_syscall(47, 0, 0, 0, 0) /* GetThreadId */);
    r[n++] = sceSifRegisterRpc(&server, OWN_SID, serverFunction, serverBuffer, 0, 0, &queue);
    r[n++] = sceSifBindRpc(&own, OWN_SID, 0);
    r[n++] = own.words[9] == (unsigned int)&server;
    r[n++] = CALL_RPC(&own, 7, 0, sendBytes, 4, receive, 16, endFunction, (void*)0x66);
    r[n++] = serverRuns;
    r[n++] = serverFno;
    r[n++] = serverSize;
    r[n++] = serverBuffer[0];
    r[n++] = receive[0];
    r[n++] = endRuns;
    r[n++] = sceSifCheckStatRpc(&own);

    /* AddDmacHandler (18) and EnableDmac (22) for the SIF0 channel's cause. */
    vx_syscall(18, 5, (int)dmacHandler, 0, 0);
    vx_syscall(22, 5, 0, 0, 0);
    const int id = sceSifSetDma(dmaDescriptor, 1);
    r[n++] = id > 0 && id != GUEST_COPY_RESULT + 2;
    for (unsigned int spin = 0; dmacRuns == 0 && spin < 100000000u; ++spin) {
    }
    r[n++] = dmacRuns;
    r[n++] = dmacCause;
    return n;
}
#endif
