/* An IRX that calls a function another module exports, then leaves. */
#include "irx_kit.h"

int kit_add(int a, int b);

int _start(int argc, char** argv) {
    printf("kituser kit_add=%d\n", kit_add(2, 3));
    return 1;
}
