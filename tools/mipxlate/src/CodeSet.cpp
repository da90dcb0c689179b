#include "mipxlate/CodeSet.h"

#include "mipxlate/Translator.h"

#include "elfsift_elf/ElfImage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace mipxlate {
namespace {

std::string hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

std::string cString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Instructions per generated source file. The build compiles 64 files per
// clang run, so this sets the size of a compile job: about 6,400
// instructions, so that a program of 100,000 instructions or more gives
// more batches than a build has jobs (one fewer than the cores). A
// function's host function is never split, so a file holds at least one.
constexpr uint64_t instructionsPerFile = 100;
// The batches a set's sources should fill when it has the pieces for them:
// at least as many as a build of a machine of 16 cores has jobs, so that a
// small set with one long function (a boot program's main) compiles in
// parallel too.
constexpr size_t leastBatches = 16;
constexpr size_t sourcesPerBatch = 64;

struct Piece {
    std::string code;
    uint64_t instructions;
};

// The sources of a set, in the order the build cuts them into batches of
// 64. A set with fewer than two batches' worth of pieces keeps them in
// address order, about instructionsPerFile a source. One with more is laid
// out as whole batches of 64 sources each (as many as its length asks, at
// least leastBatches when its pieces go round), every batch
// given its share of the pieces largest first, in turn, so that the parts
// of a long function, which lie side by side, go to different batches and
// the batches end close together.
std::vector<std::string> layOutSources(const std::vector<Piece>& pieces,
                                       const std::string& fileHead) {
    uint64_t total = 0;
    for (const Piece& piece : pieces)
        total += piece.instructions;
    const size_t byLength =
        static_cast<size_t>((total + instructionsPerFile * sourcesPerBatch - 1) /
                            (instructionsPerFile * sourcesPerBatch));
    const size_t batches =
        std::min(std::max(byLength, leastBatches), pieces.size() / sourcesPerBatch);
    std::vector<std::string> sources;
    if (batches <= 1) {
        std::string current = fileHead;
        uint64_t count = 0;
        for (const Piece& piece : pieces) {
            if (count > 0 && count + piece.instructions > instructionsPerFile) {
                sources.push_back(std::move(current));
                current = fileHead;
                count = 0;
            }
            current += piece.code + "\n";
            count += piece.instructions;
        }
        if (count > 0 || sources.empty())
            sources.push_back(std::move(current));
        return sources;
    }
    // Largest first, dealt to the batches back and forth, so that each gets
    // as many pieces as the others (give or take one) and about as many
    // instructions; a stable sort keeps address order among equals.
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return pieces[a].instructions > pieces[b].instructions;
    });
    std::vector<std::vector<size_t>> dealt(batches);
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t round = k / batches, at = k % batches;
        dealt[round % 2 == 0 ? at : batches - 1 - at].push_back(order[k]);
    }
    // Every batch but the last fills its 64 sources exactly (each batch has
    // at least 64 pieces), so that the build's cut falls between batches;
    // its pieces go back to address order and are cut into 64 runs of about
    // the same length.
    for (std::vector<size_t>& batch : dealt) {
        std::sort(batch.begin(), batch.end());
        uint64_t length = 0;
        for (size_t i : batch)
            length += pieces[i].instructions;
        const size_t count = std::min(sourcesPerBatch, batch.size());
        size_t next = 0;
        uint64_t done = 0;
        for (size_t s = 0; s < count; ++s) {
            std::string text = fileHead;
            // This source takes pieces until the batch's first s + 1 shares
            // are covered, at least one, and leaves one for each source after.
            const uint64_t share = length * (s + 1) / count;
            do {
                text += pieces[batch[next]].code + "\n";
                done += pieces[batch[next]].instructions;
                ++next;
            } while (next < batch.size() && batch.size() - next > count - 1 - s &&
                     (s + 1 == count || done < share));
            sources.push_back(std::move(text));
        }
    }
    return sources;
}

// No guest function is anywhere near this long; a row that claims it is
// is a broken row.
constexpr uint32_t longestFunction = 0x400000;

// The words outside every row whose value is a word-aligned address inside
// a row: code addresses kept in data, as the tables of indirect jumps are.
std::set<uint32_t> codeAddressesInData(const GuestImage& image,
                                       const std::vector<FunctionRow>& rows) {
    // The rows as disjoint ranges, in address order.
    std::map<uint32_t, uint32_t> code;
    for (const FunctionRow& row : rows) {
        if (row.end <= row.start)
            continue;
        auto next = code.upper_bound(row.start);
        if (next != code.begin() && std::prev(next)->second >= row.start) {
            auto range = std::prev(next);
            range->second = std::max(range->second, row.end);
        } else {
            code.emplace(row.start, row.end);
        }
    }
    for (auto it = code.begin(); it != code.end();) {
        auto next = std::next(it);
        if (next != code.end() && next->first <= it->second) {
            it->second = std::max(it->second, next->second);
            code.erase(next);
        } else {
            it = next;
        }
    }
    const auto inCode = [&code](uint32_t a) {
        auto range = code.upper_bound(a);
        return range != code.begin() && a < std::prev(range)->second;
    };
    std::set<uint32_t> found;
    if (code.empty())
        return found;
    for (const GuestImage::Segment& s : image.segments)
        for (size_t offset = (4 - (s.address & 3)) & 3; offset + 4 <= s.bytes.size(); offset += 4) {
            const uint32_t at = s.address + static_cast<uint32_t>(offset);
            const uint8_t* b = s.bytes.data() + offset;
            const uint32_t value =
                uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
            if ((value & 3) == 0 && value >= code.begin()->first && inCode(value) && !inCode(at))
                found.insert(value);
        }
    return found;
}

} // namespace

bool loadGuestImage(const std::string& path, GuestImage& image, std::string& error) {
    mipforge::ElfImage elf;
    if (!elf.load(path)) {
        error = path + " is not a readable ELF file";
        return false;
    }
    if (elf.is64() || elf.isBigEndian() || elf.machine() != mipforge::elfMachineMips) {
        error = path + " is not a little-endian 32-bit MIPS ELF file";
        return false;
    }
    image.segments.clear();
    for (const mipforge::ElfProgramHeader& ph : elf.segments()) {
        if (ph.type != mipforge::programTypeLoad || ph.fileSize == 0 || ph.data == nullptr)
            continue;
        if (ph.virtualAddress > 0xFFFFFFFFull || ph.virtualAddress + ph.fileSize > 0x100000000ull) {
            error = path + " has a segment beyond the 32-bit address space";
            return false;
        }
        GuestImage::Segment segment;
        segment.address = static_cast<uint32_t>(ph.virtualAddress);
        segment.bytes.assign(ph.data, ph.data + ph.fileSize);
        image.segments.push_back(std::move(segment));
    }
    if (image.segments.empty()) {
        error = path + " has no loadable bytes";
        return false;
    }
    return true;
}

bool buildCodeSet(const Config& config, const std::vector<FunctionRow>& rowsIn,
                  const GuestImage& image, std::vector<OutputFile>& files, CodeSetReport& report,
                  std::string& error) {
    if (!config.guestAbi) {
        error = "only guest_abi = true code sets can be built";
        return false;
    }
    if (!isIdentifier(config.tableRegisterFunction)) {
        error = "table_register_function must name a C function";
        return false;
    }
    if (config.guestSetId.empty()) {
        error = "guest_set_id is empty";
        return false;
    }
    if (!config.symbolPrefix.empty() && !isIdentifier(config.symbolPrefix)) {
        error = "symbol_prefix must be usable in C names";
        return false;
    }

    std::map<uint32_t, uint32_t> patches;
    for (const InstructionPatch& p : config.patches)
        patches[p.address] = p.value;
    const WordReader words = [&](uint32_t address) -> std::optional<uint32_t> {
        if ((address & 3) != 0)
            return std::nullopt;
        if (auto p = patches.find(address); p != patches.end())
            return p->second;
        for (const GuestImage::Segment& s : image.segments) {
            const uint64_t offset = uint64_t{address} - s.address;
            if (address >= s.address && offset + 4 <= s.bytes.size()) {
                const uint8_t* b = s.bytes.data() + offset;
                return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                       uint32_t{b[3]} << 24;
            }
        }
        return std::nullopt;
    };

    // One row per start, in address order; a later duplicate is dropped.
    std::vector<FunctionRow> rows = rowsIn;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FunctionRow& a, const FunctionRow& b) { return a.start < b.start; });
    rows.erase(
        std::unique(rows.begin(), rows.end(),
                    [](const FunctionRow& a, const FunctionRow& b) { return a.start == b.start; }),
        rows.end());

    // The skip list leaves functions out by address or by name.
    std::set<uint32_t> skipAddresses;
    std::set<std::string> skipNames;
    for (const std::string& element : config.skip) {
        const std::optional<NamedEntry> e = parseNamedEntry(element);
        if (!e) {
            report.warnings.push_back("skip entry " + element + " has a bad address");
            continue;
        }
        if (e->address)
            skipAddresses.insert(*e->address);
        else
            skipNames.insert(e->name);
    }

    // Stub bindings by address; names without an address bind every row of
    // that name.
    std::map<uint32_t, StubBinding> stubs;
    std::vector<std::string> stubErrors;
    auto bindStubs = [&](const std::vector<std::string>& list) {
        for (const std::string& element : list) {
            const std::optional<NamedEntry> e = parseNamedEntry(element);
            std::optional<StubBinding> binding;
            if (e)
                binding = findStubBinding(e->name);
            if (!e || !binding) {
                stubErrors.push_back(element);
                continue;
            }
            if (e->address) {
                stubs.emplace(*e->address, *binding);
                continue;
            }
            for (const FunctionRow& row : rows)
                if (row.name == e->name)
                    stubs.emplace(row.start, *binding);
        }
    };
    bindStubs(config.stubs);
    bindStubs(config.untrackedStubs);
    // A stub at an address the rows do not list still gets its entry.
    for (const auto& stub : stubs) {
        const uint32_t address = stub.first;
        const bool listed = std::any_of(rows.begin(), rows.end(), [address](const FunctionRow& r) {
            return r.start == address;
        });
        if (!listed)
            rows.push_back(FunctionRow{stub.second.name, address, address + 4});
    }
    std::sort(rows.begin(), rows.end(),
              [](const FunctionRow& a, const FunctionRow& b) { return a.start < b.start; });

    // Entry points keep their guest code, so they need a row of their own.
    for (const std::string& element : config.entryPoints) {
        const std::optional<NamedEntry> e = parseNamedEntry(element);
        const bool listed = e && std::any_of(rows.begin(), rows.end(), [&](const FunctionRow& r) {
                                return e->address ? r.start == *e->address : r.name == e->name;
                            });
        if (!listed)
            report.warnings.push_back("entry point " + element + " starts no function row");
    }

    SetContext set;
    set.symbolPrefix = config.symbolPrefix;
    for (const FunctionRow& row : rows)
        set.functionStarts.insert(row.start);
    set.codeAddressesInData = codeAddressesInData(image, rows);
    for (const JumpTable& table : config.jumpTables)
        for (uint32_t t : table.targets)
            if (t != 0)
                set.jumpTableTargets.insert(t);

    std::vector<Piece> pieces;
    std::vector<uint32_t> entries;
    uint32_t rangeStart = 0xFFFFFFFFu, rangeEnd = 0;
    uint32_t codeStart = 0xFFFFFFFFu, codeEnd = 0;

    // The end of the last translated row and its name: a row that starts
    // before it lies inside that function, whose translation serves it.
    uint32_t coveredEnd = 0;
    std::string coveringName;
    for (const FunctionRow& row : rows) {
        if (skipAddresses.count(row.start) || skipNames.count(row.name)) {
            ++report.leftOut;
            continue;
        }
        auto stub = stubs.find(row.start);
        if (row.start < coveredEnd) {
            // Its start is an entry of the covering function (translateFunction
            // makes every function start inside a row one), so it is not
            // translated again: that would define its entries twice. What the
            // covering function cannot serve is refused and counted.
            if (stub == stubs.end() && row.end > row.start && row.end <= coveredEnd) {
                ++report.recompiled;
                continue;
            }
            ++report.skipped;
            report.warnings.push_back(
                std::string(stub != stubs.end() ? "stub " : "function ") + row.name + " at 0x" +
                hex8(row.start) + " starts inside function " + coveringName +
                (stub != stubs.end() ? " and is not bound" : " and runs past its end"));
            continue;
        }
        if (stub != stubs.end()) {
            if ((row.start & 3) != 0) {
                ++report.skipped;
                report.warnings.push_back("stub " + row.name + " at 0x" + hex8(row.start) +
                                          " is not word-aligned");
                continue;
            }
            TranslatedFunction f = stubFunction(row, set, stub->second);
            pieces.push_back({std::move(f.code), 1});
            entries.push_back(row.start);
            rangeStart = std::min(rangeStart, row.start);
            rangeEnd = std::max(rangeEnd, row.start + 4);
            ++report.stubs;
            continue;
        }
        // The whole range must lie in the ELF's file bytes: a row that runs
        // past them is a broken row, not code to translate.
        const bool inImage =
            std::any_of(image.segments.begin(), image.segments.end(), [&](const auto& seg) {
                return row.start >= seg.address &&
                       uint64_t{row.end} - seg.address <= seg.bytes.size();
            });
        if ((row.start & 3) != 0 || (row.end & 3) != 0 || row.end <= row.start ||
            row.end - row.start > longestFunction || !inImage) {
            ++report.skipped;
            report.warnings.push_back("function " + row.name + " at 0x" + hex8(row.start) +
                                      " has no translatable range");
            continue;
        }
        TranslatedFunction f = translateFunction(row, set, words);
        coveredEnd = row.end;
        coveringName = row.name;
        report.instructions += f.instructions;
        report.unhandled += f.unhandled;
        report.decodeFailures += f.decodeFailures;
        ++report.recompiled;
        for (uint32_t e : f.entries)
            entries.push_back(e);
        rangeStart = std::min(rangeStart, row.start);
        rangeEnd = std::max(rangeEnd, row.end);
        codeStart = std::min(codeStart, row.start);
        codeEnd = std::max(codeEnd, row.end);
        for (TranslatedPart& part : f.parts)
            pieces.push_back({std::move(part.code), part.instructions});
    }
    for (const std::string& element : stubErrors) {
        ++report.unhandled;
        report.warnings.push_back("stub " + element + " names no host handler");
    }

    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    report.entries = static_cast<uint32_t>(entries.size());
    if (entries.empty())
        rangeStart = rangeEnd = 0;

    // The header, with the range whose stores the runtime must see.
    files.clear();
    std::string header = "// Generated by mipxlate for the code set " + config.guestSetId + ".\n";
    if (codeEnd > codeStart)
        header += "#define MX_CODE_START 0x" + hex8(codeStart) + "u\n#define MX_CODE_SIZE 0x" +
                  hex8(codeEnd - codeStart) + "u\n";
    header += guestHeaderText;
    files.push_back({"mipxlate_guest.h", std::move(header)});

    const std::string fileHead = "// Generated by mipxlate.\n#include \"mipxlate_guest.h\"\n\n";
    std::vector<std::string> sources;
    if (config.singleFileOutput) {
        std::string text = fileHead;
        for (const Piece& piece : pieces)
            text += piece.code + "\n";
        sources.push_back(std::move(text));
    } else {
        sources = layOutSources(pieces, fileHead);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "%sfunctions_%04zu.cpp", config.symbolPrefix.c_str(), i);
        files.push_back({name, std::move(sources[i])});
    }

    std::string reg = fileHead;
    for (uint32_t e : entries)
        reg += "void " + entrySymbol(config.symbolPrefix, e) +
               "(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);\n";
    const std::string table = "mx_" + config.symbolPrefix + "functions";
    reg += "\nstatic const Ps2GuestFunction " + table + "[] = {\n";
    for (uint32_t e : entries)
        reg += "    {0x" + hex8(e) + "u, &" + entrySymbol(config.symbolPrefix, e) + "},\n";
    if (entries.empty())
        reg += "    {0u, nullptr},\n";
    reg += "};\n\n";
    reg += "static const Ps2CodeSet mx_" + config.symbolPrefix + "code_set = {" +
           cString(config.guestSetId) + ", 0x" + hex8(rangeStart) + "u, 0x" + hex8(rangeEnd) +
           "u, " + table + ", " + std::to_string(entries.size()) + "u};\n\n";
    reg += "PS2_GUEST_EXPORT int32_t " + config.tableRegisterFunction +
           "(const Ps2HostApi* api, Ps2GuestTable* table) {\n    return ps2RegisterCodeSet(api, "
           "table, &mx_" +
           config.symbolPrefix + "code_set);\n}\n";
    files.push_back({"register_functions.cpp", std::move(reg)});
    return true;
}

} // namespace mipxlate
