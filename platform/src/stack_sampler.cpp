#define UNW_LOCAL_ONLY
#include "platform/stack_sampler.h"

#include <libunwind.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace veskar2 {

namespace {

// Where the interrupted thread writes; armed only while a sample is asked
// for.
struct StackSlot {
    std::uint64_t* frames = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t depth = 0;
};

StackSlot slot;
std::atomic<bool> armed{false};
sem_t sampleDone;

int sampleSignal() {
    return SIGRTMIN + 4;
}

void onSampleSignal(int, siginfo_t*, void* context) {
    if (!armed.load(std::memory_order_acquire)) {
        return;
    }
    const int savedErrno = errno;
    std::uint32_t depth = 0;
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) ==
        0) {
        while (depth < slot.capacity) {
            unw_word_t ip = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
                break;
            }
            slot.frames[depth++] = ip;
            unw_proc_info_t info{};
            const bool first = depth == 1;
            // Without unwind data libunwind on x86-64 does not fail: it names a
            // one-byte procedure at the ip, and its step then follows rbp,
            // which in code that keeps no frame of its own is the caller's
            // and skips the caller.
            const bool noInfo =
                first && (unw_get_proc_info(&cursor, &info) != 0 || info.start_ip == 0 ||
                          (info.start_ip == ip && info.end_ip == ip + 1));
            if (noInfo || (first && unw_step(&cursor) <= 0)) {
                // Generated code has no unwind data: its caller's return
                // address is at the top of the stack.
                const auto* uc = static_cast<const ucontext_t*>(context);
                const auto* sp = reinterpret_cast<const std::uint64_t*>(
                    static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
                if (sp != nullptr && sp[0] != 0 && depth < slot.capacity) {
                    slot.frames[depth++] = sp[0];
                }
                break;
            }
            if (!first && unw_step(&cursor) <= 0) {
                break;
            }
        }
    }
    slot.depth = depth;
    sem_post(&sampleDone);
    errno = savedErrno;
}

} // namespace

long findThreadNamed(const std::string& name) {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return static_cast<long>(std::atoll(it->path().filename().c_str()));
        }
    }
    return 0;
}

bool prepareStackSampling() {
    static const bool installed = [] {
        sem_init(&sampleDone, 0, 0);
        unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
        struct sigaction action {};
        action.sa_sigaction = onSampleSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(sampleSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

bool sampleThreadStack(long threadId, std::uint64_t* frames, std::uint32_t capacity,
                       std::uint32_t& depth) {
    slot.frames = frames;
    slot.capacity = capacity;
    slot.depth = 0;
    armed.store(true, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(threadId), sampleSignal()) != 0) {
        armed.store(false);
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    int waited = 0;
    while ((waited = sem_timedwait(&sampleDone, &deadline)) != 0 && errno == EINTR) {
    }
    armed.store(false, std::memory_order_release);
    if (waited != 0) {
        return false; // the thread has gone or does not answer
    }
    depth = slot.depth;
    return true;
}

} // namespace veskar2
