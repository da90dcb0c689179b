// libFuzzer target: the configuration and row readers on arbitrary text, and
// the translation of arbitrary words as one function. Nothing may crash, and
// every word is counted as translated, unhandled or a decode failure.

#include "mipxlate/Config.h"
#include "mipxlate/Translator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mipxlate::Config config;
    std::string error;
    mipxlate::parseConfig(text, config, error);
    std::vector<mipxlate::FunctionRow> rows;
    mipxlate::parseFunctionRows(text, rows, error);
    for (const std::string& stub : config.stubs)
        mipxlate::parseNamedEntry(stub);

    const size_t count = size / 4;
    if (count == 0)
        return 0;
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i)
        words[i] = uint32_t{data[4 * i]} | uint32_t{data[4 * i + 1]} << 8 |
                   uint32_t{data[4 * i + 2]} << 16 | uint32_t{data[4 * i + 3]} << 24;
    const uint32_t base = 0x100000;
    const mipxlate::WordReader reader = [&](uint32_t a) -> std::optional<uint32_t> {
        if (a < base || a - base >= 4 * count)
            return std::nullopt;
        return words[(a - base) / 4];
    };
    mipxlate::SetContext set;
    set.jumpTableTargets = {base + 8, base + 4 * static_cast<uint32_t>(count / 2)};
    const mipxlate::TranslatedFunction f = mipxlate::translateFunction(
        {"f", base, base + 4 * static_cast<uint32_t>(count)}, set, reader);
    if (f.instructions + f.decodeFailures != count)
        std::abort();
    return 0;
}
