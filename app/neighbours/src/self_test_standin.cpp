/*
 * Answers that no self-test is available and returns 0 from running one.
 */
#include "veskar2/diagnostics.h"

namespace veskar2 {

int runSelfTest(PS2Runtime*) {
    return 0;
}

bool selfTestAvailable() {
    return false;
}

} // namespace veskar2
