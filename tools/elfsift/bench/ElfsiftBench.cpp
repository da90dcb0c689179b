// Times elfsift on a large ELF next to `objdump -d` on the same file: wall
// time and peak memory of each, as separate processes, best of several runs.
//
// usage: elfsift_bench <elfsift> <objdump> <elf> [runs]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;
    long peakKiB = 0;
    int status = 0;
};

Sample runOnce(std::vector<std::string> args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    Sample s;
    struct rusage usage {};
    ::wait4(pid, &s.status, 0, &usage);
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.peakKiB = usage.ru_maxrss;
    return s;
}

Sample best(const std::vector<std::string>& args, int runs) {
    Sample result;
    result.seconds = 1e30;
    for (int i = 0; i < runs; ++i) {
        const Sample s = runOnce(args);
        if (s.status != 0) {
            std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), s.status);
            std::exit(1);
        }
        result.seconds = std::min(result.seconds, s.seconds);
        result.peakKiB = std::max(result.peakKiB, s.peakKiB);
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: elfsift_bench <elfsift> <objdump> <elf> [runs]\n");
        return 2;
    }
    const std::string elfsift = argv[1], objdump = argv[2], elf = argv[3];
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const std::string toml =
        (std::filesystem::temp_directory_path() / "elfsift_bench.toml").string();

    std::printf("input: %s (%ju bytes)\n", elf.c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(elf)));
    const Sample a = best({elfsift, elf, toml}, runs);
    const Sample b = best({objdump, "-d", elf}, runs);
    std::printf("%-22s %10s %14s\n", "", "wall (s)", "peak RSS (MiB)");
    std::printf("%-22s %10.3f %14.1f\n", "elfsift", a.seconds, a.peakKiB / 1024.0);
    std::printf("%-22s %10.3f %14.1f\n", "objdump -d", b.seconds, b.peakKiB / 1024.0);
    std::filesystem::remove(toml);
    return 0;
}
