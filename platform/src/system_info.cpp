#include "platform/system_info.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace veskar2 {

namespace {

// Magic numbers of the network file systems, as statfs gives them.
bool isNetworkFileSystem(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x564C:     // NCP
    case 0x5346414F: // AFS
    case 0x73757245: // Coda
    case 0x01021997: // 9P
    case 0x47504653: // GPFS
    case 0x0BD00BD0: // Lustre
        return true;
    default:
        return false;
    }
}

} // namespace

std::string kernelRelease() {
    utsname names{};
    return ::uname(&names) == 0 ? names.release : "";
}

unsigned onlineProcessorCount() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 0;
}

unsigned usableProcessorCount() {
    // A set sized for the configured processors, grown while the kernel's
    // mask is larger (EINVAL).
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    for (int processors = configured > 0 ? static_cast<int>(configured) : 1024;
         processors <= (1 << 16); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, set);
        const int result = ::sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (result == 0 && count > 0) {
            return static_cast<unsigned>(count);
        }
        if (result != 0 && error != EINVAL) {
            break;
        }
    }
    return onlineProcessorCount();
}

bool isOnNetworkFileSystem(const std::filesystem::path& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && isNetworkFileSystem(info.f_type);
}

std::uint64_t threadCpuClockNs() {
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t threadCpuTimeNs(std::thread::native_handle_type thread) {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &t) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::optional<std::uint64_t> threadUsageNs() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
        return std::nullopt;
    }
    const auto toNs = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull +
               static_cast<std::uint64_t>(t.tv_usec) * 1000ull;
    };
    return toNs(usage.ru_utime) + toNs(usage.ru_stime);
}

long currentProcessId() {
    return static_cast<long>(::getpid());
}

long currentThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

bool debuggerAttached() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (used == sizeof(buffer) - 1) {
            break;
        }
    }
    ::close(fd);
    buffer[used] = '\0';
    const char* field = std::strstr(buffer, "TracerPid:");
    if (field == nullptr) {
        return false;
    }
    return std::strtol(field + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

bool processRunning(long processId) {
    if (processId <= 0 || processId > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

int currentProcessor() {
    return ::sched_getcpu();
}

bool parseProcessorTimes(const std::string& text, ProcessorTimes& out) {
    ProcessorTimes times;
    std::istringstream lines(text);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line.substr(3));
        unsigned index = 0;
        // user nice system idle iowait irq softirq steal; guest time is
        // already inside user and nice.
        std::uint64_t v[8] = {};
        if (!(fields >> index >> v[0] >> v[1] >> v[2] >> v[3])) {
            continue;
        }
        for (int k = 4; k < 8 && (fields >> v[k]); ++k) {
        }
        if (index >= 64) {
            continue;
        }
        times.idle[index] = v[3] + v[4];
        std::uint64_t total = 0;
        for (std::uint64_t x : v) {
            total += x;
        }
        times.total[index] = total;
        times.count = std::max(times.count, index + 1);
        any = true;
    }
    if (!any) {
        return false;
    }
    out = times;
    return true;
}

bool readProcessorTimes(ProcessorTimes& out) {
    std::ifstream in("/proc/stat");
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseProcessorTimes(text.str(), out);
}

int otherProcessorInList(const std::string& list, int self) {
    std::size_t i = 0;
    while (i < list.size()) {
        char* end = nullptr;
        const long first = std::strtol(list.c_str() + i, &end, 10);
        if (end == list.c_str() + i) {
            return -1;
        }
        long last = first;
        i = static_cast<std::size_t>(end - list.c_str());
        if (i < list.size() && list[i] == '-') {
            ++i;
            last = std::strtol(list.c_str() + i, &end, 10);
            if (end == list.c_str() + i) {
                return -1;
            }
            i = static_cast<std::size_t>(end - list.c_str());
        }
        for (long p = first; p <= last && p < 4096; ++p) {
            if (p != self && p >= 0) {
                return static_cast<int>(p);
            }
        }
        while (i < list.size() && (list[i] == ',' || list[i] == '\n' || list[i] == ' ')) {
            ++i;
        }
    }
    return -1;
}

int smtSibling(int processor) {
    static int siblings[64];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int p = 0; p < 64; ++p) {
            std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(p) +
                             "/topology/thread_siblings_list");
            std::string list;
            siblings[p] = (in && std::getline(in, list)) ? otherProcessorInList(list, p) : -1;
        }
    });
    return processor >= 0 && processor < 64 ? siblings[processor] : -1;
}

void setEnvironmentValue(const char* name, const std::string& value, bool replace) {
    ::setenv(name, value.c_str(), replace ? 1 : 0);
}

std::optional<DeviceNumbers> deviceHolding(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return DeviceNumbers{::major(info.st_dev), ::minor(info.st_dev)};
}

SharedLibraryProbe probeSharedLibrary(const char* name, const std::filesystem::path& dependencies) {
    SharedLibraryProbe probe;
    std::error_code ec;
    void* staged = !dependencies.empty() && std::filesystem::is_regular_file(dependencies, ec)
                       ? ::dlopen(dependencies.c_str(), RTLD_NOW | RTLD_GLOBAL)
                       : nullptr;
    struct Release {
        void* handle;
        ~Release() {
            if (handle != nullptr) {
                ::dlclose(handle);
            }
        }
    } releaseStaged{staged};
    void* library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        probe.error = error != nullptr ? error : "not loaded";
        probe.found = probe.error.find("cannot open shared object file") == std::string::npos;
        return probe;
    }
    probe.found = true;
    struct link_map* map = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        probe.path = map->l_name;
    }
    ::dlclose(library);
    return probe;
}

} // namespace veskar2
