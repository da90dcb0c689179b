#pragma once

// The one GS local memory of the test program: only one wrapped memory range
// may exist at a time.

#include "orvex/GS/GSLocalMemory.h"

inline OrvexGs::GSLocalMemory& SharedLocalMemory() {
    static OrvexGs::GSLocalMemory mem;
    return mem;
}
