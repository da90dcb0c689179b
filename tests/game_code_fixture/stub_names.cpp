// Prints the runtime's SDK handler names, one a line, for the fixture
// generator: the boot program gets functions of those names so that the
// analyzer names enough stubs.
#include "abi_names/abi_names.h"

#include <cstdio>

int main() {
    for (std::string_view name : veskar2::stubHandlerNames) {
        std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    }
    return 0;
}
