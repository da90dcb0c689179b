#pragma once

// Host side of the test code-set kit: loads a kit-built code set and fills a
// slot table for it through its registration export, with a descriptor of
// the test's own (for example one whose services are test doubles).

#include "abi/code_set_registration.h"
#include "abi/host_api.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxkit {

// One slot per guest word in [codeStart, codeEnd); a slot the set does not
// fill stays null. Throws, naming the label, when the library does not load
// or the set refuses the table.
inline std::vector<HostHandler> loadCodeSetSlots(const std::filesystem::path& library,
                                                 const Ps2HostApi& api, uint32_t codeStart,
                                                 uint32_t codeEnd, const char* label) {
    const uint32_t count = (codeEnd - codeStart) / 4;
    std::vector<HostHandler> table(count, nullptr);
    std::string error;
    veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(library, &error);
    if (module == nullptr)
        throw std::runtime_error(std::string(label) + ": " + error);
    const auto registerFn =
        reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
    Ps2GuestTable request{table.data(), codeStart, count, 0, 0, "resident"};
    if (registerFn == nullptr || registerFn(&api, &request) != PS2_REGISTER_OK)
        throw std::runtime_error(std::string(label) + ": registration failed");
    return table;
}

// Enters the filled slots into a test host's function table by guest
// address.
template <typename FunctionTable>
void addCodeSetFunctions(FunctionTable& functions, const std::vector<HostHandler>& slots,
                         uint32_t codeStart) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] != nullptr)
            functions[codeStart + 4 * static_cast<uint32_t>(i)] = slots[i];
    }
}

} // namespace vxkit
