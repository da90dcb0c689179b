#include "platform/program_paths.h"

#include <system_error>

namespace veskar2 {

std::filesystem::path modulePath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return p;
}

std::filesystem::path folderOfProgram(const std::filesystem::path& program) {
    if (program.empty()) {
        return {};
    }
    std::filesystem::path parent = program.parent_path();
    if (parent.empty()) {
        return program.has_root_path() ? program.root_path() : std::filesystem::path{};
    }
    return parent;
}

const std::filesystem::path& exeFolder() {
    static const std::filesystem::path folder = folderOfProgram(modulePath());
    return folder;
}

} // namespace veskar2
