#include "elfsift_analyzer/LibraryFunctionClassifier.h"

#include "abi_names/abi_names.h"

#include <array>
// g++ 12 with -fsanitize=address,undefined warns maybe-uninitialized inside
// libstdc++'s own regex compiler (the move of an automaton state copies the
// std::function of a union member that state does not use); quieted for the
// library's code alone, so the sanitizer builds can treat warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

namespace mipforge {
namespace {

constexpr std::array<std::string_view, 163> cLibraryNames = {
    "printf",
    "sprintf",
    "snprintf",
    "fprintf",
    "vprintf",
    "vfprintf",
    "vsprintf",
    "vsnprintf",
    "puts",
    "putchar",
    "getchar",
    "gets",
    "fgets",
    "fputs",
    "scanf",
    "fscanf",
    "sscanf",
    "sprint",
    "sbprintf",
    "__mcmp",
    "__sbprintf",
    "__sprint",
    "__sprint_r",
    "malloc",
    "free",
    "calloc",
    "realloc",
    "aligned_alloc",
    "posix_memalign",
    "memcpy",
    "memset",
    "memmove",
    "memcmp",
    "memchr",
    "bcopy",
    "bzero",
    "strcpy",
    "strncpy",
    "strcat",
    "strncat",
    "strcmp",
    "strncmp",
    "strlen",
    "strstr",
    "strchr",
    "strrchr",
    "strdup",
    "strtok",
    "strtok_r",
    "strerror",
    "fopen",
    "fclose",
    "fread",
    "fwrite",
    "fseek",
    "ftell",
    "rewind",
    "fflush",
    "fgetc",
    "feof",
    "ferror",
    "clearerr",
    "fileno",
    "tmpfile",
    "remove",
    "rename",
    "open",
    "close",
    "read",
    "write",
    "lseek",
    "stat",
    "fstat",
    "atoi",
    "atol",
    "atoll",
    "atof",
    "strtol",
    "strtoul",
    "strtoll",
    "strtoull",
    "strtod",
    "strtof",
    "rand",
    "srand",
    "random",
    "srandom",
    "drand48",
    "sqrt",
    "pow",
    "exp",
    "log",
    "log10",
    "sin",
    "cos",
    "tan",
    "asin",
    "acos",
    "atan",
    "atan2",
    "sinh",
    "cosh",
    "tanh",
    "floor",
    "ceil",
    "fabs",
    "fmod",
    "frexp",
    "ldexp",
    "modf",
    "time",
    "ctime",
    "clock",
    "difftime",
    "mktime",
    "localtime",
    "gmtime",
    "asctime",
    "strftime",
    "gettimeofday",
    "nanosleep",
    "usleep",
    "abort",
    "exit",
    "_exit",
    "atexit",
    "system",
    "getpid",
    "fork",
    "waitpid",
    "qsort",
    "bsearch",
    "abs",
    "div",
    "labs",
    "ldiv",
    "llabs",
    "lldiv",
    "isalnum",
    "isalpha",
    "isdigit",
    "islower",
    "isupper",
    "isspace",
    "tolower",
    "toupper",
    "setjmp",
    "longjmp",
    "getenv",
    "setenv",
    "unsetenv",
    "perror",
    "fputc",
    "getc",
    "ungetc",
    "freopen",
    "setvbuf",
    "setbuf",
    "strnlen",
    "strspn",
    "strcspn",
    "strcasecmp",
    "strncasecmp",
};

constexpr std::array<std::string_view, 27> sdkNamePrefixes = {
    "sce", "Sce", "SCE", "sif", "Sif", "SIF", "gs",   "Gs",   "GS",
    "dma", "Dma", "DMA", "iop", "Iop", "IOP", "vif",  "Vif",  "VIF",
    "spu", "Spu", "SPU", "mc",  "Mc",  "MC",  "libc", "Libc", "LIBC",
};

constexpr std::array<std::string_view, 6> generatedNamePrefixes = {
    "sub_", "FUN_", "func_", "entry_", "function_", "LAB_",
};

// The sizes are fixed by the lists; a short list would leave empty entries.
static_assert(cLibraryNames.back() == "strncasecmp" && sdkNamePrefixes.back() == "LIBC");

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiLower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}

std::string_view withoutOneUnderscore(std::string_view name) {
    return name.size() > 1 && name.front() == '_' ? name.substr(1) : name;
}

const std::regex& sdkKernelCallPattern() {
    static const std::regex pattern(
        "^(?:(?:Create|Delete|Start|ExitDelete|Exit|Terminate|Suspend|Resume|Sleep|Wakeup|"
        "CancelWakeup|Change|Rotate|Release|Setup|Register|Query|Get|Set|Refer|Poll|Wait|Signal|"
        "Enable|Disable|Flush|Reset|Add|Init)(?:Thread|Sema|EventFlag|Alarm|Intc|IntcHandler2|"
        "Dmac|DmacHandler2|OsdConfigParam|MemorySize|VSyncFlag|Heap|TLS|Status|Cache|Syscall|TLB|"
        "TLBEntry|GsCrt)|EndOfHeap|GsGetIMR|GsPutIMR|Deci2Call|Sif[A-Za-z0-9_]+|i(?:SignalSema|"
        "PollSema|ReferSemaStatus|SetEventFlag|ClearEventFlag|PollEventFlag|ReferEventFlagStatus|"
        "WakeupThread|CancelWakeupThread|ReleaseWaitThread|SetAlarm|CancelAlarm|FlushCache|"
        "sceSifSetDma|sceSifSetDChain))$",
        std::regex::ECMAScript);
    return pattern;
}

const std::regex& libcLikePattern() {
    static const std::regex pattern(
        "^_*(mem|str|time|f?printf|f?scanf|malloc|free|calloc|realloc|atoi|itoa|rand|srand|abort|"
        "exit|atexit|getenv|system|bsearch|qsort|abs|labs|div|ldiv|mblen|mbtowc|wctomb|mbstowcs|"
        "wcstombs).*",
        std::regex::ECMAScript);
    return pattern;
}

// The table entry a name denotes: itself, else with one leading underscore
// dropped (for a name that has one) or added (for a name that has none).
template <typename Lookup, typename Table>
std::string_view findHandlerName(std::string_view name, Lookup lookup, const Table& table) {
    if (name.empty()) {
        return {};
    }
    if (const auto index = lookup(name)) {
        return table[*index];
    }
    if (name.front() == '_') {
        const auto index = lookup(name.substr(1));
        return index ? table[*index] : std::string_view{};
    }
    std::string underscored;
    underscored.reserve(name.size() + 1);
    underscored.push_back('_');
    underscored.append(name);
    const auto index = lookup(underscored);
    return index ? table[*index] : std::string_view{};
}

} // namespace

bool isMeaningfulName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (std::string_view prefix : generatedNamePrefixes) {
        if (std::string_view(name).substr(0, prefix.size()) == prefix) {
            return false;
        }
    }
    bool hasLetter = false;
    for (unsigned char c : name) {
        hasLetter = hasLetter || isAsciiLetter(c);
    }
    if (!hasLetter) {
        return false;
    }
    if (name.size() >= 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        bool onlyHex = true;
        for (unsigned char c : name) {
            onlyHex = onlyHex && (isAsciiHexDigit(c) || c == 'x' || c == 'X' || c == '_');
        }
        if (onlyHex) {
            return false;
        }
    }
    return true;
}

std::string_view findSyscallHandlerName(std::string_view name) {
    return findHandlerName(name, veskar2::syscallHandlerIndex, veskar2::syscallHandlerNames);
}

std::string_view findStubHandlerName(std::string_view name) {
    return findHandlerName(name, veskar2::stubHandlerIndex, veskar2::stubHandlerNames);
}

bool hasRuntimeHandler(const std::string& name) {
    return !findSyscallHandlerName(name).empty() || !findStubHandlerName(name).empty();
}

bool hasSdkPrefix(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    const std::string_view base = withoutOneUnderscore(name);
    for (std::string_view prefix : sdkNamePrefixes) {
        if (base.substr(0, prefix.size()) != prefix) {
            continue;
        }
        if (base.size() == prefix.size() ||
            !isAsciiLower(static_cast<unsigned char>(base[prefix.size()]))) {
            return true;
        }
    }
    return false;
}

LibraryFunctionClassifier::LibraryFunctionClassifier() {
    knownLibraryNames.reserve(cLibraryNames.size());
    for (std::string_view name : cLibraryNames) {
        knownLibraryNames.emplace(name);
    }
}

bool LibraryFunctionClassifier::isLibraryFunction(const std::string& name) const {
    if (name.empty() || !isMeaningfulName(name)) {
        return false;
    }
    if (hasRuntimeHandler(name)) {
        return true;
    }
    const std::string base(withoutOneUnderscore(name));
    if (hasRuntimeHandler(base)) {
        return true;
    }
    if (sdkMatchedNames &&
        (sdkMatchedNames->count(name) != 0 || sdkMatchedNames->count(base) != 0)) {
        return true;
    }
    if (std::regex_match(base, sdkKernelCallPattern())) {
        return true;
    }
    if (knownLibraryNames.count(name) != 0 || knownLibraryNames.count(base) != 0) {
        return true;
    }
    if (hasSdkPrefix(name)) {
        return true;
    }
    return std::regex_match(base, libcLikePattern());
}

} // namespace mipforge
