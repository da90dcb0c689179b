#pragma once

// The one object of an elfsift run: reads the input ELF, runs the analysis
// passes and writes the recompiler's configuration.

#include "elfsift_analyzer/AnalysisRecords.h"
#include "elfsift_analyzer/LibraryFunctionClassifier.h"
#include "elfsift_decoder/R5900Decoder.h"
#include "elfsift_elf/ElfParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mipforge {

struct ExtractedProgram {
    std::vector<Function> functions;
    std::vector<Symbol> symbols;
    std::vector<Section> sections;
    std::vector<Relocation> relocations;
    std::unordered_map<std::uint32_t, std::size_t> functionIndexByStart;
    std::unordered_map<std::uint32_t, std::vector<Instruction>> decodedInstructions;

    void rebuildFunctionIndex();
    void clear();
    void clearDecodedInstructions();
    // The function the index holds for the start (the later one in vector
    // order when two share it).
    Function* findFunctionByStart(std::uint32_t start);
    const Function* findFunctionByStart(std::uint32_t start) const;
    // The first function in vector order whose range holds the address.
    const Function* findFunctionContaining(std::uint32_t address) const;
};

class ElfAnalyzer {
public:
    explicit ElfAnalyzer(const std::string& elfPath);
    ~ElfAnalyzer();
    ElfAnalyzer(const ElfAnalyzer&) = delete;
    ElfAnalyzer& operator=(const ElfAnalyzer&) = delete;

    void setSceSymbolDbDir(const std::string& directory);
    // Runs every pass; false only when the ELF cannot be parsed.
    bool analyze();
    bool generateToml(const std::string& outputPath) const;

    // Read access for tests and tools.
    const ExtractedProgram& getProgram() const { return program; }
    const std::unordered_set<std::string>& getLibraryFunctionsToStub() const {
        return libraryFunctionsToStub;
    }
    const std::unordered_set<std::string>& getUnhandledLibraryFunctions() const {
        return unhandledLibraryFunctions;
    }
    const std::unordered_set<std::uint32_t>& getEntryFunctionStarts() const {
        return entryFunctionStarts;
    }

private:
    bool extractProgram();
    void applySceSymbolDatabase();
    bool tryReadWord(std::uint32_t address, std::uint32_t& word) const;
    std::vector<Instruction> decodeFunction(const Function& function) const;
    const std::vector<Instruction>& getInstructions(const Function& function);
    static std::string formatAddress(std::uint32_t address);
    void findEntryPoints();
    void classifyLibraryFunctions();
    bool isStubFunction(const Function& function) const;

    std::string elfPath;
    std::unique_ptr<ElfParser> parser;
    std::unique_ptr<R5900Decoder> decoder;
    ExtractedProgram program;
    std::unordered_set<std::string> libraryFunctionsToStub;
    std::unordered_set<std::string> unhandledLibraryFunctions;
    std::unordered_set<std::uint32_t> entryFunctionStarts;
    std::unordered_set<std::string> sdkMatchedNames;
    LibraryFunctionClassifier libraryClassifier;
    std::unordered_map<std::string, std::set<std::string>> dataSymbolsByFunction;
    std::unordered_map<std::uint32_t, std::string> commonData;
    std::map<std::uint32_t, std::uint32_t> patches;
    std::map<std::uint32_t, std::string> patchReasons;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, BasicBlock>>
        controlFlowGraphs;
    std::vector<JumpTable> jumpTables;
    std::unordered_map<std::uint32_t, std::vector<CallSite>> callSites;
    std::map<std::uint32_t, std::string> performanceCritical;
    std::unordered_map<std::uint32_t, std::uint32_t> mmioAccesses;
    std::string sceSymbolDbDir;
};

} // namespace mipforge
