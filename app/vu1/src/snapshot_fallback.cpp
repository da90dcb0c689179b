// Until qnvu saves and restores its VU1 state, every state is refused: a
// replay that cannot put the live engine back exactly must not run.

#include "qnvu_snapshot.h"

__attribute__((weak)) void qnvuSnapshotReset() {}
__attribute__((weak)) void qnvuSnapshotSave(std::vector<std::uint8_t>& out) {
    out.clear();
}
__attribute__((weak)) bool qnvuSnapshotLoad(const std::vector<std::uint8_t>&) {
    return false;
}
