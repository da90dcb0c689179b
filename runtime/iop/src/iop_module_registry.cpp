/*
 * Keeps the table of loaded IOP modules and counts loads under the key iopModuleKey gives for a
 * path. Physical modules are recorded under an id the caller supplies, while HLE modules get
 * theirs from a counter here. Both kinds feed the same load counts, so a load query does not care
 * which kind answered. Stopping or forgetting a module undoes one load. Provider names have to be
 * set before a module known by such a name can be registered.
 */
#include "runtime/iop/iop_device_path.h"
#include "runtime/iop/iop_system.h"

#include <array>
#include <climits>

namespace plexo::iop {
namespace {

// IOP modules the facade accepts as HLE modules with no service behind them.
constexpr std::array<std::string_view, 39> coreNames = {
    "sysmem",  "loadcore", "intrman",  "sifman",   "sifcmd",  "sifinit", "ioman",   "iomanx",
    "modload", "stdio",    "sysclib",  "thbase",   "thevent", "thsemap", "thmsgbx", "timrman",
    "vblank",  "secrman",  "sio2man",  "xsio2man", "sio2d",   "padman",  "xpadman", "mcman",
    "xmcman",  "mcserv",   "libsd",    "cdvdman",  "cdvdfsv", "dev9",    "usbd",    "usbhdfsd",
    "udnl",    "fileio",   "poweroff", "netman",   "ps2ip",   "dbcman",  "dbcm"};

} // namespace

IopModuleRegistry::IopModuleRegistry() {
    for (std::string_view name : coreNames)
        coreModuleNames_.emplace(name);
}

std::span<const std::string_view> IopModuleRegistry::coreModuleNameTable() {
    return coreNames;
}

// An empty list counts as satisfied, so a caller with no module requirement gets true.
bool IopModuleRegistry::isAnyLoaded(std::span<const std::string_view> names) const {
    if (names.empty())
        return true;
    for (std::string_view name : names)
        if (loadCount(iopModuleKey(name)) > 0)
            return true;
    return false;
}

int32_t IopModuleRegistry::loadCount(const std::string& key) const {
    const auto it = loadCounts_.find(key);
    return it == loadCounts_.end() ? 0 : it->second;
}

void IopModuleRegistry::countLoad(const std::string& key) {
    ++loadCounts_[key];
}

void IopModuleRegistry::releaseLoad(const std::string& key) {
    const auto it = loadCounts_.find(key);
    if (it == loadCounts_.end())
        return;
    // The last load erases the key, so releasing leaves no zero count behind, and a missing key
    // reads as 0 in loadCount.
    if (it->second >= 2)
        --it->second;
    else
        loadCounts_.erase(it);
}

void IopModuleRegistry::recordPhysicalModule(int32_t id, std::string_view path) {
    const std::string key = iopModuleKey(path);
    if (id <= 0 || key.empty())
        return;
    entries_[id] = {key, 1, 1};
    countLoad(key);
}

IrxLoadResult IopModuleRegistry::registerHleModule(std::string_view path) {
    const std::string key = iopModuleKey(path);
    if (key.empty() || (!isCoreName(key) && !isProviderName(key)))
        return {1, -1, -1};
    const auto known = hleIds_.find(key);
    // A repeat registration shares the first id: two loads of one key leave references at 2.
    if (known != hleIds_.end()) {
        ++entries_[known->second].references;
        countLoad(key);
        return {1, known->second, 0};
    }
    if (nextHleId_ <= 0)
        return {1, -1, -1};
    const int32_t id = nextHleId_;
    // Past the largest id the counter turns non-positive and stays there.
    nextHleId_ = id == INT32_MAX ? -1 : id + 1;
    entries_[id] = {key, 1, 0};
    hleIds_[key] = id;
    countLoad(key);
    return {1, id, 0};
}

bool IopModuleRegistry::stopHleModule(int32_t id, int32_t* out) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.physical)
        return false;
    const std::string key = it->second.key;
    releaseLoad(key);
    // After two registrations the first stop takes references from 2 to 1 and keeps the id. The
    // second removes both map entries, so a later registration gets a new id.
    if (it->second.references < 2) {
        hleIds_.erase(key);
        entries_.erase(it);
    } else {
        --it->second.references;
    }
    if (out)
        *out = 0;
    return true;
}

void IopModuleRegistry::forgetPhysicalModule(int32_t id) {
    const auto it = entries_.find(id);
    // HLE ids are ignored here, just as stopHleModule refuses physical ones, so neither path
    // undoes the other's loads.
    if (it == entries_.end() || !it->second.physical)
        return;
    releaseLoad(it->second.key);
    entries_.erase(it);
}

void IopModuleRegistry::setProviderNames(const std::vector<std::string_view>& names) {
    providerNames_.clear();
    for (std::string_view name : names) {
        std::string key = iopModuleKey(name);
        if (!key.empty())
            providerNames_.insert(std::move(key));
    }
}

// Core and provider names survive. The counter restarts at firstHleId, so ids handed out before
// the reset are issued again.
void IopModuleRegistry::reset() {
    entries_.clear();
    hleIds_.clear();
    loadCounts_.clear();
    nextHleId_ = firstHleId;
}

} // namespace plexo::iop
