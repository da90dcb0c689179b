/* An IRX that prints its arguments, exports kitlib and serves an RPC from
   a thread of its own. KIT_SID picks the server id; KIT_KSEG0 registers the
   receive buffer through its kernel-segment address; KIT_FAULT_IN_START ends
   the start in a breakpoint exception once the library and the thread are
   made. */
#include "irx_kit.h"

#ifndef KIT_SID
#define KIT_SID 0x4B495430
#endif

extern char kitlib_exports[];

static u32 buffer[64];
static struct irx_rpc_server server;
static struct irx_rpc_queue queue;

static void* serve(int function, void* data, int size) {
    u32* words = data;
    printf("kitsrv rpc %d size %d word %u\n", function, size, words[0]);
    words[0] = words[0] * 2 + function;
    words[1] = 0x600DF00D;
    return data;
}

static void server_thread(void* argument) {
    void* receive = buffer;
#ifdef KIT_KSEG0
    receive = (void*)((u32)buffer | 0x80000000u);
#endif
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, KIT_SID, serve, receive, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

int kit_add(int a, int b) {
    return a + b + 1000;
}

int kit_nothing(void) {
    return 0;
}

int _start(int argc, char** argv) {
    struct irx_thread_param param;
    int i, thread;
    printf("kitsrv %s argc=%d\n", argv[0], argc);
    for (i = 1; i < argc; i++)
        printf("kitsrv arg %d=%s|\n", i, argv[i]);
    if (RegisterLibraryEntries(kitlib_exports) != 0)
        return 1;
    param.attr = 0x02000000;
    param.option = 0;
    param.entry = server_thread;
    param.stack_size = 0x800;
    param.priority = 40;
    thread = CreateThread(&param);
    if (thread <= 0)
        return 1;
    StartThread(thread, 0);
#ifdef KIT_FAULT_IN_START
    __builtin_trap();
#endif
    return 2;
}
