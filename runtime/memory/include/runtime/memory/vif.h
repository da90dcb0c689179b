#pragma once

// VIF register state and the process-wide hooks through which the VU1 worker
// takes VIF1 work off the game thread and follows VIF events.

#include <cstdint>
#include <functional>
#include <vector>

namespace veskar2 {

class PS2Memory;

// One VIF's register state, 32-bit words in this order.
struct VifRegisters {
    uint32_t stat; // bit 6 MRK, bit 7 DBF, bit 11 interrupt code seen
    uint32_t reserved[2];
    uint32_t mark;
    uint32_t cycle; // CL bits 0-7, WL bits 8-15
    uint32_t mode;  // 0 none, 1 offset, 2 difference
    uint32_t num;
    uint32_t mask;
    uint32_t code;
    uint32_t itops;
    uint32_t base;
    uint32_t ofst;
    uint32_t tops;
    uint32_t itop;
    uint32_t top;
    uint32_t row[4];
    uint32_t col[4];
};

inline constexpr uint32_t vifStatMrk = 1u << 6;
inline constexpr uint32_t vifStatDbf = 1u << 7;
inline constexpr uint32_t vifStatInt = 1u << 11;

// Events told to the VIF observer before the game thread touches what the
// VU1 worker may still be working on.
enum class VifEvent : int {
    mpg = 1,   // MPG into VU1 micro memory
    flush = 2, // FLUSHE, FLUSH or FLUSHA
    path2 = 3, // PATH2 data about to be sent
    vif1RegisterRead = 4,
    vif1RegisterWrite = 5,
    vu1WindowAccess = 6, // access through a VU1 memory window
    gifTransfers = 7,    // GIF transfers about to be sent by runDmaChain
    unpack = 8,          // UNPACK into VU1 data memory
};

// Takes a VIF1 transfer (the vector's storage may be moved away) and returns
// true when it will run it; false leaves the bytes to the caller.
using Vif1SendHook = std::function<bool(PS2Memory& memory, std::vector<uint8_t>& bytes)>;
using VifObserver = std::function<void(int event)>;

// Installed by the VU1 engine set-up before the run and cleared after it.
void setVif1SendHook(Vif1SendHook hook);
void setVifObserver(VifObserver observer);
bool vif1SendHookInstalled();
bool vifObserverInstalled();
// Calls the send hook; false when none is installed.
bool callVif1SendHook(PS2Memory& memory, std::vector<uint8_t>& bytes);
void notifyVifObserver(int event);
inline void notifyVifObserver(VifEvent event) {
    notifyVifObserver(static_cast<int>(event));
}

} // namespace veskar2
