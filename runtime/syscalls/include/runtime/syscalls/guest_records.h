#pragma once

// The records the kernel calls exchange with the game: 32-bit little-endian
// words at the offsets the console's kernel uses. They are read and written
// field by field through host views of guest memory (never cast in place).

#include <cstdint>

namespace veskar2 {

// Read by CreateThread.
struct ThreadParam {
    static constexpr uint32_t bytes = 36;
    uint32_t status = 0; // not read
    uint32_t entry = 0;
    uint32_t stack = 0; // 0: allocated at start
    int32_t stackSize = 0;
    uint32_t gp = 0;
    int32_t initialPriority = 0;
    int32_t currentPriority = 0; // not read
    uint32_t attr = 0;
    uint32_t option = 0;

    static ThreadParam read(const uint8_t* p);
};

// Written by ReferThreadStatus.
struct ThreadStatusBlock {
    static constexpr uint32_t bytes = 48;
    uint32_t status = 0;
    uint32_t entry = 0;
    uint32_t stack = 0;
    uint32_t stackSize = 0;
    uint32_t gp = 0;
    int32_t initialPriority = 0;
    int32_t currentPriority = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t waitType = 0;
    uint32_t waitId = 0;
    uint32_t wakeupCount = 0;

    void write(uint8_t* p) const;
};

// Read by CreateSema (initial count, max count, attr and option only),
// written by ReferSemaStatus.
struct SemaParam {
    static constexpr uint32_t bytes = 24;
    int32_t count = 0;
    int32_t maxCount = 0;
    int32_t initialCount = 0;
    uint32_t waitThreads = 0;
    uint32_t attr = 0;
    uint32_t option = 0;

    static SemaParam read(const uint8_t* p);
    void write(uint8_t* p) const;
};

// Read by CreateEventFlag.
struct EventFlagParam {
    static constexpr uint32_t bytes = 12;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t initialBits = 0;

    static EventFlagParam read(const uint8_t* p);
};

// Written by ReferEventFlagStatus.
struct EventFlagStatusBlock {
    static constexpr uint32_t bytes = 28;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t initialBits = 0;
    uint32_t currentBits = 0;
    uint32_t waitThreads = 0;

    void write(uint8_t* p) const;
};

// The result record of the SIF ELF calls.
struct ElfLoadRecord {
    static constexpr uint32_t bytes = 16;
    uint32_t entry = 0;
    uint32_t gp = 0;
    uint32_t sp = 0;

    void write(uint8_t* p) const;
};

} // namespace veskar2
