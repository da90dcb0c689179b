// The game's own libvu0 copies in place of the host versions, with an
// optional comparison against the host versions (PLEXO_PERF_LOG).

#include "runtime/vu0/vu0_ps2_floats.h"

#include "abi/code_set_registration.h"
#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"
#include "vu0_access.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace veskar2 {

// Puts the game's own copies of libvu0 routines into the runtime's function table and can check
// the host versions against them while the game runs. Installation fetches the copies from the
// audit code set into gameRoutines, then binds each row either straight to its copy or to a
// wrapper built for that row. The wrapper runs the host version on a scratch context, puts the
// words at a0 back, and only then runs the game's copy, whose result the caller keeps. The table,
// gameRoutines, wrapperStates and wrappers share one row index, so a row's position ties them
// together.
const std::array<Vu0Ps2FloatRow, 12> vu0Ps2FloatRows = {{
    {"sceVu0InnerProduct", 0x127990, 0x1279B8, &ps2_stubs::sceVu0InnerProduct, 0},
    {"sceVu0Normalize", 0x1279B8, 0x1279EC, &ps2_stubs::sceVu0Normalize, 4},
    {"sceVu0DivVector", 0x127AA8, 0x127AC8, &ps2_stubs::sceVu0DivVector, 4},
    {"sceVu0DivVectorXYZ", 0x127AC8, 0x127AE8, &ps2_stubs::sceVu0DivVectorXYZ, 4},
    {"sceVu0ApplyMatrix", 0x1278F8, 0x127924, &ps2_stubs::sceVu0ApplyMatrix, 4},
    {"sceVu0InterVector", 0x127AE8, 0x127B10, &ps2_stubs::sceVu0InterVector, 4},
    {"sceVu0InterVectorXYZ", 0x128458, 0x128484, &ps2_stubs::sceVu0InterVectorXYZ, 4},
    {"_sceVu0ecossin", 0x127C40, 0x127CB8, nullptr, 0},
    {"sceVu0RotMatrixZ", 0x127CB8, 0x127D5C, &ps2_stubs::sceVu0RotMatrixZ, 16},
    {"sceVu0RotMatrixX", 0x127D60, 0x127E08, &ps2_stubs::sceVu0RotMatrixX, 16},
    {"sceVu0RotMatrixY", 0x127E08, 0x127EB0, &ps2_stubs::sceVu0RotMatrixY, 16},
    {"sceVu0RotMatrix", 0x127EB0, 0x127F00, &ps2_stubs::sceVu0RotMatrix, 16},
}};

namespace {

// Guest address of slot 0. Slot i stands for slotBase + 4 * i, so 0x127990 is slot 0x9E64.
constexpr uint32_t slotBase = 0x100000;
constexpr uint32_t comparisonLimit = 1000000;
// The single float nearest 0.001: a host zero against a larger game value
// is a difference that matters.
constexpr float zeroReportFloor = 0.001f;

constexpr const char* notLoadedLine =
    "sceVu0 functions on the game's own code: audit set not loaded\n";
constexpr const char* notRegisteredLine =
    "sceVu0 functions on the game's own code: audit set did not register\n";

// The game's routine of each row, kept after installation.
HostHandler gameRoutines[vu0Ps2FloatRows.size()] = {};
bool comparing = false;

// Comparison state of one row. A row stops comparing after its first report or after
// comparisonLimit calls, and a later install does not reset this.
struct WrapperState {
    bool reported = false;
    uint32_t comparisons = 0;
    std::unique_ptr<R5900Context> scratch;
};
WrapperState wrapperStates[vu0Ps2FloatRows.size()];

float wordAsFloat(uint32_t word) {
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

// Expects words already known to differ. Plain rounding differences stay silent: host 0 against
// game 0.5 is reported, host 1.0 against game 1.0000001 is not.
bool mattersToReport(uint32_t hostWord, uint32_t gameWord) {
    const float host = wordAsFloat(hostWord);
    if (std::isnan(host))
        return true;
    return host == 0.0f && std::fabs(wordAsFloat(gameWord)) > zeroReportFloor;
}

template <size_t Row> void wrapper(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Vu0Ps2FloatRow& row = vu0Ps2FloatRows[Row];
    WrapperState& state = wrapperStates[Row];
    const HostHandler game = gameRoutines[Row];
    // Both are taken before the game's copy runs, because it may change the registers while the
    // checks afterwards still need them.
    const uint32_t a0 = ctx->gpr[PS2_A0].u32[0];
    const uint32_t ra = ctx->gpr[PS2_RA].u32[0];
    const GuestMemory memory{rdram, publishedScratchpad()};
    if (!comparing || state.reported || state.comparisons >= comparisonLimit ||
        !mapGuestAddress(memory, a0)) {
        game(rdram, ctx, runtime);
        return;
    }
    ++state.comparisons;

    const uint32_t words = row.compared;
    uint32_t saved[16] = {};
    // The output may share its address with an input, so the game's copy must find the words the
    // host version is about to overwrite.
    if (words != 0)
        vu0::readGuestBytes(memory, a0, saved, 4 * words);
    if (!state.scratch)
        state.scratch = std::make_unique<R5900Context>();
    *state.scratch = *ctx;
    row.host(rdram, state.scratch.get(), runtime);
    uint32_t hostWords[16] = {};
    if (words != 0) {
        // The host result has to be read before the saved words go back over it.
        vu0::readGuestBytes(memory, a0, hostWords, 4 * words);
        vu0::writeGuestBytes(memory, a0, saved, 4 * words);
    } else {
        hostWords[0] = state.scratch->fpr[0].u;
    }

    game(rdram, ctx, runtime);
    // The result is complete only once the copy has returned to its caller; with pc elsewhere
    // there is nothing to compare yet.
    if (ctx->pc != ra)
        return;

    uint32_t gameWords[16] = {};
    if (words != 0)
        vu0::readGuestBytes(memory, a0, gameWords, 4 * words);
    else
        gameWords[0] = ctx->fpr[0].u;
    for (uint32_t i = 0; i < (words != 0 ? words : 1); ++i) {
        if (hostWords[i] != gameWords[i] && mattersToReport(hostWords[i], gameWords[i])) {
            state.reported = true;
            log::print(log::blocks::vu0Ps2,
                       "%s from 0x%x: the old handler gave %x where the game's own code "
                       "gives %x\n",
                       row.name, ra, hostWords[i], gameWords[i]);
            log::flush(log::Stream::out);
            return;
        }
    }
}

// A HostHandler has no room for a row number, so each row gets its own instantiation and
// wrappers[r] is wrapper<r>.
template <size_t... Rows> constexpr auto makeWrappers(std::index_sequence<Rows...>) {
    return std::array<HostHandler, sizeof...(Rows)>{&wrapper<Rows>...};
}
constexpr auto wrappers = makeWrappers(std::make_index_sequence<vu0Ps2FloatRows.size()>{});

} // namespace

void installVu0Ps2Floats(PS2Runtime* runtime) {
    installVu0Ps2FloatsFrom(runtime, auditRegisterFn());
}

void installVu0Ps2FloatsFrom(PS2Runtime* runtime, Ps2RegisterFn auditExport) {
    uint32_t start = 0;
    uint32_t end = 0;
    // An end below slotBase would make the unsigned subtraction below wrap into a huge slot count.
    if (auditExport == nullptr || queryCodeSetRange(auditExport, "audit", start, end) != 0 ||
        end < slotBase) {
        log::put(log::blocks::veskar2Out, notLoadedLine);
        log::flush(log::Stream::out);
        return;
    }
    // One slot per word, plus one for end itself: an end of 0x100010 gives 5 slots.
    std::vector<HostHandler> slots((end - slotBase) / 4 + 1, nullptr);
    if (registerCodeSet(auditExport, "audit", slotBase, slots) != 0) {
        log::put(log::blocks::veskar2Out, notRegisteredLine);
        log::flush(log::Stream::out);
        return;
    }

    comparing = veskar2::env::on("PLEXO_PERF_LOG");
    uint32_t failures = 0;
    for (size_t r = 0; r < vu0Ps2FloatRows.size(); ++r) {
        const Vu0Ps2FloatRow& row = vu0Ps2FloatRows[r];
        if (row.start < slotBase || row.end <= row.start ||
            (row.end - slotBase - 4) / 4 >= slots.size()) {
            ++failures;
            continue;
        }
        const HostHandler game = slots[(row.start - slotBase) / 4];
        // An empty slot leaves the routine a wrapper from an earlier install
        // still calls in place: it must never become null under it.
        if (game == nullptr) {
            ++failures;
            continue;
        }
        // Stored before the override goes in, since the wrapper calls through this entry.
        gameRoutines[r] = game;
        // A row without a host version is bound directly, because the wrapper calls row.host
        // without testing it.
        if (!runtime->installOverride(row.start, row.host != nullptr ? wrappers[r] : game)) {
            ++failures;
            continue;
        }
        // Later words of the routine that have a handler of their own are rebound too, so an entry
        // in mid-routine also reaches the game's copy. Empty slots leave the table as it was.
        for (uint32_t word = row.start + 4; word < row.end; word += 4) {
            if (HostHandler inner = slots[(word - slotBase) / 4])
                runtime->replaceFunction(word, inner);
        }
    }
    log::print(log::blocks::veskar2Out,
               "sceVu0 functions on the game's own code (PS2 floats): %u of %zu\n",
               static_cast<unsigned>(vu0Ps2FloatRows.size() - failures), vu0Ps2FloatRows.size());
    log::flush(log::Stream::out);
}

} // namespace veskar2
