#include "TranslatorText.h"

#include <cstdarg>
#include <cstdio>

namespace mipxlate::xlate {

std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

thread_local RegisterUse* registerUse = nullptr;

void noteUse(unsigned r, bool write) {
    if (registerUse != nullptr && !registerUse->paused) {
        registerUse->used.insert(r);
        (write ? registerUse->writes : registerUse->reads) |= 1u << r;
    }
}
std::string wide(unsigned r, bool write) {
    noteUse(r, write);
    return format("mxR%u", r);
}
std::string word(unsigned r, bool write) {
    noteUse(r, write);
    return format("mxW%u", r);
}

// Register operands as C++ expressions; register 0 reads as zero.
std::string u64(unsigned r) {
    return r == 0 ? std::string("0ull") : wide(r);
}
std::string s64(unsigned r) {
    return r == 0 ? std::string("0ll") : format("((int64_t)%s)", wide(r).c_str());
}
std::string u32(unsigned r) {
    return r == 0 ? std::string("0u") : word(r);
}
std::string s32(unsigned r) {
    return r == 0 ? std::string("0") : format("((int32_t)%s)", word(r).c_str());
}
// A write to register 0 is dropped; only a helper call there can have an
// effect worth keeping.
std::string discard(const std::string& v) {
    return v.find("mx") == std::string::npos ? std::string() : format("(void)(%s);", v.c_str());
}
std::string set32(unsigned r, const std::string& v) {
    if (r == 0)
        return discard(v);
    const std::string w = word(r, true);
    return format("{ %s = (uint32_t)(%s); %s = (uint64_t)(int64_t)(int32_t)%s; }", w.c_str(),
                  v.c_str(), wide(r, true).c_str(), w.c_str());
}
std::string set64(unsigned r, const std::string& v) {
    if (r == 0)
        return discard(v);
    const std::string x = wide(r, true);
    return format("{ %s = (uint64_t)(%s); %s = (uint32_t)%s; }", x.c_str(), v.c_str(),
                  word(r, true).c_str(), x.c_str());
}
// The low word alone, the upper one of the low 64 bits kept.
std::string setLow32(unsigned r, const std::string& v) {
    if (r == 0)
        return std::string();
    noteUse(r, false);
    const std::string x = wide(r, true), w = word(r, true);
    return format("{ %s = (uint32_t)(%s); %s = (%s & 0xFFFFFFFF00000000ull) | %s; }", w.c_str(),
                  v.c_str(), x.c_str(), x.c_str(), w.c_str());
}
std::string address(const Instruction& in) {
    return format("(uint32_t)(%s + 0x%Xu)", u32(in.rs).c_str(),
                  static_cast<uint32_t>(in.simmediate));
}
std::string hex(uint32_t v) {
    return format("0x%08Xu", v);
}
// A vector register as read: VF0 is the constant (0, 0, 0, 1).
std::string vfRead(unsigned r) {
    return r == 0 ? std::string("mxVf(ctx, 0)") : format("ctx->vf[%u]", r);
}

// Leaves for the exception vector that the service chose; the guest's
// handler finds every register in the context. MX_LEAVE is the way out
// that writes back what changed, shared by every exit of the function that
// writes back the same registers.
std::string raise(uint32_t at, int code) {
    return format("mxRaise(g, %s, %d); MX_LEAVE;", hex(at).c_str(), code);
}

} // namespace mipxlate::xlate
