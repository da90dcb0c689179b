/*
 * Checks host replacements of game routines by running each test case twice, once through the host
 * handler and once through the game's own code, from the same registers and memory.
 * runHleAuditWith loads the game's code into slots, notes the function table's entries and copies
 * RDRAM before the first case. runAuditCase then prepares the input, makes both runs, and compares
 * return values and memory. During the game's run the table points at the game's code, and it has
 * to be switched back before the next case looks up its host handler. The result is the number of
 * mismatches, or -1 when there is no usable audit set.
 */
#include "veskar2/hle_audit.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace veskar2 {

namespace {

// Slot n stands for address slotBase + 4 * n, so 0x100008 is slot 2.
constexpr uint32_t slotBase = 0x100000;
// Placed in the return address register before a run, so a routine that returns to its caller
// leaves this value in pc.
constexpr uint32_t returnSentinel = 0xFFF0;
// Counts handlers called after the first one, not guest instructions.
constexpr uint32_t maxFollowCalls = 10000;
constexpr size_t rdramBytes = 0x2000000;
// The 64 KiB below the stack top hold whatever the two runs left on the
// stack; they never count.
constexpr uint32_t stackScratchStart = 0x1FE0000;
// Equals the stack pointer that freshCaseContext sets. The two must move together, or stack
// leftovers would show up as differences.
constexpr uint32_t stackScratchEnd = 0x1FF0000;
constexpr size_t maxKeptMessages = 4;
constexpr uint32_t maxShownWords = 3;

// The outcome of one routine over its cases. A missing host handler adds a mismatch but no case,
// and closeFloats counts only cases with no other difference.
struct AuditTally {
    uint32_t cases = 0;
    uint32_t mismatches = 0;
    uint32_t closeFloats = 0;
    uint32_t noReturns = 0;
    bool unbound = false;
    std::vector<std::string> messages;
};

// Holds three copies of RDRAM: snapshot as the audit found it, prepared after a case's setup, and
// hostResult after the host run. The two pair lists cover the same addresses, so installing one
// fully replaces the other.
struct AuditRunner {
    explicit AuditRunner(PS2Runtime& r) : runtime(r) {}
    PS2Runtime& runtime;
    std::vector<HostHandler> slots;
    uint8_t* rdram = nullptr;
    std::unique_ptr<uint8_t[]> snapshot;
    std::unique_ptr<uint8_t[]> prepared;
    std::unique_ptr<uint8_t[]> hostResult;
    std::vector<std::pair<uint32_t, HostHandler>> auditPairs;
    std::vector<std::pair<uint32_t, HostHandler>> hostPairs;

    void install(const std::vector<std::pair<uint32_t, HostHandler>>& pairs) {
        for (const auto& [address, fn] : pairs)
            runtime.replaceFunction(address, fn);
    }
};

// Puts the runtime's own table and the RDRAM the audit found back, also when
// a routine throws on its way out of a case.
class AuditRestore {
public:
    // The runner must already have its host pairs, RDRAM pointer and snapshot, and must outlive
    // this object, since the destructor uses them all.
    explicit AuditRestore(AuditRunner& runner) : runner_(runner) {}
    AuditRestore(const AuditRestore&) = delete;
    AuditRestore& operator=(const AuditRestore&) = delete;
    ~AuditRestore() {
        runner_.install(runner_.hostPairs);
        std::memcpy(runner_.rdram, runner_.snapshot.get(), rdramBytes);
    }

private:
    AuditRunner& runner_;
};

R5900Context freshCaseContext() {
    R5900Context ctx;
    // Register vf0 is the constant (0, 0, 0, 1) on the vector unit, and translated code may read
    // it without setting it.
    ctx.vf[0].f[0] = 0.0f;
    ctx.vf[0].f[1] = 0.0f;
    ctx.vf[0].f[2] = 0.0f;
    ctx.vf[0].f[3] = 1.0f;
    ctx.gpr[PS2_SP].u64[0] = 0x01FF0000;
    ctx.gpr[PS2_SP].u64[1] = 0;
    ctx.gpr[PS2_RA].u64[0] = returnSentinel;
    ctx.gpr[PS2_RA].u64[1] = 0;
    return ctx;
}

std::string format(const char* fmt, auto... args) {
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
    return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

// The routine's line of the report; the name is padded by hand so that no
// length of it is cut.
std::string tallyLine(const std::string& name, uint32_t address, const AuditTally& tally) {
    std::string line = name;
    if (line.size() < 24)
        line.append(24 - line.size(), ' ');
    line += format(" 0x%06X cases=%-3d %s", address, static_cast<int>(tally.cases),
                   tally.mismatches != 0 ? "MISMATCH" : "same");
    if (tally.mismatches != 0)
        line += format(" (%d)", static_cast<int>(tally.mismatches));
    if (tally.closeFloats != 0)
        line += format(" close-floats=%d", static_cast<int>(tally.closeFloats));
    if (tally.noReturns != 0)
        line += format(" no-return=%d", static_cast<int>(tally.noReturns));
    line += '\n';
    return line;
}

uint32_t wordAt(const uint8_t* base, uint32_t offset) {
    uint32_t w;
    // Copying the bytes avoids alignment and aliasing trouble.
    std::memcpy(&w, base + offset, 4);
    return w;
}

// Adds up over several compareRange calls, so the limit on shown words holds for a whole case and
// not for each range.
struct MemoryDiff {
    uint32_t counted = 0;
    bool close = false;
    std::string text;
};

// Word by word over [from, to), looking closer only inside blocks that differ.
void compareRange(const uint8_t* host, const uint8_t* game, uint32_t from, uint32_t to,
                  bool floatTolerance, MemoryDiff& diff) {
    constexpr uint32_t block = 4096;
    for (uint32_t at = from; at < to; at += block) {
        const uint32_t end = std::min(to, at + block);
        if (std::memcmp(host + at, game + at, end - at) == 0)
            continue;
        // Whole words are read, so the range bounds must be multiples of four.
        for (uint32_t j = at; j < end; j += 4) {
            const uint32_t h = wordAt(host, j);
            const uint32_t g = wordAt(game, j);
            if (h == g)
                continue;
            // Close values leave a mark but are neither counted nor shown, so they alone don't
            // make a case a mismatch.
            if (floatTolerance && floatsClose(h, g)) {
                diff.close = true;
                continue;
            }
            ++diff.counted;
            if (diff.counted <= maxShownWords)
                diff.text += format(" mem[0x%08X] host=%08X game=%08X", j, h, g);
        }
    }
}

float asFloat(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// Must be entered with the host pairs in the table, because the host handler is looked up there.
void runAuditCase(AuditRunner& runner, const std::string& name, uint32_t address,
                  const AuditCase& c, AuditTally& tally) {
    const uint32_t slot = (address - slotBase) / 4;
    // For an address below slotBase the unsigned subtraction wraps, so the address itself is
    // tested before the slot is used.
    if (address < slotBase || slot >= runner.slots.size() || runner.slots[slot] == nullptr) {
        tally.unbound = true;
        return;
    }
    const HostHandler game = runner.slots[slot];
    const HostHandler host = runner.runtime.lookupFunction(address);
    if (host == nullptr) {
        tally.messages.push_back("no host handler");
        ++tally.mismatches;
        return;
    }

    uint8_t* rdram = runner.rdram;
    // Every case starts from the memory the audit found, whatever the case before it wrote.
    std::memcpy(rdram, runner.snapshot.get(), rdramBytes);
    R5900Context prepared = freshCaseContext();
    c.setup(prepared, rdram);
    // Setup runs once and its result is kept, so both runs get identical input even if setup
    // wouldn't produce the same twice.
    std::memcpy(runner.prepared.get(), rdram, rdramBytes);

    R5900Context hostCtx = prepared;
    const bool hostReturned = callGuestUntilReturn(runner.runtime, host, hostCtx);
    // The game's run uses the same RDRAM, so the host's result must be saved first.
    std::memcpy(runner.hostResult.get(), rdram, rdramBytes);

    std::memcpy(rdram, runner.prepared.get(), rdramBytes);
    R5900Context gameCtx = prepared;
    // Calls the game's routine makes reach the game's own code too.
    runner.install(runner.auditPairs);
    const bool gameReturned = callGuestUntilReturn(runner.runtime, game, gameCtx);
    runner.install(runner.hostPairs);

    ++tally.cases;
    std::string message;
    bool close = false;
    // A run that didn't return makes the case a mismatch through its message, but the values and
    // memory are still compared.
    if (!hostReturned || !gameReturned) {
        ++tally.noReturns;
        message += " did-not-return(";
        if (!hostReturned)
            message += "host ";
        if (!gameReturned)
            message += "game";
        message += ")";
    }

    const int kind = auditReturnKind(name);
    const uint64_t hv = hostCtx.gpr[PS2_V0].u64[0];
    const uint64_t gv = gameCtx.gpr[PS2_V0].u64[0];
    bool v0Differs = false;
    if (kind == 0) {
        v0Differs = hv != gv;
    } else if (kind == 1) {
        // Only the sign of a comparison result counts: 1 and 5 agree, 1 and -1 don't.
        const auto sign = [](uint64_t v) {
            const int64_t s = static_cast<int64_t>(v);
            return (s > 0) - (s < 0);
        };
        v0Differs = sign(hv) != sign(gv);
    }
    if (v0Differs) {
        // Marks values such as 0xFFFFFFFF80000000 and 0x80000000, whose low halves agree. They are
        // still a mismatch.
        const bool upperOnly = static_cast<uint32_t>(hv) == static_cast<uint32_t>(gv);
        message +=
            format(" v0 host=0x%llx game=0x%llx%s", static_cast<unsigned long long>(hv),
                   static_cast<unsigned long long>(gv), upperOnly ? "(upper half only)" : "");
    }
    // Bits are compared first, so 0.0 and -0.0 differ here and pass only as close floats when the
    // case allows tolerance.
    if (kind == 2 && hostCtx.fpr[0].u != gameCtx.fpr[0].u) {
        if (c.floatTolerance && floatsClose(hostCtx.fpr[0].u, gameCtx.fpr[0].u)) {
            close = true;
        } else {
            message += format(" f0 host=%g game=%g", static_cast<double>(hostCtx.fpr[0].f),
                              static_cast<double>(gameCtx.fpr[0].f));
        }
    }

    MemoryDiff diff;
    const uint8_t* hostMemory = runner.hostResult.get();
    // For these two, only the work area is judged; what they write elsewhere doesn't count.
    if (name == "sprintf" || name == "_mbtowc_r") {
        compareRange(hostMemory, rdram, auditWorkArea, auditWorkArea + auditWorkAreaBytes,
                     c.floatTolerance, diff);
    } else {
        compareRange(hostMemory, rdram, 0, stackScratchStart, c.floatTolerance, diff);
        compareRange(hostMemory, rdram, stackScratchEnd, rdramBytes, c.floatTolerance, diff);
    }
    message += diff.text;
    // With five differing words, three are shown and the line ends in (+2 more words).
    if (diff.counted > maxShownWords)
        message += format(" (+%u more words)", diff.counted - maxShownWords);
    close = close || diff.close;

    if (!message.empty()) {
        ++tally.mismatches;
        if (tally.messages.size() < maxKeptMessages)
            tally.messages.push_back(c.label + ":" + message);
    } else if (close) {
        ++tally.closeFloats;
    }
}

} // namespace

// Cases keep the order they were added in. The address belongs to the routine, so the last one
// given for a name applies to all its cases.
void addAuditCase(AuditRoutineMap& map, const std::string& name, uint32_t address, AuditCase c) {
    AuditRoutine& routine = map[name];
    routine.address = address;
    routine.cases.push_back(std::move(c));
}

// Tells runAuditCase what to compare besides memory: 0 is all 64 bits of v0, 1 its sign, 2 the
// float in f0, 3 nothing. The exceptions among the sceVu0 names must be tested before the prefix,
// which would otherwise claim them.
int auditReturnKind(const std::string& name) {
    if (name == "memcmp" || name == "strcmp")
        return 1;
    if (name == "__kernel_cosf" || name == "__kernel_sinf" || name == "sceVu0InnerProduct")
        return 2;
    if (name == "sceVu0ClipScreen" || name == "sceVu0ClipScreen3")
        return 0;
    if (name == "memclr" || name.starts_with("sceVu0"))
        return 3;
    return 0;
}

bool floatsClose(uint32_t a, uint32_t b) {
    const float fa = asFloat(a);
    const float fb = asFloat(b);
    if (!std::isfinite(fa) || !std::isfinite(fb))
        return false;
    // The bound is relative for large values and absolute below 1: around 2000 it is 0.02, around
    // 0.001 it is 0.00001.
    const float bound = std::max({1.0f, std::fabs(fa), std::fabs(fb)}) * 1e-5f;
    return std::fabs(fa - fb) <= bound;
}

bool callGuestUntilReturn(PS2Runtime& runtime, HostHandler fn, R5900Context& ctx) {
    uint8_t* rdram = runtime.memory().rdram();
    // Clears whatever pc the context came with, so the sentinel found afterwards was put there by
    // the routine.
    ctx.pc = 0;
    fn(rdram, &ctx, &runtime);
    // A routine that leaves by jumping to another (a tail call) ends there.
    for (uint32_t calls = 0; ctx.pc != returnSentinel && calls < maxFollowCalls; ++calls) {
        if (!runtime.hasFunction(ctx.pc))
            break;
        const HostHandler next = runtime.lookupFunction(ctx.pc);
        if (next == nullptr)
            break;
        next(rdram, &ctx, &runtime);
    }
    // Also true when the last permitted call reaches the sentinel. An unknown address, a null
    // handler or the call limit gives false.
    return ctx.pc == returnSentinel;
}

int runHleAudit(PS2Runtime& runtime) {
    return runHleAuditWith(runtime, auditRegisterFn());
}

int runHleAuditWith(PS2Runtime& runtime, Ps2RegisterFn registerAudit) {
    uint32_t start = 0;
    uint32_t end = 0;
    // The null test must come first, and end has to reach slotBase or the subtraction that sizes
    // the slots would wrap.
    if (registerAudit == nullptr || queryCodeSetRange(registerAudit, "audit", start, end) != 0 ||
        end < slotBase) {
        log::put(log::blocks::audit,
                 "not built with the audit set (tools/py/make_audit_set, then reconfigure)\n");
        log::flush(log::Stream::out);
        return -1;
    }

    AuditRunner runner(runtime);
    // One extra slot because end itself has one: an end of 0x100008 gives three slots.
    runner.slots.assign((end - slotBase) / 4 + 1, nullptr);
    if (registerCodeSet(registerAudit, "audit", slotBase, runner.slots) != 0) {
        log::put(log::blocks::audit, "the audit set did not register\n");
        log::flush(log::Stream::out);
        return -1;
    }
    for (size_t i = 0; i < runner.slots.size(); ++i) {
        if (runner.slots[i] == nullptr)
            continue;
        const uint32_t address = slotBase + static_cast<uint32_t>(i) * 4;
        runner.auditPairs.emplace_back(address, runner.slots[i]);
        // The table's own entry, empty ones too, so that putting the pairs
        // back leaves the table exactly as the audit found it.
        const FunctionTable& table = FunctionTable::process();
        runner.hostPairs.emplace_back(
            address, table.covers(address) ? table.find(address) : runtime.lookupFunction(address));
    }

    runner.rdram = runtime.memory().rdram();
    runner.snapshot.reset(new uint8_t[rdramBytes]);
    std::memcpy(runner.snapshot.get(), runner.rdram, rdramBytes);
    runner.prepared.reset(new uint8_t[rdramBytes]());
    runner.hostResult.reset(new uint8_t[rdramBytes]);

    const AuditRoutineMap routines = buildAuditCatalogue();
    uint32_t totalCases = 0;
    uint32_t totalMismatches = 0;
    {
        // Created only once the pairs and snapshot are complete. The enclosing block ends its life
        // before the totals are printed, so table and memory are back by then.
        const AuditRestore restore(runner);
        for (const auto& [name, routine] : routines) {
            AuditTally tally;
            for (const AuditCase& c : routine.cases) {
                runAuditCase(runner, name, routine.address, c, tally);
                // Whether a routine is bound depends on its address alone, so the first case
                // settles it for the rest.
                if (tally.unbound)
                    break;
            }
            if (tally.unbound) {
                log::print(log::blocks::audit, "%-24s 0x%06X unbound (the game's own code runs)\n",
                           name.c_str(), routine.address);
                continue;
            }
            log::put(log::blocks::audit, tallyLine(name, routine.address, tally));
            for (const std::string& m : tally.messages)
                log::print(log::blocks::audit, "    %s\n", m.c_str());
            totalCases += tally.cases;
            totalMismatches += tally.mismatches;
        }
    }
    // The function count includes unbound routines, though they add no cases or mismatches.
    log::print(log::blocks::audit, "%d functions, %d cases, %d mismatching\n",
               static_cast<int>(routines.size()), static_cast<int>(totalCases),
               static_cast<int>(totalMismatches));
    log::flush(log::Stream::out);
    return static_cast<int>(totalMismatches);
}

} // namespace veskar2
