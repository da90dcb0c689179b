#include "elfsift_analyzer/ElfAnalyzer.h"

#include "HexText.h"
#include "elfsift_analyzer/SceSymbolDatabase.h"
#include "elfsift_analyzer/TomlWriter.h"
#include "platform/env_switches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace mipforge {

// --- ExtractedProgram -----------------------------------------------------------

void ExtractedProgram::rebuildFunctionIndex() {
    functionIndexByStart.clear();
    functionIndexByStart.reserve(functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
        functionIndexByStart[functions[i].start] = i;
    }
}

void ExtractedProgram::clear() {
    functions.clear();
    symbols.clear();
    sections.clear();
    relocations.clear();
    functionIndexByStart.clear();
    decodedInstructions.clear();
}

void ExtractedProgram::clearDecodedInstructions() {
    decodedInstructions.clear();
    for (Function& f : functions) {
        f.instructions.clear();
    }
}

Function* ExtractedProgram::findFunctionByStart(std::uint32_t start) {
    const auto it = functionIndexByStart.find(start);
    return it == functionIndexByStart.end() || it->second >= functions.size()
               ? nullptr
               : &functions[it->second];
}

const Function* ExtractedProgram::findFunctionByStart(std::uint32_t start) const {
    return const_cast<ExtractedProgram*>(this)->findFunctionByStart(start);
}

const Function* ExtractedProgram::findFunctionContaining(std::uint32_t address) const {
    for (const Function& f : functions) {
        if (f.start <= address && address < f.end) {
            return &f;
        }
    }
    return nullptr;
}

// --- ElfAnalyzer ------------------------------------------------------------------

ElfAnalyzer::ElfAnalyzer(const std::string& path) : elfPath(path) {
    parser = std::make_unique<ElfParser>(elfPath);
    decoder = std::make_unique<R5900Decoder>();
    libraryClassifier.setSdkMatchedNames(&sdkMatchedNames);
}

ElfAnalyzer::~ElfAnalyzer() = default;

void ElfAnalyzer::setSceSymbolDbDir(const std::string& directory) {
    if (&directory != &sceSymbolDbDir) {
        sceSymbolDbDir = directory;
    }
}

std::string ElfAnalyzer::formatAddress(std::uint32_t address) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%08x", address);
    return buf;
}

bool ElfAnalyzer::isStubFunction(const Function& function) const {
    return libraryFunctionsToStub.count(function.name) != 0;
}

bool ElfAnalyzer::analyze() {
    std::cout << "Analyzing ELF file: " << elfPath << "\n";
    if (!extractProgram()) {
        return false;
    }
    if (!applySceSymbolDatabase()) {
        return false;
    }
    program.rebuildFunctionIndex();
    findEntryPoints();
    classifyLibraryFunctions();
    program.decodedInstructions.clear();
    for (Function& f : program.functions) {
        if (!isStubFunction(f) && f.start < f.end && f.instructions.empty()) {
            f.instructions = decodeFunction(f);
        }
    }
    for (const Function& f : program.functions) {
        if (!isStubFunction(f)) {
            applyFunctionHeuristics(f);
        }
    }
    analyzeDataUsage();
    std::cout << "Identifying potential patches...\n";
    for (const Function& f : program.functions) {
        const std::vector<Instruction>& instructions = getInstructions(f);
        RegisterValueResolver resolver(instructions);
        for (std::size_t i = 0; i + 1 < instructions.size(); ++i) {
            checkSelfModifyingStore(f, instructions, i, resolver);
        }
    }
    analyzeControlFlow();
    detectJumpTables();
    analyzePerformance();
    reportRecursion();
    analyzeRegisterUsage();
    analyzeSignatures();
    reviewPatches();

    std::cout << "Analysis completed\n";
    std::cout << "- " << libraryFunctionsToStub.size() << " library functions to stub\n";
    std::cout << "- " << unhandledLibraryFunctions.size()
              << " detected library functions without runtime handlers\n";
    std::cout
        << "- skip output retained for compatibility; analyzer does not auto-skip functions\n";
    std::cout << "- " << patches.size() << " potential patches identified\n";
    std::cout << "- " << jumpTables.size() << " jump tables detected\n";
    return true;
}

bool ElfAnalyzer::extractProgram() {
    if (!parser->parse()) {
        std::cerr << "Failed to parse ELF file\n";
        return false;
    }
    program.clear();
    libraryFunctionsToStub.clear();
    unhandledLibraryFunctions.clear();
    entryFunctionStarts.clear();
    sdkMatchedNames.clear();
    dataSymbolsByFunction.clear();
    commonData.clear();
    patches.clear();
    patchReasons.clear();
    controlFlowGraphs.clear();
    jumpTables.clear();
    callSites.clear();
    performanceCritical.clear();
    mmioAccesses.clear();

    program.functions = parser->getFunctions();
    program.symbols = parser->getSymbols();
    program.sections = parser->getSections();
    program.relocations = parser->getRelocations();
    program.rebuildFunctionIndex();

    // The address ranges that hold section contents, sorted and merged.
    contentSpans.clear();
    for (const Section& section : program.sections) {
        if (section.data && section.size != 0) {
            contentSpans.emplace_back(section.address,
                                      std::uint64_t{section.address} + section.size);
        }
    }
    std::sort(contentSpans.begin(), contentSpans.end());
    std::size_t merged = 0;
    for (const auto& span : contentSpans) {
        if (merged != 0 && span.first <= contentSpans[merged - 1].second) {
            contentSpans[merged - 1].second =
                std::max(contentSpans[merged - 1].second, span.second);
        } else {
            contentSpans[merged++] = span;
        }
    }
    contentSpans.resize(merged);

    std::cout << "Extracted " << program.functions.size() << " functions\n";
    std::cout << "Extracted " << program.symbols.size() << " symbols\n";
    std::cout << "Extracted " << program.sections.size() << " sections\n";
    std::cout << "Extracted " << program.relocations.size() << " relocations\n";
    return true;
}

bool ElfAnalyzer::applySceSymbolDatabase() {
    std::string directory = sceSymbolDbDir;
    if (directory.empty()) {
        if (const char* fromEnvironment = veskar2::env::text("MIPFORGE_SCE_SYMBOL_DB")) {
            directory = fromEnvironment;
        }
    }
    const std::string source = directory.empty() ? "embedded database" : directory;
    std::vector<SceSymbolMatch> matches;
    {
        SceSymbolDatabase database;
        if (!database.load(directory)) {
            std::cout.flush();
            std::cerr << "Failed to load SCE symbol database from " << source << ": "
                      << database.lastError() << "\n";
            // A folder the user named and that does not load would give a
            // configuration without the names they meant to add; only the
            // built-in one may be missing.
            return directory.empty();
        }
        matches = database.match(program.sections);
    }
    if (matches.empty()) {
        std::cout << "No SCE SDK symbols discovered from " << source << "\n";
        return true;
    }
    std::size_t renamed = 0;
    std::size_t added = 0;
    for (const SceSymbolMatch& match : matches) {
        const std::uint64_t end = std::uint64_t{match.address} + match.size;
        if (end > 0xFFFFFFFFu) {
            continue;
        }
        sdkMatchedNames.insert(match.name);
        Symbol symbol;
        symbol.name = match.name;
        symbol.address = match.address;
        symbol.size = match.size;
        symbol.isFunction = true;
        symbol.isImported = false;
        symbol.isExported = true;
        program.symbols.push_back(std::move(symbol));
        if (Function* f = program.findFunctionByStart(match.address)) {
            if (f->name != match.name) {
                f->name = match.name;
                ++renamed;
            }
            if (f->end < end) {
                f->end = static_cast<std::uint32_t>(end);
            }
        } else {
            Function function;
            function.name = match.name;
            function.start = match.address;
            function.end = static_cast<std::uint32_t>(end);
            program.functions.push_back(std::move(function));
            program.functionIndexByStart[match.address] = program.functions.size() - 1;
            ++added;
        }
    }
    std::stable_sort(program.functions.begin(), program.functions.end(),
                     [](const Function& a, const Function& b) { return a.start < b.start; });
    program.rebuildFunctionIndex();
    program.clearDecodedInstructions();
    std::cout << "Discovered " << matches.size() << " SCE SDK symbol match(es) from " << source
              << "\n";
    std::cout << "- renamed " << renamed << " existing function(s)\n";
    std::cout << "- added " << added << " function(s)\n";
    return true;
}

bool ElfAnalyzer::tryReadWord(std::uint32_t address, std::uint32_t& word) const {
    if (!parser || address > 0xFFFFFFFCu || !parser->isValidAddress(address) ||
        !parser->isValidAddress(address + 3)) {
        return false;
    }
    try {
        word = parser->readWord(address);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Instruction> ElfAnalyzer::decodeFunction(const Function& function) const {
    std::vector<Instruction> instructions;
    // A damaged ELF can give a function the whole address space: reserve
    // no more than real code could fill, and step over the gaps between
    // section contents instead of trying every word in them (no word there
    // can be read).
    if (function.start < function.end) {
        instructions.reserve(std::min<std::size_t>((function.end - function.start) / 4, 1u << 16));
    }
    auto span =
        std::upper_bound(contentSpans.begin(), contentSpans.end(), std::uint64_t{function.start},
                         [](std::uint64_t a, const std::pair<std::uint64_t, std::uint64_t>& s) {
                             return a < s.second;
                         });
    for (std::uint64_t address = function.start; address < function.end; address += 4) {
        while (span != contentSpans.end() && span->second <= address) {
            ++span;
        }
        if (span == contentSpans.end()) {
            break;
        }
        if (address < span->first) {
            address += (span->first - address + 3) / 4 * 4;
            if (address >= function.end) {
                break;
            }
        }
        const auto at = static_cast<std::uint32_t>(address);
        std::uint32_t word = 0;
        if (!tryReadWord(at, word)) {
            continue;
        }
        try {
            instructions.push_back(decoder->decodeInstruction(at, word, true));
        } catch (const std::exception& e) {
            std::cerr << "Error decoding instruction at " << formatAddress(at) << ": " << e.what()
                      << "\n";
        }
    }
    return instructions;
}

const std::vector<Instruction>& ElfAnalyzer::getInstructions(const Function& function) {
    if (!function.instructions.empty() || function.start >= function.end) {
        return function.instructions;
    }
    auto it = program.decodedInstructions.find(function.start);
    if (it == program.decodedInstructions.end()) {
        it = program.decodedInstructions.emplace(function.start, decodeFunction(function)).first;
    }
    return it->second;
}

void ElfAnalyzer::findEntryPoints() {
    const std::uint32_t entry = parser->getEntryPoint();
    const Function* found = nullptr;
    for (const Function& f : program.functions) {
        if (f.start == entry) {
            found = &f;
            break;
        }
    }
    if (!found) {
        for (const Function& f : program.functions) {
            if (f.start <= entry && entry < f.end) {
                found = &f;
                break;
            }
        }
    }
    if (found) {
        std::cout << "Found entry point from ELF header: 0x" << hexText(entry) << " in function "
                  << found->name << " (starts at 0x" << hexText(found->start) << ")\n";
        entryFunctionStarts.insert(found->start);
        for (const Instruction& insn : getInstructions(*found)) {
            if (insn.opcode != 3) {
                continue;
            }
            const std::uint32_t target = ((insn.address + 4) & 0xF0000000u) | (insn.target << 2);
            if (const Function* callee = program.findFunctionByStart(target)) {
                std::cout << "Found entry call to: " << callee->name << " at 0x"
                          << hexText(insn.address) << "\n";
            }
        }
        return;
    }
    std::cout << "Entry point 0x" << hexText(entry) << " not mapped to an extracted function\n";
    for (const Function& f : program.functions) {
        if (f.start == 0x00100000u || f.start == 0x80100000u) {
            std::cout << "Found potential entry point by address: " << f.name << " at 0x"
                      << hexText(f.start) << "\n";
            entryFunctionStarts.insert(f.start);
            break;
        }
    }
}

void ElfAnalyzer::classifyLibraryFunctions() {
    const auto consider = [&](const std::string& name, std::uint32_t start) {
        if (!isMeaningfulName(name) || !libraryClassifier.isLibraryFunction(name) ||
            entryFunctionStarts.count(start) != 0) {
            return;
        }
        if (hasRuntimeHandler(name)) {
            libraryFunctionsToStub.insert(name);
        } else {
            unhandledLibraryFunctions.insert(name);
        }
    };
    for (const Symbol& sym : program.symbols) {
        if (sym.isFunction) {
            consider(sym.name, sym.address);
        }
    }
    for (const Function& f : program.functions) {
        consider(f.name, f.start);
    }
}

bool ElfAnalyzer::generateToml(const std::string& outputPath) const {
    const TomlView view{elfPath,
                        program.functions,
                        libraryFunctionsToStub,
                        unhandledLibraryFunctions,
                        mmioAccesses,
                        jumpTables,
                        patches,
                        patchReasons,
                        performanceCritical};
    return TomlWriter::write(view, outputPath);
}

} // namespace mipforge
