/*
 * Loads the fixture libraries by name and hands out their exports as typed pointers.
 * fixtureRegister goes through fixtureSymbol and that through fixtureLibrary, which keeps each
 * result in a map for the life of the process.
 */
#pragma once

// The code-set fixtures built next to this test program.

#include "abi/code_set_registration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace abi_test {

inline veskar2::GameCodeModule* fixtureLibrary(const std::string& name) {
    static std::map<std::string, veskar2::GameCodeModule*> loaded;
    auto it = loaded.find(name);
    if (it == loaded.end()) {
        std::string error;
        veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(
            std::string(VX_ABI_FIXTURE_DIR) + "/" + name + ".so", &error);
        // A failed load is reported here once; its null is stored as well, so later requests
        // return null without another try.
        EXPECT_NE(module, nullptr) << error;
        it = loaded.emplace(name, module).first;
    }
    return it->second;
}

template <typename T> T fixtureSymbol(const std::string& library, const char* symbol) {
    veskar2::GameCodeModule* module = fixtureLibrary(library);
    // The load failure has been recorded already, so only null is passed on and callers have to
    // check for it. T must be a pointer type.
    if (module == nullptr)
        return nullptr;
    void* address = module->findSymbol(symbol);
    EXPECT_NE(address, nullptr) << library << " lacks " << symbol;
    return reinterpret_cast<T>(address);
}

inline Ps2RegisterFn fixtureRegister(const std::string& library, const char* symbol) {
    return fixtureSymbol<Ps2RegisterFn>(library, symbol);
}

} // namespace abi_test
