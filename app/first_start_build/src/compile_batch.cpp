/*
 * Supplies the compile step of the game code: the clang flags, the sorted list of sources, and the
 * running of one compile job per call. Calls to compileBatch share one CompileContext and may
 * overlap: the error text is guarded by the context's mutex, the progress count by one lock common
 * to all calls. The first failure raises the builder's stop flag, which is also handed to each
 * tool run.
 */
#include "veskar2/game_code_build.h"

#include "abi/code_sets.h"

#include <algorithm>
#include <mutex>

namespace veskar2 {

namespace fs = std::filesystem;

std::vector<std::string> clangFlags(const fs::path& compilerFolder) {
    return codeSetClangFlags(clangResourceFolder(compilerFolder).string());
}

// A folder that cannot be opened gives an empty list. An error after listing has begun throws
// instead, so that part of a folder is not taken for the whole.
std::vector<fs::path> listCppFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return files;
    }
    for (fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        std::error_code statusError;
        const fs::file_status status = it->status(statusError);
        if (statusError && statusError != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("directory_entry::status", path, statusError);
        }
        // path::extension() already treats a leading dot as part of the name.
        if (!statusError && fs::is_regular_file(status) && path.extension() == ".cpp") {
            files.push_back(path);
        }
        it.increment(ec);
        if (ec) {
            throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
        }
    }
    // The order in which a directory lists its files is not fixed, so sorting by name makes the
    // result repeatable.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return files;
}

void compileBatch(CompileContext& c, std::size_t index) {
    const Builder::CompileJob& job = (*c.jobs)[index];
    const Builder& builder = *c.builder;
    BuildStopFlag& stop = builder.stopFlag();
    const fs::path log = job.object.string() + ".log";
    const int code =
        runTool(builder.job(), job.argv, builder.paths().workFolder, log, c.environment, stop);
    // Once the stop flag is up, a non-zero exit may come from the stop itself, so it is not
    // recorded as a compile error.
    if (code != 0 && stop.load() == 0) {
        std::string text;
        if (!readWholeFile(log, text)) {
            text.clear();
        }
        std::lock_guard<std::mutex> lock(c.mutex);
        // Several jobs can fail before the stop takes hold. The first one supplies the message and
        // up to 4000 characters of its tool output.
        if (c.firstError.empty()) {
            c.firstError = "compiling " + job.object.parent_path().filename().string() + "/" +
                           job.object.filename().string() + " failed (exit " +
                           std::to_string(code) + ")";
            builder.log().line(text.substr(0, 4000));
        }
        stop.exchange(1);
    }
    // The count and its line go out together: the console drops a line that
    // does not move on, so lines out of order would lose one.
    static std::mutex order;
    const std::lock_guard<std::mutex> hold(order);
    const std::uint64_t done = ++c.done;
    const std::size_t total = c.jobs->size();
    // Compiling fills the bar from 0.15 to 0.95: job 50 of 200 reports 0.15 + 0.8 * 0.25 = 0.35.
    builder.log().progress(0.15 + 0.8 * static_cast<double>(done) / static_cast<double>(total),
                           "Compiling the game's code (" + std::to_string(done) + " of " +
                               std::to_string(total) + ")");
}

} // namespace veskar2
