#include "runtime/core/game_overrides.h"

#include "platform/log.h"
#include <cctype>

#include <mutex>
#include <vector>

namespace veskar2 {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<GameOverrideDescriptor> descriptors;
};

Registry& registry() {
    static Registry* instance = new Registry; // lives until the process ends
    return *instance;
}

bool isSet(const char* text) {
    return text != nullptr && text[0] != '\0';
}

bool sameNameIgnoringCase(const std::string& a, const char* b) {
    const std::string other(b);
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    }
    return true;
}

} // namespace

void registerGameOverride(const GameOverrideDescriptor& descriptor) {
    if (descriptor.apply == nullptr) {
        log::put(log::blocks::gameOverridesErr, "ignoring descriptor with null apply callback.\n");
        log::flush(log::Stream::err);
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.descriptors.push_back(descriptor);
}

std::string bootFileName(const std::string& path) {
    size_t begin = 0;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        begin = 2;
    const size_t slash = path.find_last_of("/\\");
    std::string name;
    if (slash == std::string::npos || slash < begin)
        name = path.substr(begin);
    else
        name = path.substr(slash + 1);
    return name.empty() ? path : name;
}

void applyGameOverrides(PS2Runtime* runtime, const std::string& elfPath, uint32_t entryPoint,
                        uint32_t crc32, bool crcComputed) {
    std::vector<GameOverrideDescriptor> descriptors;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        descriptors = r.descriptors;
    }
    if (descriptors.empty())
        return;

    const std::string name = bootFileName(elfPath);
    unsigned count = 0;
    for (const GameOverrideDescriptor& d : descriptors) {
        if (d.apply == nullptr)
            continue;
        if (isSet(d.bootFileName) && !sameNameIgnoringCase(name, d.bootFileName))
            continue;
        if (d.entryPoint != 0 && d.entryPoint != entryPoint)
            continue;
        if (d.crc32 != 0 && (!crcComputed || d.crc32 != crc32))
            continue;
        log::print(log::blocks::gameOverridesOut, "applying '%s'\n",
                   isSet(d.displayName) ? d.displayName : "unnamed");
        log::flush(log::Stream::out);
        d.apply(runtime);
        ++count;
    }
    if (count > 0) {
        log::print(log::blocks::gameOverridesOut, "applied %u matching override(s).\n", count);
        log::flush(log::Stream::out);
    }
}

void clearGameOverridesForTest() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.descriptors.clear();
}

} // namespace veskar2
