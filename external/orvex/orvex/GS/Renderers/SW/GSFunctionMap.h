#pragma once

// Maps from a 64-bit selector to the function generated for it, and the
// process-wide code area the generated functions live in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/common/Timer.h"
#include "platform/log.h"

namespace isa_native {

// The software JIT's code area: the whole near-image block of the GS core.
struct SwJitCodeArea {
    static constexpr std::size_t kFunctionBudget = 8192;
    static std::uint8_t* start;
    static std::uint8_t* end;
    static std::uint8_t* cursor;

    static void Rewind();
    static std::uint8_t* Cursor(std::size_t size) {
        (void)size;
        return cursor;
    }
    static void Advance(std::size_t size) { cursor += size; }
    static std::size_t BytesUsed() { return static_cast<std::size_t>(cursor - start); }
    // Room for one more function's budget before `end`.
    static bool HasRoom() {
        return cursor != nullptr && end - cursor >= static_cast<std::ptrdiff_t>(kFunctionBudget);
    }
    // Tests: the area ends `bytes` after its start from the next rewind on;
    // 0 restores the whole block.
    static void LimitForTest(std::size_t bytes);
};

struct FunctionMapEntry {
    std::int64_t lastFrame = -1;
    std::uint64_t frameCount = 0;
    std::uint64_t primCount = 0;
    std::uint64_t tickCount = 0;
    std::uint64_t pixelCount = 0;
    std::uint64_t pixelTotal = 0;
    void* function = nullptr;
};

template <class Key, class Value> class GSFunctionMap {
public:
    virtual Value FallbackFunction(Key key) = 0;
    virtual ~GSFunctionMap() = default;

    Value Lookup(Key key) {
        active = nullptr;
        auto it = entries.find(key);
        if (it == entries.end()) {
            auto entry = std::make_unique<FunctionMapEntry>();
            entry->function = reinterpret_cast<void*>(FallbackFunction(key));
            it = entries.emplace(key, std::move(entry)).first;
        }
        active = it->second.get();
        return reinterpret_cast<Value>(active->function);
    }

    void ReportStats() const {
        std::uint64_t ticks = 0;
        for (const auto& [k, e] : entries)
            ticks += e->tickCount;
        veskar2::log::put(veskar2::log::blocks::out, "GS stats\n");
        veskar2::log::put(
            veskar2::log::blocks::out,
            "       key       | frames | prims |       runtime       |          pixels\n");
        veskar2::log::put(veskar2::log::blocks::out,
                          "                 |        |  #/f  |   pct   ms/f  ns/px |    "
                          "#/f   #/prim overdraw\n");
        std::vector<std::pair<Key, const FunctionMapEntry*>> sorted;
        for (const auto& [k, e] : entries)
            sorted.emplace_back(k, e.get());
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a.second->tickCount > b.second->tickCount;
        });
        const double f = static_cast<double>(Timer::TickFrequency());
        for (const auto& [k, e] : sorted) {
            if (e->frameCount == 0 || e->pixelCount == 0)
                continue;
            const std::uint64_t prims = e->primCount == 0 ? 1 : e->primCount;
            veskar2::log::print(
                veskar2::log::blocks::out,
                "%016llx | %6llu | %5llu | %5.2f%% %5.1f %6.1f | %8llu %6llu %5.2f%%\n",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(e->frameCount),
                static_cast<unsigned long long>(e->primCount / e->frameCount),
                static_cast<double>(e->tickCount) * 100.0 / static_cast<double>(ticks),
                static_cast<double>(e->tickCount / e->frameCount) * 1000.0 / f,
                static_cast<double>(e->tickCount) * 1e9 / f / static_cast<double>(e->pixelCount),
                static_cast<unsigned long long>(e->pixelCount / e->frameCount),
                static_cast<unsigned long long>(e->pixelCount / prims),
                e->pixelTotal == 0 ? 0.0
                                   : static_cast<double>(e->pixelTotal - e->pixelCount) * 100.0 /
                                         static_cast<double>(e->pixelTotal));
        }
    }

    std::unordered_map<Key, std::unique_ptr<FunctionMapEntry>> entries;
    FunctionMapEntry* active = nullptr;
};

// Generator: constructed with (key, code, capacity), emits with Generate().
template <class Generator, class Key, class Value>
class GSCodeGeneratorFunctionMap : public GSFunctionMap<Key, Value> {
public:
    explicit GSCodeGeneratorFunctionMap(std::string mapName) : name(std::move(mapName)) {}

    // No function when the area has no room for a whole budget or the
    // generation hit an encoding error (which is cleared for the next one):
    // the caller rewinds the area and asks again.
    Value FallbackFunction(Key key) override {
        if (auto it = generatedCode.find(key); it != generatedCode.end())
            return reinterpret_cast<Value>(it->second);
        if (!SwJitCodeArea::HasRoom())
            return nullptr;
        std::uint8_t* code = SwJitCodeArea::Cursor(SwJitCodeArea::kFunctionBudget);
        std::size_t size = 0;
        {
            Generator g(key, code, SwJitCodeArea::kFunctionBudget);
            g.Generate();
            size = g.getSize();
            if (Generator::EncodingError() != 0) {
                Generator::ClearEncodingError();
                return nullptr;
            }
        }
        SwJitCodeArea::Advance(size);
        generatedCode[key] = code;
        return reinterpret_cast<Value>(code);
    }

    std::string name;
    std::unordered_map<Key, void*> generatedCode;
};

} // namespace isa_native
