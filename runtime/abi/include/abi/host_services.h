#pragma once

// What the runtime's handlers and services share with the host API
// descriptor without naming it: the handler shape, the error for requests the
// runtime cannot serve, and the services 0-15 of the descriptor under their
// descriptor names, defined by the runtime's control-flow and memory services
// (runtime/core). Service 16 is veskar2::reportUnimplementedStub.

#include "ps2_guest_abi.h"

#include <stdexcept>
#include <string>

// Other parts of the runtime call the handler shape by this name.
using GuestHandlerFn = HostHandler;

namespace veskar2 {

// Thrown where the runtime meets a guest request it cannot serve (a system
// call without a handler, a vblank wait without the EE scheduler).
class NotBuiltYetError : public std::runtime_error {
public:
    explicit NotBuiltYetError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace veskar2

namespace ps2_services {
bool branch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
            uint32_t source, uint32_t returnAddress, int32_t kind, const char* operation);
bool loopTick(PS2Runtime* runtime, uint32_t cycles);
uint8_t read8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
uint16_t read16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
uint32_t read32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
uint64_t read64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
void read128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
             void* destination16);
void write8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
            uint8_t value);
void write16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
             uint16_t value);
void write32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
             uint32_t value);
void write64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
             uint64_t value);
void write128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
              const void* source16);
void syscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t encodedCode);
void breakpoint(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
void raiseException(PS2Runtime* unused, R5900Context* ctx, int32_t code);
void vu0Call(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t startAddress);
} // namespace ps2_services
