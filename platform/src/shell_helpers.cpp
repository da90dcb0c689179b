#include "platform/shell_helpers.h"

#include "platform/fs_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace veskar2 {
namespace {

bool syncPath(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::filesystem::path launcherCardFolderValue;
int launcherUiScaleValue = 0;

} // namespace

bool openFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path p = fsPath(folder);
    if (p.empty()) {
        return false;
    }
    std::filesystem::create_directories(p, ec);
    const std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    if (ec || !absolute.is_absolute() || !std::filesystem::is_directory(absolute, ec)) {
        return false;
    }
    // An absolute path starts with '/', so xdg-open cannot take it for an
    // option; no shell sees it.
    std::string arg = absolute.lexically_normal().native();
    char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    // Reap the child so that it does not stay behind as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool replaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    const std::filesystem::path from = fsPath(source);
    const std::filesystem::path to = fsPath(target);
    if (!syncPath(from, O_RDONLY)) {
        return false;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    std::filesystem::path folder = to.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The rename has happened; a folder that cannot be flushed does not undo it.
    syncPath(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

std::vector<std::string> ownArguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        args.push_back(arg);
    }
    return args;
}

bool startProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return false;
    }
    std::vector<std::string> store = argv;
    std::vector<char*> pointers;
    for (std::string& a : store) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

void setLauncherCardFolder(const std::filesystem::path& folder) {
    launcherCardFolderValue = folder;
}

const std::filesystem::path& launcherCardFolder() {
    return launcherCardFolderValue;
}

void setLauncherUiScale(int percent) {
    launcherUiScaleValue = percent;
}

int launcherUiScale() {
    return launcherUiScaleValue;
}

} // namespace veskar2
