// mipxlate: translates the guest functions a recompiler configuration names
// into the C++ sources of one code set, written into the working folder.
//
//   mipxlate [--rows <function rows.csv>] <configuration.toml>
//
// The configuration is the first-start build's, or elfsift's analysis as it
// stands: that names no function rows (--rows gives them) and no code set,
// and is taken as the resident set, as the build takes it.

#include "mipxlate/CodeSet.h"
#include "mipxlate/Config.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps the bytes as they are on disk. An empty file reads as an empty string and
// still returns true, since inserting nothing sets the fail bit on the string stream, not on the
// file stream tested here.
bool readWhole(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

// Replaces an existing file. Closing before the test flushes the buffer, so a write that fails
// only at that point (a full disk, say) still comes back as false.
bool writeWhole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// Returns the exit code for main to pass on: 1 for a run that failed, where a wrong command line
// gives 2.
int fail(const std::string& message) {
    std::cerr << "mipxlate: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string rowsArgument;
    const char* configPath = nullptr;
    // Any other argument count, such as --rows with a file but no configuration (argc 3), leaves
    // configPath null and ends in the usage text.
    if (argc == 2) {
        configPath = argv[1];
    } else if (argc == 4 && std::string(argv[1]) == "--rows") {
        rowsArgument = argv[2];
        configPath = argv[3];
    }
    if (configPath == nullptr || (argc == 4 && rowsArgument.empty())) {
        std::cerr << "usage: mipxlate [--rows <function rows.csv>] <configuration.toml>\n";
        return 2;
    }
    const auto begin = std::chrono::steady_clock::now();
    std::string text;
    if (!readWhole(configPath, text))
        return fail(std::string("cannot read ") + configPath);
    mipxlate::Config config;
    std::string error;
    if (!mipxlate::parseConfig(text, config, error))
        return fail(std::string(configPath) + ": " + error);
    // Rows from the command line win over the ones the configuration names, so this has to come
    // before the check for an empty path.
    if (!rowsArgument.empty())
        config.functionRows = rowsArgument;
    // The defaults apply only when all three settings are unset. A configuration that sets just
    // one of them is left alone, and buildCodeSet refuses it for what it lacks.
    if (!config.guestAbi && config.guestSetId.empty() && config.tableRegisterFunction.empty()) {
        config.guestAbi = true;
        config.guestSetId = "resident";
        config.tableRegisterFunction = "vxRegisterResident";
    }

    std::vector<mipxlate::FunctionRow> rows;
    if (config.functionRows.empty())
        return fail("no function rows: ghidra_output names none, and no --rows was given");
    std::string rowsText;
    if (!readWhole(config.functionRows, rowsText))
        return fail("cannot read the function rows " + config.functionRows);
    if (!mipxlate::parseFunctionRows(rowsText, rows, error))
        return fail(config.functionRows + ": " + error);

    mipxlate::GuestImage image;
    if (!mipxlate::loadGuestImage(config.input, image, error))
        return fail(error);

    std::vector<mipxlate::OutputFile> files;
    mipxlate::CodeSetReport report;
    if (!mipxlate::buildCodeSet(config, rows, image, files, report, error))
        return fail(error);

    // Nothing is written until the whole set is built, so an earlier failure leaves the output
    // folder as it was.
    const std::filesystem::path folder = config.output.empty() ? "." : config.output;
    std::error_code ec;
    // With the error code passed in, a failure here does not throw; a folder that could not be
    // made shows up as the first file that cannot be written.
    std::filesystem::create_directories(folder, ec);
    uint64_t bytes = 0;
    for (const mipxlate::OutputFile& file : files) {
        if (!writeWhole(folder / file.name, file.text))
            return fail("cannot write " + (folder / file.name).string());
        bytes += file.text.size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    for (const std::string& warning : report.warnings)
        std::cout << "warning: " << warning << "\n";
    std::cout << "Code set " << config.guestSetId << ": " << report.entries << " entries, "
              << files.size() << " files, " << bytes << " bytes of C++\n";
    std::cout << "Translated " << report.instructions << " instructions in " << seconds << " s";
    // Guards the division against a clock that shows no time passed. 50,000 instructions in 0.25 s
    // print as 200000 per second.
    if (seconds > 0)
        std::cout << " (" << static_cast<uint64_t>(report.instructions / seconds) << " per second)";
    std::cout << "\n";
    if (report.leftOut != 0)
        std::cout << "Left out by the skip list: " << report.leftOut << "\n";
    std::cout << "Unhandled instructions: " << report.unhandled << "\n";
    std::cout << "skipped: " << report.skipped << ", decode failures: " << report.decodeFailures
              << "\n";
    std::cout << "recompiled: " << report.recompiled << ", stubs: " << report.stubs << "\n";
    return 0;
}
