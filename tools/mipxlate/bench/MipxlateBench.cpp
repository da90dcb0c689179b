// Translation speed and generated size on a large program: translates every
// function elfsift's reader finds, in memory, several times, and prints the
// instructions translated per second and the C++ bytes per instruction.
// Built, not run as a test:
//   cmake --build --preset dev --target mipxlate_bench elfsift_bench_program
//   build/dev/bin/mipxlate_bench build/dev/tools/elfsift/bench/bench_program.elf

#include "mipxlate/CodeSet.h"

#include "elfsift_elf/ElfParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mipxlate_bench <program.elf>\n");
        return 2;
    }
    mipforge::ElfParser parser(argv[1]);
    if (!parser.parse()) {
        std::fprintf(stderr, "mipxlate_bench: %s is not a MIPS ELF file\n", argv[1]);
        return 1;
    }
    // The rows and the image are prepared once, before the rounds, so parsing and loading stay out
    // of the measured time.
    std::vector<mipxlate::FunctionRow> rows;
    for (const mipforge::Function& f : parser.getFunctions())
        rows.push_back({f.name, f.start, f.end});

    mipxlate::GuestImage image;
    std::string error;
    if (!mipxlate::loadGuestImage(argv[1], image, error)) {
        std::fprintf(stderr, "mipxlate_bench: %s\n", error.c_str());
        return 1;
    }
    mipxlate::Config config;
    config.input = argv[1];
    config.guestAbi = true;
    config.guestSetId = "resident";
    config.tableRegisterFunction = "vxRegisterResident";

    constexpr int rounds = 3;
    // Larger than a real round can take, so the first round always replaces it.
    double best = 1e30;
    mipxlate::CodeSetReport report;
    uint64_t bytes = 0, registerBytes = 0;
    for (int i = 0; i < rounds; ++i) {
        // Output and report start fresh in each round, before the clock does, so nothing
        // accumulates and the counts printed below describe a single round.
        std::vector<mipxlate::OutputFile> files;
        report = {};
        const auto begin = std::chrono::steady_clock::now();
        if (!mipxlate::buildCodeSet(config, rows, image, files, report, error)) {
            std::fprintf(stderr, "mipxlate_bench: %s\n", error.c_str());
            return 1;
        }
        // The shortest round is kept as the one least disturbed by other load: 0.52, 0.48 and 0.50
        // s give 0.48.
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        // Reset per round, so the printed size is the last round's and not the sum of three.
        bytes = 0;
        for (const mipxlate::OutputFile& f : files) {
            bytes += f.text.size();
            // The register table is also part of bytes; it is noted separately to show its share
            // of the total, and the bytes per instruction include it.
            if (f.name == "register_functions.cpp")
                registerBytes = f.text.size();
        }
    }
    std::printf("%u functions, %llu instructions, %u entries, %u unhandled, %u decode failures\n",
                report.recompiled, static_cast<unsigned long long>(report.instructions),
                report.entries, report.unhandled, report.decodeFailures);
    // The instruction count comes from the last round and the time from the fastest, which fits
    // because the rounds translate the same input. For example, 1,200,000 instructions in 0.48 s
    // print as 2,500,000 per second.
    std::printf("translation: %.3f s, %.0f instructions per second (best of %d)\n", best,
                static_cast<double>(report.instructions) / best, rounds);
    std::printf("generated C++: %llu bytes, %.1f per instruction (register table %llu bytes)\n",
                static_cast<unsigned long long>(bytes),
                static_cast<double>(bytes) / static_cast<double>(report.instructions),
                static_cast<unsigned long long>(registerBytes));
    return 0;
}
