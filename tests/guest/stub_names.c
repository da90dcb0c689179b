/* A library routine under the name with one leading underscore that the
   analyzer's name rule accepts: it must be bound to the runtime's handler.
   The guest copy gives itself away by its result, so a run of the guest
   code instead of the handler shows in the results. */
#include "guest_test.h"

#ifdef VX_HOST
struct SemaParam {
    int count;
    int maxCount;
    int initCount;
    int waitThreads;
    unsigned int attr;
    unsigned int option;
};
#endif

#define GUEST_COPY_RESULT 0x7777

__attribute__((noipa)) int _CreateSema(struct SemaParam* param) {
#ifdef VX_HOST
    (void)param;
    return 1; /* some valid semaphore id */
#else
    /* Never runs: the handler stands in for the whole routine. */
    return param != 0 ? GUEST_COPY_RESULT : 0;
#endif
}

int vx_program(unsigned int* r) {
    int n = 0;
    struct SemaParam sp = {0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const int id = _CreateSema(&sp);
        r[n++] = id > 0 && id != GUEST_COPY_RESULT;
    }
    return n;
}
