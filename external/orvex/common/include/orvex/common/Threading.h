#pragma once

// Thin wrappers over pthreads for the Orvex engines.

#include <cstdint>
#include <functional>

#include <pthread.h>

namespace Threading {

// Runs a function object on a new thread. Join it before destroying it.
class Thread {
public:
    using EntryPoint = std::function<void()>;

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Stack size in bytes for the next Start; 0 is the system default.
    void SetStackSize(std::uint32_t bytes) { m_stackSize = bytes; }
    std::uint32_t GetStackSize() const { return m_stackSize; }

    // Starts the thread with the function; false (and no thread) when the
    // system cannot start one.
    bool Start(EntryPoint function);
    // Waits for the function to return; the object can then start again.
    void Join();

private:
    static void* threadEntry(void* block);

    pthread_t m_thread{};
    bool m_running = false;
    std::uint32_t m_stackSize = 0;
};

// The calling thread, for setting its processor affinity.
class ThreadRef {
public:
    ThreadRef() = default;
    ThreadRef(ThreadRef&& other) noexcept : m_thread(other.m_thread), m_valid(other.m_valid) {
        other.m_valid = false;
    }
    ThreadRef& operator=(ThreadRef&& other) noexcept {
        m_thread = other.m_thread;
        m_valid = other.m_valid;
        other.m_valid = false;
        return *this;
    }
    ThreadRef(const ThreadRef&) = delete;
    ThreadRef& operator=(const ThreadRef&) = delete;

    static ThreadRef CallingThread();
    bool IsValid() const { return m_valid; }

    // Pins the calling thread (call it from the thread itself) to the
    // processors of the mask; 0 means every processor. False when refused.
    bool SetAffinity(std::uint64_t processorMask) const;

private:
    pthread_t m_thread{};
    bool m_valid = false;
};

// Names the calling thread for debuggers and tools; names are cut to the
// 15 bytes the kernel keeps, at a character boundary.
void NameCallingThread(const char* name);

} // namespace Threading
