// Built for baseline x86-64 (see CMakeLists.txt) and kept to the C library:
// the processor gate calls it before the processor check has passed.
#include "platform/early_exit.h"

#include <errno.h>
#include <unistd.h>

namespace veskar2 {

void writeToStandardError(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void exitAtOnce(int code) {
    _exit(code);
}

} // namespace veskar2
