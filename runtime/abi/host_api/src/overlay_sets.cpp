/*
 * Finds host functions for guest addresses in two overlay slots, where the code at an address
 * depends on which overlay is loaded. registerTable turns each row of the overlay table into a
 * vector of functions filed under the overlay's number. lookup then reads the header at the slot's
 * start in guest memory to learn the number and indexes that overlay's vector. The map of sets is
 * read without a lock, so registration has to be finished before lookups begin; loadOverlaySets
 * keeps that order.
 */
#include "abi/overlay_sets.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "platform/log.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace veskar2 {

namespace {

// Keeps an address inside 32 MB of RDRAM: 0x80860000 becomes 0x00860000.
constexpr uint32_t rdramMask = 0x1FFFFFF;

// Assembles a little-endian word, so bytes 78 56 34 12 give 0x12345678. Each byte's address is
// masked separately, so a word that crosses the end of RDRAM wraps to its beginning.
uint32_t rdramWord(const uint8_t* rdram, uint32_t address) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i)
        word |= static_cast<uint32_t>(rdram[(address + i) & rdramMask]) << (8 * i);
    return word;
}

} // namespace

// The slots adjoin and their ends are exclusive: 0x85FFFC is in the first and 0x860000 in the
// second.
OverlaySets::OverlaySets() {
    slots_[0].start = 0x7F1800;
    slots_[0].end = 0x860000;
    slots_[1].start = 0x860000;
    slots_[1].end = 0x95D000;
}

OverlaySets& OverlaySets::process() {
    static OverlaySets sets;
    return sets;
}

// Rows are read until one has index 0. The first refused row throws and drops all the sets built
// so far in this call. Registered sets keep a pointer to their row, so the table must stay in
// memory as long as they do.
void OverlaySets::registerTable(const VXOverlaySet* table) {
    // Built aside and taken over whole, so a refused set leaves no partial
    // registration behind.
    std::unordered_map<uint32_t, RegisteredSet> added;
    uint64_t addedFunctions = 0;

    for (const VXOverlaySet* row = table; row->index != 0; ++row) {
        const std::string idText = row->id != nullptr ? row->id : "";
        const std::string setId = "ovl" + idText;
        // Widened to 64 bits so that adding the header size cannot wrap.
        const uint64_t base = row->address;

        int32_t result = PS2_REGISTER_OK;
        uint64_t slotCount = 0;
        if (row->registerFn != nullptr) {
            uint32_t start = 0;
            uint32_t end = 0;
            result = queryCodeSetRange(row->registerFn, setId.c_str(), start, end);
            if (result == PS2_REGISTER_OK) {
                // Functions may not begin inside the overlay's header. Slots are still counted
                // from base and not from start, so that lookup can index by distance from base:
                // base 0x860000 and end 0x860100 give 64 slots.
                if (start % 4 != 0 || end % 4 != 0 || end <= start ||
                    start < base + overlayHeaderBytes || end > rdramEnd)
                    result = PS2_REGISTER_OUT_OF_TABLE;
                else
                    slotCount = (end - base) / 4;
            }
        }

        std::vector<HostHandler> slots(slotCount, nullptr);
        if (row->registerFn != nullptr && result == PS2_REGISTER_OK)
            result = registerCodeSet(row->registerFn, setId.c_str(), row->address, slots);
        if (row->registerFn == nullptr || result != PS2_REGISTER_OK) {
            std::ostringstream line;
            line << "set " << idText << " (" << (row->name != nullptr ? row->name : "") << "): "
                 << (row->registerFn == nullptr ? "no register function"
                                                : codeSetResultText(result))
                 << '\n';
            log::put(log::blocks::overlayErr, line.str());
            log::flush(log::Stream::err);
            throw std::runtime_error("overlay set " + idText + " could not be loaded");
        }

        for (HostHandler fn : slots) {
            if (fn != nullptr)
                ++addedFunctions;
        }
        if (sets_.count(row->index) == 0)
            added.emplace(row->index, RegisteredSet{row, std::move(slots)});
    }

    // merge takes over only numbers not yet present, so a set registered earlier is never
    // replaced.
    sets_.merge(added);
    functionTotal_ += addedFunctions;
}

void OverlaySets::logSwitch(const OverlaySlot& slot, uint32_t number, bool known,
                            const uint8_t* rdram) {
    const std::lock_guard<std::mutex> lock(printMutex_);
    // The extra byte stays zero and ends the string even when the guest's name fills all 32 bytes.
    char name[33] = {};
    for (uint32_t i = 0; i < 32; ++i)
        name[i] = static_cast<char>(rdram[(slot.start + 32 + i) & rdramMask]);
    log::print(log::blocks::overlayOut, "slot 0x%x now holds #%u (%s)%s\n", slot.start, number,
               name, known ? "" : " - NOT RECOMPILED");
    log::flush(log::Stream::out);
}

// Returns null for an address outside both slots, a slot without a valid header, an unregistered
// overlay or an address with no function.
HostHandler OverlaySets::lookup(uint32_t address, const uint8_t* rdram) {
    if (rdram == nullptr || address % 4 != 0)
        return nullptr;

    OverlaySlot* slot = nullptr;
    for (OverlaySlot& candidate : slots_) {
        if (address >= candidate.start && address < candidate.end) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr)
        return nullptr;

    // The header must carry the magic word and, at offset 8, the slot's own start address.
    // Anything else returns before the switch bookkeeping, so it is neither counted nor logged as
    // a change.
    if (rdramWord(rdram, slot->start) != overlayMagic ||
        rdramWord(rdram, slot->start + 8) != slot->start)
        return nullptr;

    const uint32_t number = rdramWord(rdram, slot->start + 4);
    const auto it = sets_.find(number);
    const bool known = it != sets_.end();

    // exchange returns the previous number, so when several threads meet the same change only one
    // of them counts and logs it. An unregistered overlay is noted too, once per switch and not on
    // every lookup.
    if (slot->current.exchange(number, std::memory_order_acq_rel) != number) {
        switches_.fetch_add(1, std::memory_order_relaxed);
        logSwitch(*slot, number, known, rdram);
    }

    if (!known)
        return nullptr;
    const RegisteredSet& set = it->second;
    const uint64_t base = set.row->address;
    // The lower bound is tested first, so the subtraction cannot go below zero. Past the header,
    // an address 0x200 above base uses slot 128.
    if (address < base + overlayHeaderBytes || (address - base) / 4 >= set.slots.size())
        return nullptr;

    lookups_.fetch_add(1, std::memory_order_relaxed);
    return set.slots[(address - base) / 4];
}

// Takes the exact start address of a slot, not an address within it. The answer is the number
// noted by the latest lookup with a valid header; guest memory is not read here.
uint32_t OverlaySets::inSlot(uint32_t address) const {
    for (const OverlaySlot& slot : slots_) {
        if (slot.start == address)
            return slot.current.load(std::memory_order_acquire);
    }
    return 0xFFFFFFFFu;
}

// Returns the function that was there, so the caller can call it or put it back; null means
// nothing was changed. Only a filled slot can be replaced, so passing a null fn empties a slot for
// good.
HostHandler OverlaySets::replace(uint32_t overlayNumber, uint32_t address, HostHandler fn) {
    const auto it = sets_.find(overlayNumber);
    if (it == sets_.end() || address % 4 != 0)
        return nullptr;
    RegisteredSet& set = it->second;
    const uint64_t base = set.row->address;
    if (address < base + overlayHeaderBytes || (address - base) / 4 >= set.slots.size())
        return nullptr;
    HostHandler& slot = set.slots[(address - base) / 4];
    if (slot == nullptr)
        return nullptr;
    const HostHandler previous = slot;
    slot = fn;
    return previous;
}

void loadOverlaySets() {
    std::string error;
    const VXOverlaySet* table = overlaySetsTable(&error);
    if (table == nullptr) {
        log::put(log::blocks::overlayErr, error + '\n');
        log::flush(log::Stream::err);
        throw std::runtime_error("the overlay sets could not be loaded: " + error);
    }

    OverlaySets& sets = OverlaySets::process();
    sets.registerTable(table);
    // Installed after registerTable has returned, because from here on a branch that misses the
    // dense table can reach the sets.
    FunctionTable::process().setFallbackLookup(&overlayLookup, nullptr);
    log::put(log::blocks::overlayOut, std::to_string(sets.setCount()) + " overlay set(s), " +
                                          std::to_string(sets.functionTotal()) + " functions\n");
    log::flush(log::Stream::out);
}

HostHandler overlayLookup(uint32_t address, uint8_t* rdram, void* /*user*/) {
    return OverlaySets::process().lookup(address, rdram);
}

uint32_t overlayInSlot(uint32_t address) {
    return OverlaySets::process().inSlot(address);
}

HostHandler replaceOverlayFunction(uint32_t overlayNumber, uint32_t address, HostHandler fn) {
    return OverlaySets::process().replace(overlayNumber, address, fn);
}

void printOverlayStats() {
    const OverlaySets& sets = OverlaySets::process();
    log::put(log::blocks::overlayOut, "lookups=" + std::to_string(sets.lookups()) +
                                          " switches=" + std::to_string(sets.switches()) + '\n');
    log::flush(log::Stream::out);
}

} // namespace veskar2
