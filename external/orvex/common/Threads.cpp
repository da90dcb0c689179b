#include "orvex/common/Threading.h"

#include <climits>
#include <cstring>
#include <new>

#include <sched.h>
#include <unistd.h>

#include "orvex/common/Assertions.h"

namespace {

constexpr const char* kSourcePath = "external/orvex/common/Threads";
constexpr std::size_t kThreadNameBytes = 15;

std::size_t stackSizeFor(std::uint32_t requested) {
    std::size_t bytes = requested;
    if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
        bytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    }
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t pageBytes = page > 0 ? static_cast<std::size_t>(page) : 4096u;
    return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

} // namespace

namespace Threading {

Thread::~Thread() {
    if (m_running) {
        assertionFailed(kSourcePath, __LINE__, "Threading::Thread::~Thread",
                        "Thread should be detached or joined at destruction");
        // The thread runs on by itself.
        pthread_detach(m_thread);
    }
}

bool Thread::Start(EntryPoint function) {
    if (m_running) {
        assertionFailed(kSourcePath, __LINE__, "Threading::Thread::Start",
                        "Can't start an already-started thread");
        // Going on: the earlier thread is let go rather than leaked.
        pthread_detach(m_thread);
        m_running = false;
    }
    EntryPoint* block = new (std::nothrow) EntryPoint(std::move(function));
    if (block == nullptr) {
        return false;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete block;
        return false;
    }
    bool ok = true;
    if (m_stackSize != 0) {
        ok = pthread_attr_setstacksize(&attributes, stackSizeFor(m_stackSize)) == 0;
    }
    if (ok) {
        ok = pthread_create(&m_thread, &attributes, &Thread::threadEntry, block) == 0;
    }
    pthread_attr_destroy(&attributes);
    if (!ok) {
        delete block;
        return false;
    }
    m_running = true;
    return true;
}

void Thread::Join() {
    if (!m_running) {
        assertionFailed(kSourcePath, __LINE__, "Threading::Thread::Join",
                        "Can't join without a thread");
        return;
    }
    if (pthread_join(m_thread, nullptr) != 0) {
        assertionFailed(kSourcePath, __LINE__, "Threading::Thread::Join",
                        "WaitForSingleObject() for thread join failed");
    }
    m_running = false;
}

void* Thread::threadEntry(void* block) {
    EntryPoint* function = static_cast<EntryPoint*>(block);
    (*function)();
    delete function;
    return nullptr;
}

ThreadRef ThreadRef::CallingThread() {
    ThreadRef ref;
    ref.m_thread = pthread_self();
    ref.m_valid = true;
    return ref;
}

bool ThreadRef::SetAffinity(std::uint64_t processorMask) const {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (processorMask == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(cpu, &set);
        }
    } else {
        for (int cpu = 0; cpu < 64; ++cpu) {
            if ((processorMask >> cpu) & 1u) {
                CPU_SET(cpu, &set);
            }
        }
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

void NameCallingThread(const char* name) {
    if (name == nullptr) {
        return;
    }
    char shortName[kThreadNameBytes + 1];
    std::size_t length = std::strlen(name);
    if (length > kThreadNameBytes) {
        length = kThreadNameBytes;
        // Do not split a UTF-8 sequence: back off over continuation bytes.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(shortName, name, length);
    shortName[length] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace Threading
