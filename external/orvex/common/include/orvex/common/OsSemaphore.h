#pragma once

// An unnamed counting semaphore: initial count 0, up to 0x7FFFFFFF.

#include <semaphore.h>

class OsSemaphore {
public:
    OsSemaphore();
    ~OsSemaphore();
    OsSemaphore(const OsSemaphore&) = delete;
    OsSemaphore& operator=(const OsSemaphore&) = delete;

    // Releases the semaphore once.
    void Signal();
    // Waits without a time limit until the count is above 0, then takes one.
    void Wait();
    // Takes one when the count is above 0; never waits.
    bool TryWait();

private:
    sem_t m_semaphore;
};
