#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace veskar2 {

// The running kernel's release text; empty when the system does not tell.
std::string kernelRelease();

// Processors online now; 0 when the system does not tell.
unsigned onlineProcessorCount();
// Processors the calling thread may run on (its affinity, which a process
// started under taskset or a container's CPU set inherits); the online
// count when the system does not tell.
unsigned usableProcessorCount();

// Whether the file system holding the path is a network one (NFS, SMB/CIFS,
// NCP, AFS, Coda, 9P, GPFS, Lustre). False when it cannot tell.
bool isOnNetworkFileSystem(const std::filesystem::path& path);

// The major and minor numbers of the device that holds the path; links are
// followed.
struct DeviceNumbers {
    unsigned major = 0;
    unsigned minor = 0;
};
std::optional<DeviceNumbers> deviceHolding(const std::filesystem::path& path);

// CPU time the calling thread has used, from its CPU-time clock; 0 when the
// system does not tell.
std::uint64_t threadCpuClockNs();
// The same time as the system's usage accounting counts it (user plus
// system, in microsecond steps); nothing when the system does not tell.
std::optional<std::uint64_t> threadUsageNs();
// CPU time another thread of this process has used, from its CPU-time
// clock; 0 when the system does not tell.
std::uint64_t threadCpuTimeNs(std::thread::native_handle_type thread);
// The processor the calling thread runs on now; -1 when the system does not
// tell.
int currentProcessor();

// This process's number as the system knows it.
long currentProcessId();
// The calling thread's number as the system knows it (not pthread's handle).
long currentThreadId();
// Whether a debugger (any tracer) is attached to this process now. Reads
// /proc with plain system calls and no allocation, so a failing assertion
// may ask it.
bool debuggerAttached();
// Whether a process of that number exists now, one this process may not
// signal included.
bool processRunning(long processId);

// A shared library given by name, loaded as the system's loader finds it
// (the program's own search path first) and released again: the file it
// came from, or, when it did not load, whether it was found at all and the
// loader's reason. A library of dependencies, when given and present, is
// loaded first with its symbols global, as a user of the library that
// stages its dependencies loads it, and released after.
struct SharedLibraryProbe {
    std::filesystem::path path;
    bool found = false;
    std::string error;
};
SharedLibraryProbe probeSharedLibrary(const char* name,
                                      const std::filesystem::path& dependencies = {});

// Time each processor spent idle and in all, in the system's accounting
// units, for processors 0-63 (index = processor number; count = the highest
// number seen + 1). False when the system does not tell.
struct ProcessorTimes {
    unsigned count = 0;
    std::uint64_t idle[64] = {};
    std::uint64_t total[64] = {};
};
bool readProcessorTimes(ProcessorTimes& out);
// The same from the text of the system's processor statistics.
bool parseProcessorTimes(const std::string& text, ProcessorTimes& out);
// Another logical processor of the same core as processor 0-63; -1 when it
// has none or the system does not tell. Read once.
int smtSibling(int processor);
// The first number other than `self` in a processor list such as "0,8" or
// "2-3"; -1 when there is none.
int otherProcessorInList(const std::string& list, int self);

// Sets an environment variable for this process and the programs it starts;
// an existing value is kept unless `replace`.
void setEnvironmentValue(const char* name, const std::string& value, bool replace);

} // namespace veskar2
