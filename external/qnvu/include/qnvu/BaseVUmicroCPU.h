#pragma once

// The engine interface every VU engine implements, recompiler or
// interpreter. The front door reaches an engine only through these slots.

#include <cstdint>

class BaseVUmicroCPU {
public:
    BaseVUmicroCPU(std::uint32_t index, bool interpreter)
        : m_index(index), m_isInterpreter(interpreter) {}
    virtual ~BaseVUmicroCPU() = default;
    virtual const char* getShortName() const = 0;
    virtual const char* getLongName() const = 0;
    // Shared by every engine; always 0.
    virtual std::uint32_t getCacheReserve() const { return 0; }
    virtual void shutdown() {}
    virtual void reset() = 0;
    // A byte address in micro memory.
    virtual void setStartPC(std::uint32_t startPC) = 0;
    virtual void execute(std::uint32_t cycles) = 0;
    virtual void step() = 0;
    virtual void clear(std::uint32_t address, std::uint32_t size) {
        (void)address;
        (void)size;
    }
    virtual void resumeXgkick() {}

    std::uint32_t index() const { return m_index; }
    bool isInterpreter() const { return m_isInterpreter; }

protected:
    std::uint32_t m_index;
    bool m_isInterpreter;
};
