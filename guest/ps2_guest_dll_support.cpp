// Support code linked into every code-set library. Code sets link without any
// C library, so this provides the few routines the compiler itself may call
// (block copies and fills), the descriptor the recompiled code calls the
// runtime through, and the registration contract that every registration
// export keeps.

#include "ps2_guest_abi.h"

typedef __SIZE_TYPE__ vx_size_t;

// The compiler turns block moves into calls to these; every code-set library
// has its own hidden copy, so nothing is imported and nothing interposes on the
// host's. no_builtin keeps the loops from being turned back into calls to
// themselves.
#define VX_SUPPORT_ROUTINE extern "C" __attribute__((visibility("hidden"), no_builtin, used))

VX_SUPPORT_ROUTINE void* memcpy(void* dst, const void* src, vx_size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    for (vx_size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}

VX_SUPPORT_ROUTINE void* memmove(void* dst, const void* src, vx_size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        for (vx_size_t i = 0; i < n; ++i)
            d[i] = s[i];
    } else if (d > s) {
        for (vx_size_t i = n; i > 0; --i)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

VX_SUPPORT_ROUTINE void* memset(void* dst, int value, vx_size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    for (vx_size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>(value);
    return dst;
}

VX_SUPPORT_ROUTINE int memcmp(const void* a, const void* b, vx_size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (vx_size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

extern "C" __attribute__((visibility("hidden"))) const Ps2HostApi* ps2HostApi = nullptr;

namespace {

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return false;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool stampMatches(const Ps2HostApi* api, const Ps2GuestAbiStamp* stamp) {
    return api != nullptr && api->structSize == stamp->structSize &&
           api->abiVersion == stamp->abiVersion && api->contextSize == stamp->contextSize &&
           api->checkWord == stamp->checkWord && api->syscallCount == stamp->syscallCount &&
           api->stubCount == stamp->stubCount && api->syscallTable != nullptr &&
           api->stubTable != nullptr;
}

} // namespace

extern "C" __attribute__((visibility("hidden"))) int32_t
ps2RegisterCodeSetWithStamp(const Ps2HostApi* api, Ps2GuestTable* table, const Ps2CodeSet* set,
                            const Ps2GuestAbiStamp* stamp) {
    if (!stampMatches(api, stamp) || table == nullptr)
        return PS2_REGISTER_OTHER_ABI;
    if (!sameText(table->setId, set->setId))
        return PS2_REGISTER_OTHER_SET;
    if (table->slots == nullptr) {
        table->rangeStart = set->rangeStart;
        table->rangeEnd = set->rangeEnd;
        return PS2_REGISTER_OK;
    }

    // Every function must fit before any slot is written: a refused set
    // leaves the table as it was.
    const uint64_t base = table->slotBase;
    const uint64_t end = base + 4ull * table->slotCount;
    for (uint32_t i = 0; i < set->functionCount; ++i) {
        const uint64_t a = set->functions[i].address;
        if (a < base || a >= end)
            return PS2_REGISTER_OUT_OF_TABLE;
    }
    for (uint32_t i = 0; i < set->functionCount; ++i) {
        const uint32_t slot = static_cast<uint32_t>((set->functions[i].address - base) / 4u);
        table->slots[slot] = set->functions[i].function;
    }
    ps2HostApi = api;
    return PS2_REGISTER_OK;
}
