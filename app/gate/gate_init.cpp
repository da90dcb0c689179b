// The processor gate runs before every other static initialiser of the
// program (priorities up to 100 belong to the C and C++ run-times). Built for
// baseline x86-64 like the test it calls.
#include "veskar2/cpu_gate.h"

__attribute__((constructor(101))) static void veskar2ProcessorGate() {
    veskar2::runProcessorGate();
}
