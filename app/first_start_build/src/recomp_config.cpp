/*
 * Produces the text of the recompiler's TOML configs: fixed templates for the audit and overlay
 * sets, and an edited copy of the analyzer's config for the resident set. makeResidentConfig works
 * on the config as a list of lines, and an edit whose target line is absent stops it with an
 * error. After the edits it reads the lists back and checks that hand bindings are unique and
 * unbound functions are gone. The result is assigned after the last check, so a failure reports
 * through error alone.
 */
#include "veskar2/recomp_config.h"

#include "veskar2/build_files.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace veskar2 {
namespace {

// A backslash starts an escape in a quoted TOML string, so paths are written with forward slashes.
std::string slashed(const std::filesystem::path& path) {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Pads to eight digits: 0x1A2B in upper case gives 00001A2B.
std::string hex8(std::uint32_t value, bool upper) {
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", value);
    return text;
}

// Reads from the highest byte down, whatever the byte order of the host: 01 02 00 00 gives 0x201.
// There is no bounds check, so the caller must know that four bytes exist from at onwards.
std::uint32_t le32(std::string_view b, std::uint64_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) {
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
        // spoil the bits above it.
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::uint64_t>(k)]);
    }
    return v;
}

std::size_t countOf(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Compares whole lines, so indentation, a trailing comma or a comment makes a difference. Gives
// end() when nothing matches.
std::vector<std::string>::iterator findLine(std::vector<std::string>& lines,
                                            std::string_view line) {
    return std::find(lines.begin(), lines.end(), line);
}

// An entry without an address is never a start. The low 32 bits alone are looked up.
bool isStart(const std::set<std::uint32_t>& starts, const std::optional<std::uint64_t>& address) {
    return address && starts.count(static_cast<std::uint32_t>(*address)) != 0;
}

// The line ending also follows the last line.
std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// The name without its extension (its last four characters), or the whole
// name when it is shorter.
std::string shortName(const std::string& name) {
    return name.size() < 4 ? name : name.substr(0, name.size() - 4);
}

// Values are put between the quotes unescaped. The stubs, skip and patch lists are left empty,
// since these sets take no overrides.
std::string codeSetConfig(const std::string& comment, const std::string& input,
                          const std::string& rows, const std::string& output,
                          const std::string& prefix, const std::string& registerFunction,
                          const std::string& setId) {
    const std::vector<std::string> lines = {
        comment,
        "[general]",
        "input = \"" + input + "\"",
        "ghidra_output = \"" + rows + "\"",
        "output = \"" + output + "\"",
        "single_file_output = false",
        "patch_syscalls = false",
        "patch_cop0 = true",
        "patch_cache = true",
        "symbol_prefix = \"" + prefix + "\"",
        "table_register_function = \"" + registerFunction + "\"",
        "guest_abi = true",
        "guest_set_id = \"" + setId + "\"",
        "stubs = []",
        "skip = []",
        "",
        "[patches]",
        "instructions = []",
    };
    return joined(lines, "\n");
}

} // namespace

// The address is the hexadecimal number after the first '@', with or without 0x: both
// "name@0x00101000" and "@0x101000" give 0x101000. An entry without '@' has no address, while an
// '@' with no hexadecimal number behind it makes stoull throw.
std::optional<std::uint64_t> entryAddress(const std::string& entry) {
    const std::size_t at = entry.find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(entry.substr(at + 1), nullptr, 16);
}

bool replaceQuotedLine(std::vector<std::string>& lines, std::string_view prefix,
                       const std::string& newLine, std::string_view name, std::string& error) {
    for (std::string& line : lines) {
        // The prefixes passed in end with the opening quote, so the size test keeps a line that is
        // only the prefix from counting that quote as the closing one. The first match is replaced
        // whole, including its old value.
        if (line.size() > prefix.size() && startsWith(line, prefix) && line.back() == '"') {
            line = newLine;
            return true;
        }
    }
    error = "override \"" + std::string(name) + "\" did not apply";
    return false;
}

bool elfWordAt(std::string_view image, std::uint32_t address, std::uint32_t& word) {
    // 52 bytes is the size of a 32-bit ELF header, so the header fields read below are inside the
    // image.
    if (image.size() < 52) {
        return false;
    }
    const std::uint64_t phoff = le32(image, 28);
    const std::uint64_t entrySize = static_cast<std::uint16_t>(
        static_cast<unsigned char>(image[42]) | static_cast<unsigned char>(image[43]) << 8);
    const std::uint64_t count = static_cast<std::uint16_t>(
        static_cast<unsigned char>(image[44]) | static_cast<unsigned char>(image[45]) << 8);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t at = phoff + k * entrySize;
        // The fields used end 20 bytes into a program header, after the file size at 16.
        if (at + 20 > image.size()) {
            return false;
        }
        // Type 1 is a loadable segment; other kinds do not place file bytes in memory.
        if (le32(image, at) != 1) {
            continue;
        }
        // In 64 bits: a segment whose end wraps past 4 GiB holds nothing
        // below its start, and its offset cannot wrap back into the image.
        const std::uint64_t vaddr = le32(image, at + 8);
        const std::uint64_t filesz = le32(image, at + 16);
        // The file size is used, not the memory size, so an address in a zero-filled tail is not
        // found. With file offset 0x1000, start 0x100000 and file size 0x200, address 0x100010 is
        // read at offset 0x1010.
        if (vaddr <= address && address < vaddr + filesz) {
            const std::uint64_t offset = le32(image, at + 4) + (address - vaddr);
            if (offset + 4 > image.size()) {
                return false;
            }
            word = le32(image, offset);
            return true;
        }
    }
    return false;
}

// Reads only the layout with one element per line, from a line that is exactly the key and " = ["
// to a line that is exactly "]". An absent key leaves found untouched, so the caller sets it to
// false beforehand.
std::vector<std::string> tomlStringArray(const std::vector<std::string>& lines,
                                         std::string_view key, bool& found) {
    std::vector<std::string> elements;
    const std::string keyLine = std::string(key) + " = [";
    auto line = std::find(lines.begin(), lines.end(), keyLine);
    if (line == lines.end()) {
        return elements;
    }
    found = true;
    for (++line; line != lines.end() && *line != "]"; ++line) {
        const std::size_t first = line->find_first_not_of(" \t");
        if (first == std::string::npos || (*line)[first] != '"') {
            continue;
        }
        // Takes the text between the first two quotes, which drops the comma and any comment: a
        // line holding "name@0x101000",  # reason gives name@0x101000.
        const std::size_t second = line->find('"', first + 1);
        if (second != std::string::npos) {
            elements.push_back(line->substr(first + 1, second - first - 1));
        }
    }
    return elements;
}

bool makeResidentConfig(std::string_view analyzerText, const std::filesystem::path& inputElf,
                        const std::filesystem::path& functionRows,
                        const std::filesystem::path& outputFolder, std::string_view appElf,
                        const RecompOverrides& overrides,
                        const std::set<std::uint32_t>& residentStarts, std::string& result,
                        std::string& error) {
    const std::string input = slashed(inputElf);
    const std::string rows = slashed(functionRows);
    const std::string output = slashed(outputFolder) + "/";
    // The paths the build gives, which a TOML string cannot hold with a quote.
    if ((input + rows + output).find('"') != std::string::npos) {
        error = "a folder name contains a double quote";
        return false;
    }
    std::vector<std::string> lines = splitLines(analyzerText);
    // The input, rows and output paths in place of the analyzer's.
    const std::string inputLine = "input = \"" + input + "\"";
    const std::string rowsLine = "ghidra_output = \"" + rows + "\"";
    const std::string outputLine = "output = \"" + output + "\"";
    // Prefixes match from the start of a line, so the search for output cannot hit the
    // ghidra_output line.
    if (!replaceQuotedLine(lines, "input = \"", inputLine, "input", error) ||
        !replaceQuotedLine(lines, "ghidra_output = \"", rowsLine, "ghidra_output", error) ||
        !replaceQuotedLine(lines, "output = \"", outputLine, "output", error)) {
        return false;
    }
    // The guest ABI keys of the resident set.
    const std::string abiLine = "guest_abi = true";
    const std::string setLine = "guest_set_id = \"resident\"";
    const std::string registerLine = "table_register_function = \"vxRegisterResident\"";
    auto general = findLine(lines, "[general]");
    if (general == lines.end()) {
        error = "override \"guest_abi\" did not apply";
        return false;
    }
    // Directly below the header, so the keys belong to [general]. If the analyzer already wrote
    // one of these lines, the count further down finds two and fails.
    lines.insert(general + 1, {abiLine, setLine, registerLine});
    // Each patch site holds the word the override expects there.
    for (const OverridePatch& patch : overrides.patches) {
        std::uint32_t word = 0;
        if (!elfWordAt(appElf, patch.address, word)) {
            error = "patch address 0x" + hex8(patch.address, false) + " is not in the ELF";
            return false;
        }
        // A different word means that the override was written for other code, so the patch is
        // refused. The original word serves this check only and does not go into the config.
        if (word != patch.original) {
            error = "patch site 0x" + hex8(patch.address, false) + " holds " + hex8(word, true) +
                    ", not " + hex8(patch.original, true);
            return false;
        }
    }
    // Only the overrides' patches, in place of the analyzer's.
    auto patches = findLine(lines, "[patches]");
    // The search goes on from [patches], so [performance] must come after it. The lines between
    // the two are replaced, and the [performance] header stays.
    auto performance =
        patches == lines.end() ? lines.end() : std::find(patches, lines.end(), "[performance]");
    if (performance == lines.end()) {
        error = "override \"drop analyzer patches\" did not apply";
        return false;
    }
    std::vector<std::string> section = {
        "[patches]",
        "# analyzer NOP patches removed: false positives (stores to data, not code)",
        "# ours: tools/py/make_recomp_config PATCHES",
        "instructions = [",
    };
    for (const OverridePatch& patch : overrides.patches) {
        section.push_back("  { address = \"0x" + hex8(patch.address, true) + "\", value = \"0x" +
                          hex8(patch.value, true) + "\" },  # " + patch.why);
    }
    section.push_back("]");
    section.push_back("");
    // Erasing invalidates the iterators found before, so the insertion uses the one that erase
    // returns.
    const auto at = lines.erase(patches, performance);
    lines.insert(at, section.begin(), section.end());
    // A skipped function is named by its start.
    for (const OverrideEntry& skip : overrides.skip) {
        // A skip entry has no name before the '@', unlike a stub, which may have one.
        if (!startsWith(skip.entry, "@0x") || !isStart(residentStarts, entryAddress(skip.entry))) {
            error = "skip entry " + skip.entry + " is not a function start";
            return false;
        }
    }
    // A hand binding is a function start.
    for (const OverrideEntry& stub : overrides.extraStubs) {
        if (!isStart(residentStarts, entryAddress(stub.entry))) {
            error = "hand binding " + stub.entry + " is not a function start";
            return false;
        }
    }
    // The skip list, each entry with its reason.
    if (!overrides.skip.empty()) {
        // The analyzer must have left this list empty on one line. Without skip overrides its line
        // is not looked at and stays as it is.
        auto skipLine = findLine(lines, "skip = []");
        if (skipLine == lines.end()) {
            error = "override \"skip list\" did not apply";
            return false;
        }
        std::vector<std::string> list = {"skip = ["};
        for (const OverrideEntry& skip : overrides.skip) {
            list.push_back("  \"" + skip.entry + "\",  # " + skip.why);
        }
        list.push_back("]");
        const auto next = lines.erase(skipLine);
        lines.insert(next, list.begin(), list.end());
    }
    // An unbound function loses its analyzer binding.
    for (const OverrideEntry& unbind : overrides.unbind) {
        if (!isStart(residentStarts, entryAddress(unbind.entry))) {
            error = "unbind entry " + unbind.entry + " is not a function start";
            return false;
        }
        // The line must be written just so, with two spaces, the quotes and a comma. One line is
        // removed here; a second binding of the same address is caught when the lists are read
        // back.
        auto line = findLine(lines, "  \"" + unbind.entry + "\",");
        if (line == lines.end()) {
            error = "override \"unbind " + unbind.entry + "\" did not apply";
            return false;
        }
        lines.erase(line);
    }
    // The hand bindings join the stubs.
    auto stubsLine = findLine(lines, "stubs = [");
    if (stubsLine == lines.end()) {
        error = "override \"extra stubs\" did not apply";
        return false;
    }
    std::vector<std::string> extra;
    for (const OverrideEntry& stub : overrides.extraStubs) {
        extra.push_back("  \"" + stub.entry + "\",  # hand binding: " + stub.why);
    }
    // New entries go to the head of the list. Their trailing comments are dropped again by
    // tomlStringArray, so the checks below see the plain entries.
    lines.insert(stubsLine + 1, extra.begin(), extra.end());
    // The paths and guest ABI keys are there once each.
    for (const std::string* line :
         {&inputLine, &rowsLine, &outputLine, &abiLine, &setLine, &registerLine}) {
        // A count of 0 would mean a lost line, and 2 a key defined twice, which TOML does not
        // allow.
        if (countOf(lines, *line) != 1) {
            error = "resident config end-state check failed (paths or guest ABI)";
            return false;
        }
    }
    // The lists as the recompiler will read them.
    bool haveStubs = false;
    bool haveUntracked = false;
    bool haveEntryPoints = false;
    // These are read after the edits, so they include the hand bindings and lack the unbound
    // entries. A missing untracked_stubs or entry_points list just counts as empty.
    const std::vector<std::string> stubs = tomlStringArray(lines, "stubs", haveStubs);
    const std::vector<std::string> untracked =
        tomlStringArray(lines, "untracked_stubs", haveUntracked);
    const std::vector<std::string> entryPoints =
        tomlStringArray(lines, "entry_points", haveEntryPoints);
    if (!haveStubs) {
        error = "resident config has no stubs list";
        return false;
    }
    // Each hand binding is named once, and by no analyzer entry.
    for (const OverrideEntry& stub : overrides.extraStubs) {
        const auto address = entryAddress(stub.entry);
        if (countOf(stubs, stub.entry) != 1) {
            error = "hand binding " + stub.entry + " missing or duplicated";
            return false;
        }
        bool ownSeen = false;
        for (const std::vector<std::string>* list : {&stubs, &untracked, &entryPoints}) {
            for (const std::string& element : *list) {
                // Passes over the binding's own entry once, and only in stubs. The same entry in
                // another list still counts as a clash.
                if (list == &stubs && element == stub.entry && !ownSeen) {
                    ownSeen = true;
                    continue;
                }
                const auto other = entryAddress(element);
                // Compares addresses, not text, since two entries can name one function
                // differently. The address of the hand binding is known to be set, because isStart
                // accepted it earlier. Two hand bindings for the same address also fail here.
                if (other &&
                    static_cast<std::uint32_t>(*other) == static_cast<std::uint32_t>(*address)) {
                    error = "hand binding " + stub.entry + " is already named by the analyzer";
                    return false;
                }
            }
        }
    }
    // No unbound function is still bound to a runtime handler.
    for (const OverrideEntry& unbind : overrides.unbind) {
        const auto address = entryAddress(unbind.entry);
        for (const std::vector<std::string>* list : {&stubs, &untracked}) {
            for (const std::string& element : *list) {
                const auto other = entryAddress(element);
                // The hand bindings are in stubs by now, so overrides that unbind an address and
                // bind it again by hand are refused too.
                if (other &&
                    static_cast<std::uint32_t>(*other) == static_cast<std::uint32_t>(*address)) {
                    error = unbind.entry + " is still bound to a runtime handler";
                    return false;
                }
            }
        }
    }
    // A database that did not load leaves too few stub names to build on.
    if (stubs.size() + untracked.size() < 200) {
        error = "too few stub names: the analyzer's symbol database did not load";
        return false;
    }
    // Written with CR LF line ends, unlike the audit and overlay configs, which use a plain LF.
    result = joined(lines, "\r\n");
    return true;
}

// Takes no input: the paths are fixed and relative, so the same text comes out each time.
std::string auditConfigText() {
    return codeSetConfig("# Veskar II audit set: generated by tools/py/make_audit_set",
                         "../../ana/SLUS_297.13.app.elf", "../../ana/audit.csv", "./", "audit_",
                         "vxRegisterAudit", "audit");
}

// The set id goes into three names that tell overlays apart: "07" gives the prefix ovl07_, the
// function vxRegisterOvl07 and the guest set ovl07. The overlay's number and short name appear
// only in the heading comment.
std::string overlayConfigText(const OverlayFile& overlay, std::string_view setId,
                              const std::filesystem::path& inputElf,
                              const std::filesystem::path& functionRows,
                              const std::filesystem::path& outputFolder) {
    const std::string id(setId);
    return codeSetConfig("# Veskar II overlay " + std::to_string(overlay.number) + " (" +
                             shortName(overlay.name) + "): generated by tools/py/make_overlay_sets",
                         slashed(inputElf), slashed(functionRows), slashed(outputFolder) + "/",
                         "ovl" + id + "_", "vxRegisterOvl" + id, "ovl" + id);
}

} // namespace veskar2
