// The JSON reader on arbitrary bytes: it must never crash, hang or overflow
// the stack, and the overrides reader may fail only by its texts or its two
// documented exceptions.
#include "veskar2/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    veskar2::JsonValue root;
    if (!veskar2::parseJsonObjectText(text, root)) {
        return 0;
    }
    veskar2::RecompOverrides overrides;
    std::string error;
    try {
        veskar2::recompOverridesFromJson(root, overrides, error);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
