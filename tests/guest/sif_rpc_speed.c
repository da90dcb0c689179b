/* SIF RPC round trips to the libsd service from a guest loop, without an
   end function, or with one when built with -DWITH_END=1. Built with the
   test programs, run by hand (see CMakeLists.txt). */
#include "guest_test.h"

/* Makes a fixed number of calls on one bound client and reports how many returned 0, then whether
   the end function ran as often as the build expects. The client has to be bound before the first
   call. The host build gives the two results of a run in which every call succeeds. */
#define CALLS 200000u
#ifndef WITH_END
#define WITH_END 0
#endif

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    r[0] = CALLS;
    r[1] = 1;
    return 2;
}
#else

struct SifClient {
    unsigned int words[10];
} __attribute__((aligned(16)));

__attribute__((noipa)) int sceSifInitRpc(int mode) {
    return mode + 1;
}
__attribute__((noipa)) int sceSifBindRpc(struct SifClient* c, unsigned int sid, int mode) {
    return (int)sid + mode + (c != 0);
}
__attribute__((noipa)) int sceSifLoadModule(const char* path, int length, const char* args) {
    return length + (path != args);
}
/* With the arguments used below this copy returns 36, or 37 with an end function, so a call it
   answers is not counted as done. */
__attribute__((noipa)) int sceSifCallRpc(struct SifClient* c, int fno, int mode, void* send,
                                         int ssize, void* recv, int rsize, void (*end)(void*),
                                         void* endParam) {
    return 1 + fno + mode + ssize + rsize + (send != recv) + (end != 0) + (endParam != 0) +
           (c != 0);
}

static struct SifClient client;
static unsigned int sendBytes[4] __attribute__((aligned(16))) = {1, 2, 3, 4};
static unsigned int receive[4] __attribute__((aligned(16)));
static volatile unsigned int endRuns;

static void endFunction(void* param) {
    (void)param;
    ++endRuns;
}

int vx_program(unsigned int* r) {
    sceSifInitRpc(0);
    sceSifLoadModule("cdrom0:\\MODULES\\LIBSD.IRX;1", 0, 0);
    /* A bind can return 0 and still leave words[9] zero, so the word ends the loop, not the
       result. */
    while (client.words[9] == 0)
        sceSifBindRpc(&client, 0x80000701u, 0);
    unsigned int done = 0;
    for (unsigned int i = 0; i < CALLS; ++i)
        done += sceSifCallRpc(&client, 1, 0, sendBytes, 16, receive, 16, WITH_END ? endFunction : 0,
                              0) == 0;
    r[0] = done;
    r[1] = endRuns == (WITH_END ? CALLS : 0u);
    return 2;
}
#endif
