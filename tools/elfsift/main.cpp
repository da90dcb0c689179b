// elfsift <input_elf> <output_toml> [sce_symbol_db_dir]
// Analyses a PS2 ELF and writes the recompiler's TOML configuration.

#include "elfsift_analyzer/ElfAnalyzer.h"

#include <exception>
#include <iostream>
#include <string>

namespace {

// Runs one analysis per start of the program: the arguments choose the input, the output and an
// optional symbol database, ElfAnalyzer does the work, and the outcome is reported on the console.
// The analysis must succeed before the TOML is written. Wrong usage, a failed step and a
// std::exception each end with exit code 1, success with 0.
void printUsage() {
    std::cout << "PS2 ELF Analyzer\n"
                 "A tool to analyze PS2 ELF files and generate TOML configuration for Mipforge\n"
                 "\n"
                 "Usage: elfsift <input_elf> <output_toml> [sce_symbol_db_dir]\n"
                 "  input_elf    Path to the PS2 ELF file\n"
                 "  output_toml  Path to output TOML configuration file\n"
                 "  sce_symbol_db_dir  Optional override directory containing symbols.json and "
                 "tree.json\n"
                 "                     If omitted, the embedded SCE symbol database is used\n";
}

} // namespace

int main(int argc, char** argv) {
    // argc counts the program name, so 3 means both paths are there; arguments beyond the database
    // directory are ignored.
    if (argc < 3) {
        printUsage();
        return 1;
    }
    const std::string inputPath = argv[1];
    const std::string outputPath = argv[2];
    // An empty third argument behaves like an omitted one, since the code below tests the string
    // and not argc.
    const std::string databaseDir = argc > 3 ? argv[3] : "";

    std::cout << "PS2 ELF Analyzer\n"
              << "----------------\n"
              << "Input ELF: " << inputPath << "\n"
              << "Output TOML: " << outputPath << "\n\n";
    if (!databaseDir.empty()) {
        std::cout << "SCE symbol DB: " << databaseDir << "\n\n";
    } else {
        std::cout << "SCE symbol DB: embedded\n\n";
    }

    try {
        mipforge::ElfAnalyzer analyzer(inputPath);
        if (!databaseDir.empty()) {
            analyzer.setSceSymbolDbDir(databaseDir);
        }
        if (!analyzer.analyze()) {
            // Flushing stdout first keeps the progress output ahead of the error where both
            // streams end up in one place.
            std::cout.flush();
            std::cerr << "Failed to analyze ELF file\n";
            return 1;
        }
        if (!analyzer.generateToml(outputPath)) {
            std::cout.flush();
            std::cerr << "Failed to generate TOML configuration\n";
            return 1;
        }
        std::cout << "\n"
                  << "Analysis complete\n"
                  << "TOML configuration has been written to: " << outputPath << "\n"
                  << "\n"
                  << "Translate it with the project's recompiler, mipxlate (in the program's "
                     "compiler folder),\n"
                  << "giving it the program's function rows:\n"
                  << "  mipxlate --rows <function rows.csv> " << outputPath << "\n";
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}
