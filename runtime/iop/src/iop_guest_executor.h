#pragma once

#include <cstdint>

namespace plexo::iop::detail {

// How host code calls IOP guest code: the call runs on a fresh register set
// and returns the guest's v0.
class IopGuestExecutor {
public:
    static constexpr uint32_t defaultBudget = 2000000;

    virtual ~IopGuestExecutor() = default;
    virtual int32_t call(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                         uint32_t gp) = 0;
    virtual int32_t callWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                   uint32_t a3, uint32_t gp, uint32_t budget) = 0;
};

} // namespace plexo::iop::detail
