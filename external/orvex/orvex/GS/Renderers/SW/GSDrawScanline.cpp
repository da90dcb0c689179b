/*
 * Turns a draw's scanline key into callable functions and manages the code area they are generated
 * into. PrepareDraw checks the key, then looks up the scanline, edge and set-up functions in two
 * maps. The area's pointers are static, so both maps and every instance share them, and
 * constructing an instance rewinds them. ClearCode must empty the maps whenever it rewinds the
 * area. Separately, a text file can select the reference path for individual keys.
 */
#include "GSDrawScanline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "GSDrawScanlineCodeGenerator.h"
#include "GSSetupPrimCodeGenerator.h"
#include "orvex/GS/GSHost.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace isa_native {

std::uint8_t* SwJitCodeArea::start = nullptr;
std::uint8_t* SwJitCodeArea::end = nullptr;
std::uint8_t* SwJitCodeArea::cursor = nullptr;

namespace {
std::size_t g_areaLimit = 0;
} // namespace

void SwJitCodeArea::Rewind() {
    start = static_cast<std::uint8_t*>(OrvexGs::ReserveNearImageCode(OrvexGs::kNearImageCodeFirst));
    end = static_cast<std::uint8_t*>(OrvexGs::ReserveNearImageCode(OrvexGs::kNearImageCodeLast));
    // The limit can only shrink the area: 0 or a value at least as large as the area changes
    // nothing. It takes effect at the next Rewind, not when LimitForTest sets it.
    if (start != nullptr && g_areaLimit != 0 && g_areaLimit < static_cast<std::size_t>(end - start))
        end = start + g_areaLimit;
    cursor = start;
}

void SwJitCodeArea::LimitForTest(std::size_t bytes) {
    g_areaLimit = bytes;
}

GSDrawScanline::GSDrawScanline() : setupPrimMap("GSSetupPrim"), drawScanlineMap("GSDrawScanline") {
    SwJitCodeArea::Rewind();
}

GSDrawScanline::~GSDrawScanline() {
    if (SwJitCodeArea::BytesUsed() != 0)
        logDev("SW JIT generated %zu bytes of code", SwJitCodeArea::BytesUsed());
}

const char* GSDrawScanline::KeyRefusal(ScanlineKey key) {
    // Clears idle blend operands so that their leftover values cannot get a key refused. The key
    // is a by-value copy, so PrepareDraw still looks functions up under the unmodified key.
    if (!key.abe && !key.aa1)
        key.abea = key.abeb = key.abec = key.abed = 0;
    return ScanlineKeyFault(key);
}

bool GSDrawScanline::PrepareDraw(GSRasterizerData& data) {
    const ScanlineKey key = data.scanData.key;
    if (const char* why = KeyRefusal(key)) {
        data.drawScanlineFn = nullptr;
        data.drawEdgeFn = nullptr;
        data.setupPrimFn = nullptr;
        // insert reports true only for a key not yet in the set, which limits the warning to one
        // per key. ClearCode leaves this set alone, because a refusal depends on the key and not
        // on the area's contents.
        if (m_refusedKeys.insert(key.key).second)
            logWarning("GS software renderer: scanline key %016llX refused (%s), draw dropped.",
                       static_cast<unsigned long long>(key.key), why);
        return false;
    }
    data.drawScanlineFn = drawScanlineMap.Lookup(key.key);
    if (data.drawScanlineFn == nullptr)
        return false;
    if (key.aa1) {
        // The edge function lives in the same map under its own key, so an aa1 draw can fail here
        // after its scanline function was found.
        data.drawEdgeFn = drawScanlineMap.Lookup(key.EdgeKey().key);
        if (data.drawEdgeFn == nullptr)
            return false;
    } else {
        data.drawEdgeFn = nullptr;
    }
    data.setupPrimFn = setupPrimMap.Lookup(key.SetupPrimKey());
    return data.setupPrimFn != nullptr;
}

void GSDrawScanline::ClearCode() {
    logWarning("GS Software JIT cache overflow, resetting.");
    // Function pointers that PrepareDraw already stored in draw records still point into the area,
    // and new code will overwrite it. No such draw may be running now, and those records need
    // preparing again.
    setupPrimMap.generatedCode.clear();
    drawScanlineMap.generatedCode.clear();
    // The entries hold functions of the old area contents (or none after a
    // failed generation); the next lookups generate afresh.
    setupPrimMap.entries.clear();
    drawScanlineMap.entries.clear();
    setupPrimMap.active = nullptr;
    drawScanlineMap.active = nullptr;
    SwJitCodeArea::Rewind();
}

std::string GSDrawScanline::FormatScanlineKey(std::uint64_t value) {
    const ScanlineKey k(value);
    char buf[1024];
    // The values must stay in the order of the format's fields. The casts give the variadic call
    // the int that %d expects. The four blend operands print as adjacent digits, for example
    // "abe:1 0101".
    std::snprintf(buf, sizeof buf,
                  "fpsm:%d zpsm:%d ztst:%d ztest:%d atst:%d afail:%d iip:%d rfb:%d fb:%d zb:%d "
                  "zw:%d tfx:%d tcc:%d fst:%d ltf:%d tlu:%d wms:%d wmt:%d mmin:%d lcm:%d tw:%d "
                  "fba:%d cclamp:%d date:%d datm:%d prim:%d abe:%d %d%d%d%d fge:%d dthe:%d "
                  "notest:%d pabe:%d aa1:%d fwrite:%d ftest:%d zoverflow:%d zequal:%d zclamp:%d "
                  "edge:%d",
                  int(k.fpsm), int(k.zpsm), int(k.ztst), int(k.ztest), int(k.atst), int(k.afail),
                  int(k.iip), int(k.rfb), int(k.fb()), int(k.zb()), int(k.zw), int(k.tfx),
                  int(k.tcc), int(k.fst), int(k.ltf), int(k.tlu), int(k.wms), int(k.wmt),
                  int(k.mmin), int(k.lcm), int(k.tw), int(k.fba), int(k.cclamp), int(k.date),
                  int(k.datm), int(k.prim), int(k.abe), int(k.abea), int(k.abeb), int(k.abec),
                  int(k.abed), int(k.fge), int(k.dthe), int(k.notest), int(k.pabe), int(k.aa1),
                  int(k.fwrite), int(k.ftest), int(k.zoverflow), int(k.zequal), int(k.zclamp),
                  int(k.edge));
    return buf;
}

bool GSDrawScanline::UseReferenceDrawScanline(std::uint64_t key) {
    static const char* const path = veskar2::env::text("USE_C_DRAW_SCANLINE");
    if (path == nullptr)
        return false;
    static std::mutex mutex;
    static std::map<std::uint64_t, bool> answers;
    std::lock_guard<std::mutex> lock(mutex);
    // The file is read only while no answers are held. Once one key is known, later edits to the
    // file are not picked up during the run, and the next new key overwrites them.
    if (answers.empty()) {
        if (FILE* f = std::fopen(path, "r")) {
            char line[2048];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                line[std::strcspn(line, "\r\n")] = 0;
                unsigned long long k = 0;
                char c = 0;
                // Only the hexadecimal key and the letter matter; the description after them is
                // ignored. "0000000000000010 Y fpsm:0" gives key 0x10 and 'Y'. A letter other than
                // Y or N is logged and counts as no, and a repeated key takes its last line's
                // answer.
                if (std::sscanf(line, "%llx %c", &k, &c) == 2) {
                    bool yes = false;
                    if (c == 'Y' || c == 'y')
                        yes = true;
                    else if (c != 'N' && c != 'n')
                        logWarning("Failed to parse %s: Not y/n", line);
                    answers[k] = yes;
                } else {
                    logWarning("Failed to process line %s", line);
                }
            }
            std::fclose(f);
        }
    }
    if (auto it = answers.find(key); it != answers.end())
        return it->second;
    // A new key is recorded as no, then the whole file is rewritten from the map in ascending key
    // order. If writing fails, the answer still holds in memory for the rest of the run.
    answers[key] = false;
    if (FILE* f = std::fopen(path, "w")) {
        for (const auto& [k, yes] : answers)
            std::fprintf(f, "%016llX %c %s\n", static_cast<unsigned long long>(k), yes ? 'Y' : 'N',
                         FormatScanlineKey(k).c_str());
        std::fclose(f);
    } else {
        logWarning("Failed to write C draw scanline usage config: %s", std::strerror(errno));
    }
    return false;
}

} // namespace isa_native
