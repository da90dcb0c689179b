/*
 * Stands in for the machine around the IOP code, so that a test can set up state, run that code
 * and then check what it asked for. EE reads, writes and clears work on one zero-filled 64 KiB
 * buffer, which the test reaches directly through word and setWord. Calls with a log are appended
 * in call order, and nothing here empties the logs between steps. The remaining services do
 * nothing or report failure, zero or an empty string.
 */
#pragma once

// An IopHost that records what the IOP side asks of it and answers from a
// small EE memory of its own.

#include "runtime/iop/iop_host.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace iop_test {

struct LibSdCall {
    uint32_t sid;
    uint32_t function;
    plexo::iop::EeSpan send;
    plexo::iop::EeSpan receive;
};

class RecordingHost : public plexo::iop::IopHost {
public:
    static constexpr uint32_t eeBytes = 0x10000;
    RecordingHost() : ee(eeBytes, 0) {}

    bool readEe(uint32_t address, void* destination, uint64_t length) override {
        // The sum is taken in 64 bits so that a high address cannot wrap: 0xFFFFFFFF plus 2 stays
        // above the limit instead of becoming 1. A range may end exactly at the limit, so 4 bytes
        // at 0xFFFC pass and 5 fail.
        if (uint64_t{address} + length > eeBytes)
            return false;
        std::memcpy(destination, ee.data() + address, length);
        return true;
    }
    bool writeEe(uint32_t address, const void* source, uint64_t length) override {
        // Counted before the checks, so refused and out-of-range writes count too.
        ++eeWrites;
        if (refuseWrites || uint64_t{address} + length > eeBytes)
            return false;
        std::memcpy(ee.data() + address, source, length);
        return true;
    }
    bool clearEe(uint32_t address, uint64_t length) override {
        // Recorded even when the range check then fails; refuseWrites and eeWrites play no part in
        // clears.
        clears.push_back({address, static_cast<uint32_t>(length)});
        if (uint64_t{address} + length > eeBytes)
            return false;
        std::memset(ee.data() + address, 0, length);
        return true;
    }
    bool eeRdramOffset(uint32_t, uint32_t& offset) override {
        offset = 0;
        return false;
    }
    bool readIop(uint32_t, void*, uint64_t) override { return false; }
    bool writeIop(uint32_t, const void*, uint64_t) override { return false; }
    bool clearIop(uint32_t, uint64_t) override { return false; }
    bool iopPhysicalAddress(uint32_t, uint32_t& physical) override {
        physical = 0;
        return false;
    }
    uint32_t eeScratchBlock(uint32_t) override { return 0; }
    uint32_t eeAlloc(uint32_t, uint32_t) override { return 0; }
    void eeFree(uint32_t) override {}
    void libSdRpc(uint32_t sid, uint32_t function, plexo::iop::EeSpan send,
                  plexo::iop::EeSpan receive) override {
        // Nothing is written to the receive span, so a test that needs a reply there must put it
        // in ee itself.
        libSd.push_back({sid, function, send, receive});
    }
    void submitAudio(const int16_t*, uint64_t) override {}
    std::string hostDirectory(uint32_t kind) override {
        directoryKinds.push_back(kind);
        return kind == 4 ? cardFolder : std::string();
    }
    std::string resolveGuestPath(std::string_view) override { return {}; }
    uint64_t openHostFile(std::string_view) override { return 0; }
    bool hostFileSize(uint64_t, uint64_t& size) override {
        size = 0;
        return false;
    }
    bool readHostFile(uint64_t, uint64_t, void*, uint64_t, uint64_t& bytesRead) override {
        bytesRead = 0;
        return false;
    }
    void closeHostFile(uint64_t) override {}
    int32_t memoryCardCall(const plexo::iop::McHostRequest& request) override {
        cardCalls.push_back(request);
        // find leaves the map unchanged for a type without a prepared answer, which yields 0.
        const auto it = cardAnswers.find(request.type);
        return it == cardAnswers.end() ? 0 : it->second;
    }
    bool hasGuestFunction(uint32_t) override { return false; }
    bool reservedQuery(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t* out) override {
        if (out)
            *out = 0;
        return false;
    }
    bool sifCommand(uint32_t, const void*, uint64_t) override { return false; }
    void log(int level, std::string_view text) override {
        // The text is copied because the view may not outlive the call.
        logs.push_back({level, std::string(text)});
    }

    // No range check: address must be at most 0xFFFC. The copy allows unaligned addresses.
    uint32_t word(uint32_t address) const {
        uint32_t value;
        std::memcpy(&value, ee.data() + address, 4);
        return value;
    }
    // Bypasses writeEe, so test setup is not counted and works while refuseWrites is set.
    void setWord(uint32_t address, uint32_t value) { std::memcpy(ee.data() + address, &value, 4); }

    std::vector<uint8_t> ee;
    bool refuseWrites = false;
    int eeWrites = 0;
    std::vector<std::pair<uint32_t, uint32_t>> clears;
    std::vector<LibSdCall> libSd;
    std::vector<plexo::iop::McHostRequest> cardCalls;
    std::map<uint32_t, int32_t> cardAnswers;
    std::vector<std::pair<int, std::string>> logs;
    std::vector<uint32_t> directoryKinds;
    std::string cardFolder;
};

} // namespace iop_test
