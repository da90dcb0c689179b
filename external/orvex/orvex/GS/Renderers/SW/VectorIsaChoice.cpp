/*
 * Probes the processor through cpuinfo, applies the environment overrides and keeps the result as
 * one process-wide record. A static initialiser calls ChooseVectorIsa, stores what it returns and
 * passes the slow-gather flag on to the GS core. CurrentVectorIsa hands out that record, and
 * ReportVectorIsaChoice prints its level. Code generators ask JitVectorIsa instead, which works on
 * a copy whose level is at least AVX2.
 */
#include "VectorIsaChoice.h"

#include <cpuinfo.h>
#include <strings.h>

#include <cstdlib>

#include "orvex/GS/GSLocalMemory.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace isa_native {

const char* const kVectorIsaNames[4] = {"sse4", "avx", "avx2", "avx512f"};

namespace {

// Answers true whenever the processor can't be identified, and for every vendor but Intel. Only an
// Intel processor whose first listed microarchitecture is known and isn't Haswell gets false.
bool DetectSlowGather() {
    if (cpuinfo_get_cores_count() == 0)
        return true;
    const cpuinfo_core* core = cpuinfo_get_core(0);
    if (core == nullptr || core->vendor != cpuinfo_vendor_intel)
        return true;
    if (cpuinfo_get_uarchs_count() == 0)
        return true;
    const cpuinfo_uarch_info* uarch = cpuinfo_get_uarch(0);
    return uarch == nullptr || uarch->uarch == cpuinfo_uarch_haswell;
}

} // namespace

namespace {
// Whether OVERRIDE_VECTOR_ISA was set when the record was chosen, for the
// line.
bool g_levelOverridden = false;
} // namespace

VectorIsaChoice ChooseVectorIsa() {
    VectorIsaChoice choice;
    const bool known = cpuinfo_initialize();

    std::uint32_t detected = kVectorIsaSse4;
    if (known && cpuinfo_has_x86_avx())
        detected = cpuinfo_has_x86_avx2() ? kVectorIsaAvx2 : kVectorIsaAvx;
    choice.level = detected;
    const char* isa = veskar2::env::text("OVERRIDE_VECTOR_ISA");
    if (isa != nullptr) {
        // Names match in any case. A request for avx512f settles at AVX2, the highest level there
        // is, and an unknown name keeps the detected level.
        if (strcasecmp(isa, "avx512f") == 0 || strcasecmp(isa, "avx2") == 0)
            choice.level = kVectorIsaAvx2;
        else if (strcasecmp(isa, "avx") == 0)
            choice.level = kVectorIsaAvx;
        else if (strcasecmp(isa, "sse4") == 0)
            choice.level = kVectorIsaSse4;
    }

    choice.fma = known && cpuinfo_has_x86_fma3();
    // An override is on when its first character is Y, y or 1; any other
    // value, including "true", turns it off.
    if (veskar2::env::isSet("OVERRIDE_FMA"))
        choice.fma = veskar2::env::on("OVERRIDE_FMA");
    choice.bmi2 = known && cpuinfo_has_x86_bmi() && cpuinfo_has_x86_bmi2();
    if (veskar2::env::isSet("OVERRIDE_BMI2"))
        choice.bmi2 = veskar2::env::on("OVERRIDE_BMI2");
    // The default depends on the level after its override, so forcing avx gives false. If cpuinfo
    // failed to initialise, the short circuit avoids querying it and assumes slow gathers.
    if (veskar2::env::isSet("OVERRIDE_SLOW_GATHER"))
        choice.slowGather = veskar2::env::on("OVERRIDE_SLOW_GATHER");
    else
        choice.slowGather = choice.level == kVectorIsaAvx2 && (!known || DetectSlowGather());

    g_levelOverridden = isa != nullptr;
    return choice;
}

namespace {
// Written before main; the GS code only reads it afterwards.
const VectorIsaChoice g_vectorIsa = [] {
    const VectorIsaChoice c = ChooseVectorIsa();
    OrvexGs::GSVectorIsa core;
    core.slowGather = c.slowGather;
    OrvexGs::GSSetChosenVectorIsa(core);
    return c;
}();
} // namespace

const VectorIsaChoice& CurrentVectorIsa() {
    return g_vectorIsa;
}

void ReportVectorIsaChoice() {
    // The static's initialiser runs once, even with concurrent callers, so the line is printed a
    // single time.
    static const bool reported = [] {
        veskar2::log::print(veskar2::log::blocks::qngsOut, "vector ISA: %s%s\n",
                            kVectorIsaNames[g_vectorIsa.level],
                            g_levelOverridden ? " (OVERRIDE_VECTOR_ISA)" : "");
        veskar2::log::flush(veskar2::log::Stream::out);
        return true;
    }();
    (void)reported;
}

const VectorIsaChoice& JitVectorIsa() {
    static const VectorIsaChoice jit = [] {
        // Working on a copy leaves the stored record, and so the reported level, as chosen; fma,
        // bmi2 and slowGather carry over unchanged.
        VectorIsaChoice c = CurrentVectorIsa();
        if (c.level < kVectorIsaAvx2) {
            logWarning("The software renderer's generated code needs AVX2; emitting AVX2 code "
                       "anyway.");
            c.level = kVectorIsaAvx2;
        }
        return c;
    }();
    return jit;
}

} // namespace isa_native
