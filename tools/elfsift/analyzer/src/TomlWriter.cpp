#include "elfsift_analyzer/TomlWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mipforge {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF
// are not valid).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return length;
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", c);
    out += buf;
}

// Copies text, escaping bytes for which `mustEscape` holds and bytes that are
// not valid UTF-8; `doubleBackslash` turns each backslash into two.
template <typename Predicate>
std::string escapeText(std::string_view text, Predicate mustEscape, bool doubleBackslash) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            appendUnicodeEscape(out, c);
            ++i;
        } else if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
        } else if (c == '\\' && doubleBackslash) {
            out += "\\\\";
            ++i;
        } else if (mustEscape(c)) {
            appendUnicodeEscape(out, c);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string elfFileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) {
        return path.substr(slash + 1);
    }
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        return path.substr(2);
    }
    return path;
}

// The folder that holds the TOML file, as text: the path without its last
// component and the separators before it; "." when nothing is left.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    std::size_t end = slash;
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    if (end == 0) {
        return path.substr(0, 1); // the root itself
    }
    return path.substr(0, end);
}

std::string outputDirectoryOf(const std::string& tomlPath) {
    std::string parent = parentOf(tomlPath);
    if (!isSeparator(parent.back())) {
        parent += '/';
    }
    return parent + "output";
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string qualifiedName(const std::string& name, std::uint32_t start) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "@0x%08X", start);
    return name + buf;
}

// Entries named after functions first, in address order, then the names no
// function carries, sorted byte-wise.
std::vector<std::string> nameList(const std::vector<Function>& functions,
                                  const std::unordered_set<std::string>& names) {
    std::vector<const Function*> ordered;
    ordered.reserve(functions.size());
    for (const Function& f : functions) {
        ordered.push_back(&f);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Function* a, const Function* b) { return a->start < b->start; });
    std::vector<std::string> list;
    std::unordered_set<std::string> appended;
    std::unordered_set<std::string> found;
    for (const Function* f : ordered) {
        if (names.count(f->name) == 0) {
            continue;
        }
        found.insert(f->name);
        std::string entry = qualifiedName(f->name, f->start);
        if (appended.insert(entry).second) {
            list.push_back(std::move(entry));
        }
    }
    std::vector<std::string> bare;
    for (const std::string& name : names) {
        if (found.count(name) == 0) {
            bare.push_back(name);
        }
    }
    std::sort(bare.begin(), bare.end());
    list.insert(list.end(), bare.begin(), bare.end());
    return list;
}

void appendAll(std::string& out, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        out.append(part);
    }
}

void appendQuoted(std::string& out, std::string_view value) {
    out += '"';
    out += tomlBasicString(value);
    out += '"';
}

void appendArray(std::string& out, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        out += "  ";
        appendQuoted(out, entry);
        out += ",\n";
    }
}

// Writes all of text to fd; false with errno set on a failure.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The path a write to `path` lands on: symbolic links followed to their
// final target (which need not exist yet), at most 40 of them as the system
// allows; past that the path stays as it is and the open refuses it.
std::string resolvedOutputPath(const std::string& path) {
    std::string current = path;
    for (int links = 0; links < 40; ++links) {
        struct stat entry {};
        if (::lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
            return current;
        }
        std::string destination(static_cast<std::size_t>(entry.st_size) + 256, '\0');
        const ssize_t n = ::readlink(current.c_str(), destination.data(), destination.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= destination.size()) {
            return current;
        }
        destination.resize(static_cast<std::size_t>(n));
        if (destination.front() != '/') {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos) {
                destination = current.substr(0, slash + 1) + destination;
            }
        }
        current = destination;
    }
    return path;
}

} // namespace

std::string tomlBasicString(std::string_view text) {
    return escapeText(
        text, [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '"'; }, true);
}

std::string tomlCommentText(std::string_view text) {
    return escapeText(
        text, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }, false);
}

std::string TomlWriter::outputDirectoryValue(const std::string& tomlPath) {
    std::string value = outputDirectoryOf(tomlPath);
    std::replace(value.begin(), value.end(), '\\', '/');
    return value + "/";
}

std::string TomlWriter::render(const TomlView& view, const std::string& tomlPath) {
    std::string out;
    out.reserve(4096);
    appendAll(out, {"# Mipforge configuration for: ", tomlCommentText(elfFileName(view.inputPath)),
                    "\n"});
    out += "# Generated by ElfAnalyzer\n\n";
    out += "[general]\n";
    out += "# Path to input ELF file\n";
    out += "input = ";
    appendQuoted(out, view.inputPath);
    out += "\n\n";
    out += "# Path to Ghidra exported function map (optional CSV)\n";
    out += "ghidra_output = \"\"\n\n";
    out += "# Path to output directory\n";
    out += "output = ";
    appendQuoted(out, outputDirectoryValue(tomlPath));
    out += "\n\n";
    out += "# Single file output mode (recommended for large games)\n";
    out += "single_file_output = false\n\n";
    out += "# Patch policy (instruction-driven handling is preferred for syscalls)\n";
    out += "patch_syscalls = false\n";
    out += "patch_cop0 = true\n";
    out += "patch_cache = true\n\n";
    out += "# Functions to stub (only names with runtime syscall/stub handlers)\n";
    out += "stubs = [\n";
    appendArray(out, nameList(view.functions, view.stubNames));
    out += "]\n\n";
    out += "# Guest functions without runtime handlers that may be referenced by address.\n";
    out += "# Mipforge keeps their guest implementation and exposes exact callable entries.\n";
    out += "entry_points = [\n";
    appendArray(out, nameList(view.functions, view.entryPointNames));
    out += "]\n\n";
    out += "# Legacy compatibility field. The analyzer no longer auto-populates skip entries.\n";
    out += "skip = []\n\n";

    if (!view.mmioAccesses.empty()) {
        out += "# Detected MMIO accesses\n";
        out += "[mmio]\n";
        // Sorted, so equal analyses give equal files.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> accesses(view.mmioAccesses.begin(),
                                                                      view.mmioAccesses.end());
        std::sort(accesses.begin(), accesses.end());
        for (const auto& [instruction, accessed] : accesses) {
            appendAll(out, {"\"", hex(instruction), "\" = \"", hex(accessed), "\"\n"});
        }
        out += "\n";
    }
    if (!view.jumpTables.empty()) {
        out += "# Jump tables detected in the program\n";
        out += "[jump_tables]\n";
        for (const JumpTable& table : view.jumpTables) {
            out += "[[jump_tables.table]]\n";
            appendAll(out, {"address = \"", hex(table.address), "\"\n"});
            out += "entries = [\n";
            for (const JumpTableEntry& entry : table.entries) {
                appendAll(out, {"  { index = ", std::to_string(entry.index), ", target = \"",
                                hex(entry.target), "\" },\n"});
            }
            out += "]\n\n";
        }
    }
    // Written even without patches: the build replaces everything from
    // "[patches]" up to "[performance]" with its own patch list and refuses a
    // file without that section.
    {
        out += "# Patches to apply during recompilation\n";
        out += "[patches]\n";
        out += "# Individual instruction patches\n";
        out += "instructions = [\n";
        for (const auto& [address, value] : view.patches) {
            appendAll(
                out, {"  { address = \"", hex(address), "\", value = \"", hex(value), "\" },  # "});
            const auto reason = view.patchReasons.find(address);
            if (reason != view.patchReasons.end()) {
                out += tomlCommentText(reason->second);
            }
            out += "\n";
        }
        out += "]\n\n";
    }
    out += "# Performance critical functions (may need manual optimization)\n";
    out += "[performance]\n";
    out += "critical = [\n";
    for (const Function& f : view.functions) {
        const auto reason = view.performanceCritical.find(f.start);
        if (reason == view.performanceCritical.end()) {
            continue;
        }
        out += "  ";
        appendQuoted(out, f.name);
        appendAll(out, {", # ", tomlCommentText(reason->second), "\n"});
    }
    out += "]\n\n";
    return out;
}

bool TomlWriter::write(const TomlView& view, const std::string& tomlPath) {
    // The file that is replaced is the one the path leads to: a symbolic
    // link is written through. Anything there but a regular file (a device,
    // a pipe, a folder) is refused rather than replaced by a file.
    const std::string target = resolvedOutputPath(tomlPath);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if ((exists && !S_ISREG(existing.st_mode)) || (!exists && errno != ENOENT)) {
        std::cerr << "Failed to open output file: " << tomlPath << "\n";
        return false;
    }
    // The temporary beside the target is always a new file of ours, never
    // one that a stale run or another user left under that name.
    std::string temporary = target + ".part";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        if (attempt > 0) {
            temporary =
                target + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part";
        }
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        std::cerr << "Failed to open output file: " << tomlPath << "\n";
        return false;
    }
    if (exists) {
        // A replaced configuration keeps the permissions it had.
        (void)::fchmod(fd, existing.st_mode & 07777);
    }
    const auto fail = [&](const char* what, int error) {
        std::cerr << "Failed to write output file: " << tomlPath << " (" << what << ": "
                  << std::strerror(error) << ")\n";
        ::unlink(temporary.c_str());
        return false;
    };

    std::string text;
    try {
        const std::filesystem::path directory(outputDirectoryOf(tomlPath));
        if (!std::filesystem::exists(directory)) {
            std::filesystem::create_directories(directory);
        }
        text = render(view, tomlPath);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (!writeAll(fd, text)) {
        const int error = errno;
        ::close(fd);
        return fail("write", error);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("fsync", error);
    }
    if (::close(fd) != 0) {
        return fail("close", errno);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail("rename", errno);
    }
    std::cout << "Generated TOML configuration: " << tomlPath << "\n";
    return true;
}

} // namespace mipforge
