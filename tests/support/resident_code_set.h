// A translated code set's library loaded and registered as the resident set,
// as the tests that run guest programs need it before their first runtime.
#pragma once

#include "abi/code_set_registration.h"
#include "abi/function_table.h"

#include <string>

namespace veskar2::test_support {

// Empty on success, otherwise why the set is not the resident one.
inline std::string registerResidentLibrary(const char* path) {
    std::string error;
    GameCodeModule* module = loadCodeSetLibrary(path, &error);
    if (module == nullptr)
        return error;
    const auto registerFn =
        reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
    if (registerFn == nullptr)
        return "the code set has no vxRegisterResident";
    if (const int32_t rc = registerResidentSet(registerFn); rc != PS2_REGISTER_OK)
        return std::string("the code set was refused: ") + codeSetResultText(rc);
    return {};
}

} // namespace veskar2::test_support
