#pragma once

// Helpers of the generated-code tests: an executable buffer, Zydis decoding
// and a thunk that calls a Windows x64 function with every callee-saved
// register of that convention set to a pattern and reads them back after.

#include "temp_folder.h"
#include <Zydis/Zydis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "GSNewCodeGenerator.h"
#include "orvex/common/ExecutableMemory.h"
#include "sw_child_run.h"

namespace sw_test {

inline std::uint8_t* JitBuffer(std::size_t size) {
    static int anchor;
    return static_cast<std::uint8_t*>(MapExecutableNearImage(&anchor, size));
}

struct DecodedInstruction {
    std::string text;
    ZydisMnemonic mnemonic;
    ZydisISAExt isaExt;
    std::size_t offset;
    std::size_t length;
};

// Decodes the whole range; `whole` is false when some byte is no instruction.
inline std::vector<DecodedInstruction> Decode(const std::uint8_t* code, std::size_t size,
                                              bool* whole = nullptr) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
    std::vector<DecodedInstruction> out;
    std::size_t at = 0;
    if (whole != nullptr)
        *whole = true;
    while (at < size) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + at, size - at, &insn, ops))) {
            if (whole != nullptr)
                *whole = false;
            break;
        }
        char text[256];
        ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible, text,
                                        sizeof text, 0, ZYAN_NULL);
        out.push_back({text, insn.mnemonic, insn.meta.isa_ext, at, insn.length});
        at += insn.length;
    }
    return out;
}

// What the thunk sets before the call and reads after it.
struct Win64Frame {
    std::uint64_t args[5];  // the fifth goes on the stack
    std::uint64_t gprIn[8]; // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    alignas(16) std::uint8_t xmmIn[10][16];
    std::uint64_t gprOut[8];
    alignas(16) std::uint8_t xmmOut[10][16];
    std::uint64_t rspBefore;
    std::uint64_t rspAfter;
};

using ThunkFn = void (*)(const void* function, Win64Frame* frame);

// Builds the thunk once per process (the caller's convention is the host's).
inline ThunkFn Win64Thunk() {
    static ThunkFn thunk = [] {
        std::uint8_t* buf = JitBuffer(4096);
        struct Gen : Xbyak::CodeGenerator {
            explicit Gen(std::uint8_t* p) : Xbyak::CodeGenerator(4096, p) {
                using namespace Xbyak;
                const Reg64 gprs[8] = {rbx, rbp, rdi, rsi, r12, r13, r14, r15};
                for (const Reg64& r : gprs)
                    push(r);
                // rsp + 32: the fifth argument, rsp + 40: function, rsp + 48:
                // frame; rsp stays 16-aligned at the call.
                sub(rsp, 72);
                mov(ptr[rsp + 40], rdi);
                mov(ptr[rsp + 48], rsi);
                mov(rax, rsi);
                mov(rcx, ptr[rax + 32]);
                mov(ptr[rsp + 32], rcx);
                for (int i = 0; i < 10; i++)
                    movdqu(Xmm(6 + i), ptr[rax + offsetof(Win64Frame, xmmIn) + 16 * i]);
                for (int i = 0; i < 8; i++)
                    mov(gprs[i], ptr[rax + offsetof(Win64Frame, gprIn) + 8 * i]);
                mov(rcx, ptr[rax + 0]);
                mov(rdx, ptr[rax + 8]);
                mov(r8, ptr[rax + 16]);
                mov(r9, ptr[rax + 24]);
                mov(ptr[rsp + 56], rsp);
                call(ptr[rsp + 40]);
                mov(rax, ptr[rsp + 48]);
                for (int i = 0; i < 8; i++)
                    mov(ptr[rax + offsetof(Win64Frame, gprOut) + 8 * i], gprs[i]);
                for (int i = 0; i < 10; i++)
                    movdqu(ptr[rax + offsetof(Win64Frame, xmmOut) + 16 * i], Xmm(6 + i));
                mov(rcx, ptr[rsp + 56]);
                mov(ptr[rax + offsetof(Win64Frame, rspBefore)], rcx);
                mov(ptr[rax + offsetof(Win64Frame, rspAfter)], rsp);
                add(rsp, 72);
                for (int i = 7; i >= 0; i--)
                    pop(gprs[i]);
                ret();
            }
        } gen(buf + ExecutableWriteOffset(buf));
        return reinterpret_cast<ThunkFn>(buf);
    }();
    return thunk;
}

// Calls function(a0..a4) through the thunk; false (and why) when a callee-saved
// register or the stack pointer came back changed.
inline bool CallWin64(const void* function, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                      std::uint64_t a3, std::string* why, std::uint64_t a4 = 0) {
    Win64Frame f{};
    f.args[0] = a0;
    f.args[1] = a1;
    f.args[2] = a2;
    f.args[3] = a3;
    f.args[4] = a4;
    for (int i = 0; i < 8; i++)
        f.gprIn[i] = 0x5A5A000000000000ull + 0x1111111111ull * static_cast<std::uint64_t>(i + 1);
    for (int i = 0; i < 10; i++)
        for (int b = 0; b < 16; b++)
            f.xmmIn[i][b] = static_cast<std::uint8_t>(0xC3 ^ (i * 16 + b) * 7);
    Win64Thunk()(function, &f);
    static const char* const kNames[8] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
    std::string bad;
    for (int i = 0; i < 8; i++)
        if (f.gprOut[i] != f.gprIn[i])
            bad += std::string(kNames[i]) + " ";
    for (int i = 0; i < 10; i++)
        if (std::memcmp(f.xmmOut[i], f.xmmIn[i], 16) != 0)
            bad += "xmm" + std::to_string(6 + i) + " ";
    if (f.rspAfter != f.rspBefore)
        bad += "rsp ";
    if (why != nullptr)
        *why = bad;
    return bad.empty();
}

// The mnemonics objdump reads in the bytes, in order ("movabs" named "mov"
// as Zydis names it).
inline std::vector<std::string> ObjdumpMnemonics(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> mnemonics;
    std::string path = (vxtest::scratchBase() / "vx_sw_objdump_XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return mnemonics;
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    const std::string cmd =
        std::string("objdump -D -b binary -mi386:x86-64 -M intel ") + path + " 2>&1";
    FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
    char line[512];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        // "   0:\tc5 f0 58 ca          \tvaddps xmm1,xmm1,xmm2"; long
        // instructions continue on lines without a second tab.
        const std::string l = line;
        const auto tab1 = l.find('\t');
        const auto tab2 = tab1 == std::string::npos ? tab1 : l.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || l.find(':') > tab1)
            continue;
        std::string m = l.substr(tab2 + 1);
        m = m.substr(0, m.find_first_of(" \n"));
        mnemonics.push_back(m == "movabs" ? "mov" : m);
    }
    if (p != nullptr)
        pclose(p);
    std::remove(path.c_str());
    return mnemonics;
}

} // namespace sw_test
