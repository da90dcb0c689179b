#pragma once

// Picks the library routines out of a program's functions by name: those
// the runtime serves with a host handler become stubs, the other library
// routines keep their guest code behind an exact entry.

#include <string>
#include <string_view>
#include <unordered_set>

namespace mipforge {

// False for names that carry no information: empty, invented by a tool
// ("sub_", "FUN_", "func_", "entry_", "function_", "LAB_"), without any
// letter, or a bare hexadecimal number.
bool isMeaningfulName(const std::string& name);

// The entry of the system-call handler table (or of the stub handler table)
// that the name denotes, one leading underscore tolerated on either side;
// empty when there is none.
std::string_view findSyscallHandlerName(std::string_view name);
std::string_view findStubHandlerName(std::string_view name);

// True when the runtime has a host handler for the name.
bool hasRuntimeHandler(const std::string& name);

// True when the name starts like an SDK routine ("sce", "Sif", "gs", "mc",
// ... not followed by a lower-case letter).
bool hasSdkPrefix(const std::string& name);

class LibraryFunctionClassifier {
public:
    LibraryFunctionClassifier();

    // The names the SCE symbol database matched; not copied, not owned.
    void setSdkMatchedNames(const std::unordered_set<std::string>* names) {
        sdkMatchedNames = names;
    }

    bool isLibraryFunction(const std::string& name) const;

private:
    std::unordered_set<std::string> knownLibraryNames;
    const std::unordered_set<std::string>* sdkMatchedNames = nullptr;
};

} // namespace mipforge
