// A stand-in tool for the tool-run tests:
//   tool_helper exit N        ends with exit code N
//   tool_helper talk          a line to stdout, one to stderr, and how many
//                             bytes stdin held
//   tool_helper fds           its open descriptors
//   tool_helper env           its environment, one entry a line
//   tool_helper cwd           its working folder
//   tool_helper sleep         its pid, then sleeps
//   tool_helper fork-sleep    its pid and a sleeping child's, then sleeps
//   tool_helper signal        ends by SIGTERM
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        return 100;
    }
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "talk") {
        std::printf("to stdout\n");
        std::fflush(stdout);
        std::fprintf(stderr, "to stderr\n");
        std::size_t bytes = 0;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
            bytes += static_cast<std::size_t>(n);
        }
        std::printf("stdin %zu%s\n", bytes, n < 0 ? " error" : "");
        return 0;
    }
    if (mode == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) {
            return 101;
        }
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) {
                std::printf("%s\n", e->d_name);
            }
        }
        ::closedir(d);
        return 0;
    }
    if (mode == "env") {
        for (char** e = environ; *e != nullptr; ++e) {
            std::printf("%s\n", *e);
        }
        return 0;
    }
    if (mode == "cwd") {
        char buffer[4096];
        std::printf("%s\n", ::getcwd(buffer, sizeof buffer) ? buffer : "?");
        return 0;
    }
    if (mode == "sleep" || mode == "fork-sleep") {
        std::string pids = std::to_string(::getpid());
        if (mode == "fork-sleep") {
            const pid_t child = ::fork();
            if (child == 0) {
                ::sleep(60);
                ::_exit(0);
            }
            pids += ' ';
            pids += std::to_string(child);
        }
        std::printf("%s\n", pids.c_str());
        std::fflush(stdout);
        ::sleep(60);
        return 0;
    }
    if (mode == "signal") {
        ::raise(SIGTERM);
        return 0;
    }
    return 100;
}
