#pragma once

// The IOP kernel's C-library routines served on the host: stdio (console
// output), sysclib (strings, memory, ctype, number parsing, formatted
// printing) and sysmem (IOP memory allocation and Kprintf), all working on
// IOP RAM, and the guest printf formatter they share.

#include "iop_interpreter.h"
#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plexo::iop::detail {

// Gives the next 32-bit argument each time it is called.
using IopArgSource = std::function<uint32_t()>;
// Arguments a0-a3 of the caller, then its stack words from sp + 16.
IopArgSource iopRegisterArguments(IopMemory& memory, const IopCpuState& cpu, uint32_t first);
// Words of an argument list in IOP memory.
IopArgSource iopListArguments(IopMemory& memory, uint32_t address);

// Guest widths and precisions are cut to this many characters.
inline constexpr uint32_t iopFormatWidthLimit = 4096;

std::string formatIopString(std::string_view format, IopMemory& memory, const IopArgSource& next);

class IopStdio {
public:
    IopStdio(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopHost& host_;
    IopMemory& memory_;
};

class IopSysclib {
public:
    explicit IopSysclib(IopMemory& memory) : memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopMemory& memory_;
};

class IopSysmem {
public:
    IopSysmem(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopHost& host_;
    IopMemory& memory_;
};

} // namespace plexo::iop::detail
