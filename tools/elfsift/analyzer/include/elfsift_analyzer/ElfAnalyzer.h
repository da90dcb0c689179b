/*
 * Gathers one program's extracted records and the results that the passes derive from them. A
 * caller constructs the analyzer, names a symbol database folder if wanted, runs analyze, and then
 * reads the getters or calls generateToml. The getters return references to members, so what they
 * give lives no longer than the analyzer. Passes work on the shared ExtractedProgram and leave
 * their findings in containers, most of them keyed by address or name.
 */
#pragma once

// The one object of an elfsift run: reads the input ELF, runs the analysis
// passes and writes the recompiler's configuration.

#include "elfsift_analyzer/AnalysisPasses.h"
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
    // Holds positions in functions, not pointers, so appending keeps existing entries right.
    // Erasing or sorting shifts positions: with the first function removed, an entry of 1 means
    // what was the third. Call rebuildFunctionIndex after such a change.
    std::unordered_map<std::uint32_t, std::size_t> functionIndexByStart;
    // References to an entry survive later insertions, since an unordered_map moves no elements
    // when it rehashes, but they end when the entry is erased.
    std::unordered_map<std::uint32_t, std::vector<Instruction>> decodedInstructions;

    void rebuildFunctionIndex();
    void clear();
    void clearDecodedInstructions();
    // The function the index holds for the start (the later one in vector
    // order when two share it).
    Function* findFunctionByStart(std::uint32_t start);
    // Lets callers of getProgram, which returns a const reference, look functions up too.
    const Function* findFunctionByStart(std::uint32_t start) const;
    // The first function in vector order whose range holds the address.
    const Function* findFunctionContaining(std::uint32_t address) const;
};

class ElfAnalyzer {
public:
    explicit ElfAnalyzer(const std::string& elfPath);
    ~ElfAnalyzer();
    // With copying deleted and no move declared, an analyzer stays where it was built.
    ElfAnalyzer(const ElfAnalyzer&) = delete;
    ElfAnalyzer& operator=(const ElfAnalyzer&) = delete;

    // Call this before analyze, which runs the passes.
    void setSceSymbolDbDir(const std::string& directory);
    // Runs every pass; false only when the ELF cannot be parsed.
    bool analyze();
    // Being const, it writes out the results as they stand, so analyze has to come first.
    bool generateToml(const std::string& outputPath) const;

    // Read access for tests and tools.
    const ExtractedProgram& getProgram() const { return program; }
    // Keyed by name, so functions that share a name are one entry; getEntryFunctionStarts tells
    // them apart by address.
    const std::unordered_set<std::string>& getLibraryFunctionsToStub() const {
        return libraryFunctionsToStub;
    }
    const std::unordered_set<std::string>& getUnhandledLibraryFunctions() const {
        return unhandledLibraryFunctions;
    }
    const std::unordered_set<std::uint32_t>& getEntryFunctionStarts() const {
        return entryFunctionStarts;
    }
    const std::unordered_set<std::string>& getSdkMatchedNames() const { return sdkMatchedNames; }
    const std::unordered_map<std::string, std::set<std::string>>& getDataSymbolsByFunction() const {
        return dataSymbolsByFunction;
    }
    const std::unordered_map<std::uint32_t, std::string>& getCommonData() const {
        return commonData;
    }
    // Patches and their reasons are ordered maps, so both iterate by ascending address. Their
    // types do not tie them together, so look a reason up with find.
    const std::map<std::uint32_t, std::uint32_t>& getPatches() const { return patches; }
    const std::map<std::uint32_t, std::string>& getPatchReasons() const { return patchReasons; }
    // The outer key selects a graph, the inner key a BasicBlock within it.
    const std::unordered_map<std::uint32_t, ControlFlowGraph>& getControlFlowGraphs() const {
        return controlFlowGraphs;
    }
    const std::vector<JumpTable>& getJumpTables() const { return jumpTables; }
    const std::unordered_map<std::uint32_t, std::vector<CallSite>>& getCallSites() const {
        return callSites;
    }
    const std::map<std::uint32_t, std::string>& getPerformanceCritical() const {
        return performanceCritical;
    }
    const std::unordered_map<std::uint32_t, std::uint32_t>& getMmioAccesses() const {
        return mmioAccesses;
    }

private:
    bool extractProgram();
    // False when a database folder named by the caller or the environment
    // does not load.
    bool applySceSymbolDatabase();
    // Has the shape of a WordReader, so it can be wrapped for AnalysisPasses. Use word only when
    // the result is true.
    bool tryReadWord(std::uint32_t address, std::uint32_t& word) const;
    std::vector<Instruction> decodeFunction(const Function& function) const;
    // Returns a reference where decodeFunction returns a new vector. A RegisterValueResolver built
    // on the list keeps a reference as well, so the list must outlive it.
    const std::vector<Instruction>& getInstructions(const Function& function);
    static std::string formatAddress(std::uint32_t address);
    void findEntryPoints();
    void classifyLibraryFunctions();
    bool isStubFunction(const Function& function) const;

    void applyFunctionHeuristics(const Function& function);
    void analyzeDataUsage();
    // The resolver must have been built from this same instruction list, because it answers by
    // index. Sharing one across all indexes keeps its remembered results useful.
    bool checkSelfModifyingStore(const Function& function,
                                 const std::vector<Instruction>& instructions, std::size_t index,
                                 RegisterValueResolver& resolver);
    void analyzeControlFlow();
    ControlFlowGraph buildControlFlowGraph(const Function& function);
    void detectJumpTables();
    void analyzePerformance();
    void reportRecursion();
    void analyzeRegisterUsage();
    void analyzeSignatures();
    void reviewPatches();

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
    std::unordered_map<std::uint32_t, ControlFlowGraph> controlFlowGraphs;
    std::vector<JumpTable> jumpTables;
    std::unordered_map<std::uint32_t, std::vector<CallSite>> callSites;
    std::map<std::uint32_t, std::string> performanceCritical;
    std::unordered_map<std::uint32_t, std::uint32_t> mmioAccesses;
    std::string sceSymbolDbDir;
    // Where section contents lie (start, end), sorted and merged: decoding
    // steps over everything else.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> contentSpans;
};

} // namespace mipforge
