// mipxlate: translates the guest functions a recompiler configuration names
// into the C++ sources of one code set, written into the working folder.
//
//   mipxlate <configuration.toml>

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

bool readWhole(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

bool writeWhole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

int fail(const std::string& message) {
    std::cerr << "mipxlate: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mipxlate <configuration.toml>\n";
        return 2;
    }
    const auto begin = std::chrono::steady_clock::now();
    std::string text;
    if (!readWhole(argv[1], text))
        return fail(std::string("cannot read ") + argv[1]);
    mipxlate::Config config;
    std::string error;
    if (!mipxlate::parseConfig(text, config, error))
        return fail(std::string(argv[1]) + ": " + error);

    std::vector<mipxlate::FunctionRow> rows;
    if (config.functionRows.empty())
        return fail("ghidra_output names no function rows");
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

    const std::filesystem::path folder = config.output.empty() ? "." : config.output;
    std::error_code ec;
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
