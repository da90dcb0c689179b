/*
 * Looks up the symbol and module that hold an address with dladdr; a missing name becomes an empty
 * string, and on failure owner stays untouched.
 */
#include "platform/code_address.h"

#include <dlfcn.h>

namespace veskar2 {

bool findCodeAddressOwner(std::uint64_t address, CodeAddressOwner& owner) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) == 0) {
        return false;
    }
    owner.symbol = info.dli_sname != nullptr ? info.dli_sname : "";
    owner.moduleFile = info.dli_fname != nullptr ? info.dli_fname : "";
    return true;
}

} // namespace veskar2
