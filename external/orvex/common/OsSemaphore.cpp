/*
 * Wraps a POSIX semaphore that starts at zero and is shared between the threads of one process.
 */
#include "orvex/common/OsSemaphore.h"

#include <cerrno>

#include "orvex/common/Assertions.h"

namespace {
constexpr const char* kSourcePath = "external/orvex/common/OsSemaphore";
}

OsSemaphore::OsSemaphore() {
    if (sem_init(&m_semaphore, 0, 0) != 0) {
        assertionFailed(kSourcePath, __LINE__, "OsSemaphore::OsSemaphore",
                        "Failed to create a semaphore");
    }
}

OsSemaphore::~OsSemaphore() {
    sem_destroy(&m_semaphore);
}

void OsSemaphore::Signal() {
    sem_post(&m_semaphore);
}

void OsSemaphore::Wait() {
    // A signal handler can interrupt the wait with EINTR; retrying keeps that from looking like a
    // wake-up.
    while (sem_wait(&m_semaphore) != 0 && errno == EINTR) {
    }
}

// Returns false without blocking when the count is zero.
bool OsSemaphore::TryWait() {
    int result;
    while ((result = sem_trywait(&m_semaphore)) != 0 && errno == EINTR) {
    }
    return result == 0;
}
