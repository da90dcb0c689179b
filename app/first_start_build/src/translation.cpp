/*
 * Translates the game's code one set at a time with mipxlate, and judges a run by its log and
 * generated sources as well as its exit code. Index 0 is the resident set, 1 the audit set, and
 * from 2 on come the overlay sets, which first get a combined ELF and a configuration written for
 * them. Several threads can translate sets of one context: the first failure is stored under the
 * context's mutex and sets the stop flag, which ends the other runs. Failed or not, a set then
 * counts as done in the progress report.
 */
#include "veskar2/combined_elf.h"
#include "veskar2/game_code_build.h"
#include "veskar2/recomp_config.h"

#include <mutex>

namespace veskar2 {

namespace fs = std::filesystem;

// False comes with the reason in error; on true, error is left as it was. A folder that cannot be
// listed is thrown as a filesystem_error instead.
bool checkRecompilerOutput(const fs::path& log, const fs::path& output, std::string& error) {
    std::string text;
    // Both phrases must be present, so an unreadable log or one cut short before its summary fails
    // as well. They have to match the recompiler's wording to the letter.
    if (!readWholeFile(log, text) || text.find("Unhandled instructions: 0") == std::string::npos ||
        text.find("skipped: 0, decode failures: 0") == std::string::npos) {
        error = "the recompiler reported unhandled instructions or skipped functions";
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(output / "register_functions.cpp", ec)) {
        error = "no register_functions.cpp";
        return false;
    }
    // The listing does not descend into subfolders. The check of the resident set in gen therefore
    // stays out of gen/audit and gen/ovl, where other sets may still be writing.
    fs::directory_iterator it(output, ec);
    if (ec) {
        throw fs::filesystem_error("directory_iterator::directory_iterator", output, ec);
    }
    for (fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        if (path.extension() == ".cpp") {
            std::string source;
            if (readWholeFile(path, source) && source.find("// ERROR") != std::string::npos) {
                error = "// ERROR in " + path.filename().string();
                return false;
            }
        }
        it.increment(ec);
        if (ec) {
            throw fs::filesystem_error("directory_iterator::operator++", output, ec);
        }
    }
    return true;
}

namespace {

std::string exitReason(int code) {
    return "exit code " + std::to_string(code);
}

// Translates one set; the reason it failed, or "".
std::string runSet(TranslationContext& c, std::size_t index, std::string& setName) {
    const Builder& builder = *c.builder;
    const std::string mipxlate = (builder.paths().compilerFolder / "mipxlate").string();
    std::string error;
    if (index == 0) {
        // Filled in before any step that can fail, because translateSet puts it in front of the
        // reason.
        setName = "resident set";
        const fs::path log = c.logs / "recomp-resident.log";
        const int code = runTool(builder.job(), {mipxlate, "../ana/veskar2.toml"}, c.gen, log,
                                 c.environment, builder.stopFlag());
        if (code != 0) {
            return exitReason(code);
        }
        return checkRecompilerOutput(log, c.gen, error) ? "" : error;
    }
    if (index == 1) {
        setName = "audit set";
        const fs::path log = c.logs / "recomp-audit.log";
        const fs::path folder = c.gen / "audit";
        // The configuration path starts from the working folder: two levels up from gen/audit,
        // where the resident run in gen needs one.
        const int code = runTool(builder.job(), {mipxlate, "../../ana/audit.toml"}, folder, log,
                                 c.environment, builder.stopFlag());
        if (code != 0) {
            return exitReason(code);
        }
        if (!checkRecompilerOutput(log, folder, error)) {
            return error;
        }
        std::string text;
        readWholeFile(log, text);
        // The count must match the number of audit rows exactly. With 12 rows the log has to say
        // "recompiled: 12, stubs: 0", so a function that was left out or turned into a stub fails
        // the set.
        if (text.find("recompiled: " + std::to_string(c.auditRows) + ", stubs: 0") ==
            std::string::npos) {
            return "not every audited function was recompiled";
        }
        return "";
    }

    // The resident and audit sets take the first two numbers, so index 2 is the first overlay set.
    const auto& [id, overlay] = (*c.overlaySets)[index - 2];
    setName = "overlay set " + id;
    const fs::path elfFolder = c.elf / id;
    const fs::path genFolder = c.gen / "ovl" / id;
    std::error_code ec;
    fs::create_directories(elfFolder, ec);
    fs::create_directories(genFolder, ec);
    const std::string elfName = "SLUS_297.13.ovl" + id + ".elf";
    const fs::path elfPath = elfFolder / elfName;
    // The combined ELF is large and only the recompiler reads it.
    struct RemoveAfter {
        fs::path path;
        // Runs on every way out of runSet from here on, early returns and exceptions included. It
        // is set up before the ELF is written, so a partly written one goes too; having no file to
        // remove is not an error.
        ~RemoveAfter() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeAfter{elfPath};

    std::string image;
    if (!embedOverlays(c.bootProgram, {std::cref(*c.appOverlay), std::cref(*overlay)}, image,
                       error)) {
        return "combined ELF: " + error;
    }
    if (!writeWholeFile(elfPath, image)) {
        return "combined ELF: ";
    }
    fs::copy_file(builder.paths().compilerFolder / "rows" / "ovl" / (id + ".csv"),
                  elfFolder / "overlay.csv", fs::copy_options::overwrite_existing, ec);
    // Paths are seen from genFolder, the tool's working folder. For id 002 that is gen/ovl/002,
    // and three levels up lead to the folder holding both gen and elf. Moving either folder means
    // changing this prefix.
    const std::string prefix = "../../../elf/" + id + "/";
    // A failed copy is seen first through ec, and the configuration is then not written.
    if (ec || !writeWholeFile(
                  elfFolder / "overlay.toml",
                  overlayConfigText(*overlay, id, prefix + elfName, prefix + "overlay.csv", "."))) {
        return "could not write its config";
    }
    const fs::path log = c.logs / ("recomp-ovl" + id + ".log");
    const int code = runTool(builder.job(), {mipxlate, prefix + "overlay.toml"}, genFolder, log,
                             c.environment, builder.stopFlag());
    if (code != 0) {
        return exitReason(code);
    }
    return checkRecompilerOutput(log, genFolder, error) ? "" : error;
}

} // namespace

void translateSet(TranslationContext& c, std::size_t index) {
    std::string setName;
    const std::string reason = runSet(c, index, setName);
    BuildStopFlag& stop = c.builder->stopFlag();
    // Once the flag is set, a failure may just be a tool killed by the stop, which runTool reports
    // as -1. Recording it would show the user "exit code -1" instead of the real cause.
    if (!reason.empty() && stop.load() == 0) {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Two sets can both pass the flag test above before either sets it; this test under the
        // lock keeps the first reason.
        if (c.firstError.empty()) {
            c.firstError = setName + ": " + reason;
        }
        stop.exchange(1);
    }
    // The count and its line go out together: the console drops a line that
    // does not move on, so lines out of order would lose one.
    static std::mutex order;
    const std::lock_guard<std::mutex> hold(order);
    const std::uint64_t done = ++c.done;
    // The translation covers the stretch from 0.04 to 0.15 of the whole build. With 10 sets, the
    // fifth gives 0.04 + 0.11 * 0.5 = 0.095 and the tenth 0.15.
    c.builder->log().progress(0.04 +
                                  0.11 * static_cast<double>(done) / static_cast<double>(c.total),
                              "Translating the game's code (" + std::to_string(done) + " of " +
                                  std::to_string(c.total) + ")");
}

} // namespace veskar2
