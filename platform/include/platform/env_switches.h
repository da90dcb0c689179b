/*
 * Turns each environment switch into a table row and each read into a lookup settled while
 * compiling. A literal such as "PLEXO_PACING" converts by itself into Name, FlagName or AlsoName,
 * whose consteval constructor runs switchIndex over kSwitches and keeps only the row's index. The
 * readers take those small values, so a misspelt name, or a flag read of a row without a rule,
 * fails in the build and not in the run. The state they share is the constant table and the
 * process environment, so a value that other code is to see has to be in the environment before
 * that code reads it.
 */
#pragma once

// The program's environment switches: one table of every variable the
// program reads, and the one reader. A site names its switch by the
// variable's name, which is looked up in the table while compiling (a name
// the table lacks does not build), so a read costs no more than getenv.
//
// The reader reads the environment each time it is asked; a site that reads
// a switch once keeps the answer itself, as it always has. Settings the
// program writes into the environment at start (from veskar2.ini, where the
// user has not set them) are read back here like any other switch.
//
// Built for baseline x86-64 and kept to the C library: the processor gate
// and the display check read switches before the processor check passes.

#include <cstddef>
#include <cstdint>

namespace veskar2::env {

// Tells a person what sort of value a row holds. The name checks below look at a row's name, rule
// and also columns and not at its kind, so changing a kind alone neither permits nor forbids a
// reading.
enum class Kind : std::uint8_t {
    // A flag row needs a rule other than Rule::value, or on() with its name will not build.
    flag,   // on or off by its rule
    // The reading is the site's choice, and the same text can give different numbers. "1.5" is 1
    // to integer() and count() but 1.5 to real(); "-5" is -5 to integer() but wraps to
    // 18446744073709551611 in count().
    number, // a number its readers parse (range below)
    text,   // a word or a list its readers parse
    // A path row with Rule::notEmpty can be asked through on() whether a file was given. One with
    // no rule, such as VX_GS_TRACE, can only be read as a value, and its site decides what an
    // empty one means.
    path,   // a file or folder
    // This is separate from Source: the system rows are still marked Source::user, because the
    // program does not write them from its settings.
    system, // set by the system or the desktop, not by the program's users
};

// When a flag is on. `value` marks switches that are not flags.
enum class Rule : std::uint8_t {
    // Besides marking a row as no flag, this is what the constructors of FlagName and AlsoName
    // test for, so it doubles as "this reading is not allowed" in either rule column.
    value,
    // Turning such a switch off means removing the variable. VX_NO_MESSAGE_BOX=0 still hides the
    // boxes.
    present,          // set, whatever the value ("" and "0" too)
    // Fits rows whose value is a name or an address, where an empty one means nothing was given.
    // "0" counts as on here, unlike under the rules that look for a zero.
    notEmpty,         // set and not ""
    // Differs from onUnlessZero only when the variable is unset (off here, on there), and from
    // offUnlessNonZero only for an empty value (on here, off there). Swapping one for another
    // changes just that case, which is easy to miss.
    setNotZero,       // set, its first character not '0' ("" is on)
    // The usual rule for features that are on by default. Only the first character counts, so "0",
    // "00" and "0x1" turn the feature off, while "off" and "no" leave it on.
    onUnlessZero,     // unset, "", or its first character not '0'
    // The opposite default to onUnlessZero, with the same look at the first character: "1", "yes"
    // and even "off" turn it on, while "0" and "01" do not.
    offUnlessNonZero, // set, not "", its first character not '0'
    // Words do not work here: "true" and "yes" are off. "10" is on, which is where this parts from
    // exactlyOne.
    firstIsOne,       // its first character '1' ("1x" is on)
    // Stricter than firstIsOne: "1x", "10" and "1 " with a trailing blank are all off.
    exactlyOne,       // exactly "1"
    // Parts from onUnlessZero on longer values that begin with a zero: "00" is on here and off
    // there.
    notExactlyZero,   // anything but exactly "0" (unset is on)
    // Compares the whole value, so "00" and "01" are on, where offUnlessNonZero would call them
    // off.
    notEmptyNorZero,  // set, not "" and not exactly "0"
    // Only the first character is looked at, so "yes" and "1" are on, but "true" and "on" are off,
    // unlike under yesWord.
    firstIsYesOrOne,  // its first character Y, y or 1 ("" is off)
    // The value must be the beginning of one of the words, not the other way round. "t", "YE", "o"
    // and "enab" are on; "yess", "11" and "off" are off, as none of the words begins with them. An
    // empty value begins every word, hence on.
    yesWord,          // a prefix of true, yes, on, 1 or enabled, any case ("" is on)
};

// A note on how the sites behave, not a setting: changing a row's entry does not make its site
// keep or drop an answer, so the two have to be changed together.
enum class Read : std::uint8_t {
    // A change to the environment after that first read goes unnoticed. For a row that is also
    // Source::settings, such as VX_GS_UPSCALE, the program's own value must therefore be written
    // before the site first asks.
    once,    // the site keeps the first answer
    // A later change to the environment can still take effect at the next read, so two reads in
    // one run may differ. Code that needs one steady answer across several steps should read once
    // and pass the result on.
    eachUse, // the site asks each time
};

enum class Source : std::uint8_t {
    user,     // only the user (or a test) sets it
    // A value the user gave wins over the one from the settings file. A reader cannot tell from
    // the value which of the two set it.
    settings, // the program sets it from veskar2.ini when the user has not
};

// The rows fill these fields by position, so the order here is part of the table's format.
// Swapping two neighbours of the same type, such as range and fallback or rule and also, would
// still compile and silently give every row the wrong meaning. Only constants and pointers to
// literals are held, which lets the whole table be built and searched while compiling.
struct Switch {
    const char* name;
    Kind kind;
    // A row of any kind may have one. VX_UPDATE_URL is text with Rule::notEmpty, so on() can say
    // whether an address was given and text() can fetch it.
    Rule rule; // on()'s rule for a flag
    // Needed where two sites disagree about one variable. With OVERRIDE_SLOW_GATHER=no, the first
    // rule (firstIsYesOrOne) says off and the second (onUnlessZero) says on. Merging the two would
    // change what one of the sites does.
    Rule also; // a second site's rule for the same variable, or Rule::value
    // Words for a person, not a limit the readers apply. integer() is given only the name and
    // returns the number as written: VX_GS_UPSCALE=20 reads as 20, and bringing it down to 8 is
    // left to the code that uses it.
    const char* range;
    // Also only words: no reader takes its default from here. PLEXO_EE_SAMPLE_FROM says "9000",
    // yet integer() gives 0 when it is unset, so a site whose default is not 0 has to test isSet()
    // first or hand its own fallback to count(). When such a default changes in the code, this
    // text has to be changed by hand.
    const char* fallback; // what the program does when it is unset
    // Several readers are listed with commas. Before changing how a value is understood, look in
    // each of them, since they may parse it differently, as the row of PLEXO_VU0_VERIFY describes.
    const char* block;    // the folder that reads it
    Read read;
    Source source;
    const char* does;
};

// The table's short words, kept to its own namespace.
namespace words {
// These one-letter names would clash easily with other code, so they stay in words, and only
// kSwitches is brought out by the using declaration after it. They must be constexpr, as the table
// is a constant.
inline constexpr Kind F = Kind::flag;
inline constexpr Kind N = Kind::number;
inline constexpr Kind T = Kind::text;
inline constexpr Kind P = Kind::path;
inline constexpr Kind S = Kind::system;
inline constexpr Read once = Read::once;
inline constexpr Read each = Read::eachUse;
inline constexpr Source user = Source::user;
// For a variable the program itself may write from its settings. Marking a row with it writes
// nothing; the code that applies the settings has to name the variable as well.
inline constexpr Source ini = Source::settings;
// Stands in both rule columns. In the first it keeps the row from on(), in the second from
// onBySecondRule(); a row with it in both, such as VX_GS_HPO, can be read only as a value.
inline constexpr Rule none = Rule::value;

// clang-format off
inline constexpr Switch kSwitches[] = {
// ---- System ----
{"DISPLAY", S, Rule::notEmpty, none, "", "no X display", "platform", each, user, "The X display; with WAYLAND_DISPLAY it tells whether a window or message box can open."},
{"WAYLAND_DISPLAY", S, Rule::notEmpty, none, "", "no Wayland display", "platform", each, user, "The Wayland display, read with DISPLAY."},
{"SDL_VIDEODRIVER", S, none, none, "comma list of SDL video drivers", "SDL's choice", "platform", each, user, "Accepts the offscreen or dummy video driver when it names it."},
{"SteamDeck", S, Rule::offUnlessNonZero, none, "", "not a Steam Deck", "app", each, user, "Set by the Steam Deck: the first start takes the Steam Deck preset; the system report names it."},
{"STEAM_COMPAT_TOOL_PATHS", S, none, none, "", "not under Proton", "app", once, user, "Set by Steam's compatibility tools; the system report names them."},
// ---- The program shell (app) ----
{"VX_NO_MESSAGE_BOX", F, Rule::present, none, "", "message boxes shown when a display exists", "app, app/disc, runtime/core, external/orvex", each, user, "Shows no message box: the processor gate, assertions, dialogs and the missing-code box only log."},
{"VX_CPU_CHECK_TEST", T, none, none, "fail", "the real processor check", "app", once, user, "fail makes the processor gate refuse the processor (its test)."},
{"RECOMPLAUNCHER", F, Rule::notEmptyNorZero, none, "", "the update check runs", "app/update", once, user, "Set by an outside launcher: the program leaves updates to it."},
{"VX_UPDATE_URL", T, Rule::notEmpty, none, "https address", "the release address built in", "app/update", once, user, "Where the update check looks for the latest release."},
{"VX_TEST_PICK", T, Rule::notEmpty, none, "cancel or a disc image path", "the file picker opens", "app/disc", each, user, "Answers the disc picker without showing it (tests)."},
{"VX_BUILD_KEEP", F, Rule::present, none, "", "the work folder is removed", "app/first_start_build", each, user, "Keeps the first start's work folder after the build."},
{"VX_LAUNCHER_SIZE", T, Rule::notEmpty, none, "WIDTHxHEIGHT", "the launcher's own size", "app/launcher", once, user, "The launcher window's size."},
{"VX_LAUNCHER_SEL", T, Rule::notEmpty, none, "page:row", "the first row", "app/launcher", once, user, "The launcher row selected at start (tests)."},
{"VX_LAUNCHER_SHOT", P, Rule::notEmpty, none, ".png name", "no picture", "app/launcher", once, user, "Writes a picture of the launcher and ends it (tests)."},
{"PLEXO_PERF_LOG", F, Rule::present, none, "", "no timing lines", "app, app/player, app/vu1, runtime", once, ini, "Writes the frame-timing and performance lines (slow frames, vertical blanks a second, stalls); the diagnostics setting sets it."},
{"PLEXO_SDK_TRACE", F, Rule::offUnlessNonZero, none, "", "no SDK call traces", "app", once, ini, "Writes the SDK libraries' call traces; the diagnostics setting sets it."},
{"PLEXO_RAM_DUMP", P, Rule::notEmpty, none, "", "no dump", "app", once, user, "Writes guest RAM to this file when the run ends."},
{"PLEXO_WATCH", T, none, none, "comma list of guest addresses", "nothing watched", "app", once, user, "Guest words whose changes are logged."},
{"PLEXO_VU0_JIT", F, Rule::onUnlessZero, none, "", "on", "app, app/vu1", once, user, "0 runs VU0 macro code in the interpreter instead of the recompiler."},
{"PLEXO_VU0_VERIFY", N, none, none, "count, 0 and up", "0", "app, app/vu1", once, user, "Checks the first N VU0 recompiled blocks against the interpreter (the start-up switches read it as strtoull, so -5 is a huge count; the VU1 engine as strtoll, at least 0)."},
{"QNVU_XGKICK_CHECK", F, Rule::offUnlessNonZero, none, "", "off", "app, external/qnvu", once, user, "Checks each in-place XGKICK transfer against a copied one."},
{"QNVU_XGKICK_INPLACE", F, Rule::onUnlessZero, none, "", "on", "app, external/qnvu", once, user, "0 copies XGKICK transfers instead of reading them in place."},
{"WAIT_SPIN_MICROSECONDS", N, none, none, "0..1000000 us, clamped", "50 us", "app, external/orvex", once, user, "How long a waiting thread spins before it sleeps."},
{"PLEXO_CHAIN_POOL", F, Rule::onUnlessZero, none, "", "on", "app", once, user, "0 allocates DMA chain buffers each time instead of from the pool."},
{"PLEXO_EE_TIMER_LOG", F, Rule::offUnlessNonZero, none, "", "off", "app", once, user, "Logs the EE timers' register writes."},
{"PLEXO_LOOP_CYCLES", N, none, none, "cycles, see the EE loop parser", "the game's own count", "app, runtime/core", once, ini, "The EE cycles a guest loop iteration costs; the ee_loop_cycles setting sets it."},
{"PLEXO_PRESENT_NEW_ONLY", F, Rule::firstIsOne, none, "", "off", "runtime/kernel", once, ini, "Presents only new pictures, without a frame-rate cap; smooth 60 and the present setting set it."},
{"VX_FAR_SOLDIERS", F, Rule::exactlyOne, none, "", "6000", "app", once, ini, "Draws soldiers up to 9000 units away instead of 6000; the far soldiers setting sets it."},
{"VX_SOLDIER_DISTANCE", N, none, none, "6000..9000, else refused", "by VX_FAR_SOLDIERS", "app", once, user, "The soldiers' draw distance."},
{"VX_GIF_HASH", P, Rule::notEmpty, none, "", "no record", "app", each, user, "Records the GIF packets' hashes into this file."},
{"VX_READBACK_SIZE", T, none, none, "WIDTHxHEIGHT", "the shown picture's size", "app", once, user, "The size the GS's readback picture is scaled to."},
{"VX_GS_TRACE_MARKS", F, Rule::firstIsOne, none, "", "off", "app", once, user, "Marks GS hand-overs in the GS trace."},
{"PLEXO_RUN_AHEAD_MS", N, none, none, "0..2000 ms, clamped", "0", "app, runtime", once, user, "How far the game may run ahead of the shown picture."},
{"PLEXO_PICTURE_QUEUE", F, Rule::exactlyOne, none, "", "off", "app", once, user, "Queues pictures for run-ahead (needs PLEXO_RUN_AHEAD_MS above 0)."},
{"PLEXO_PICQ_BUDGET_MS", N, none, none, "ms, see the picture queue's parser", "the queue's own budget", "app", once, user, "The picture queue's time budget."},
{"VX_FRAME_TIMING", F, Rule::present, none, "", "off", "app, qngs", once, user, "Logs each frame's readback and present timing."},
{"VX_GS_UPSCALE", N, none, none, "1..8, clamped", "the internal resolution setting", "app", once, ini, "The Orvex GS's internal resolution multiplier."},
{"VX_GS_HPO", N, none, none, "0..5, clamped", "the GS default", "app", once, user, "The Orvex GS's half-pixel offset mode."},
{"VX_GS_NATIVE", N, none, none, "0..2, clamped", "the GS default", "app", once, user, "The Orvex GS's native scaling mode."},
{"VX_GS_ROUND_SPRITE", N, none, none, "0..2, clamped", "the GS default", "app", once, user, "The Orvex GS's sprite rounding."},
{"VX_GS_FILTER", T, none, none, "nearest, forced, forced_sprites, else bilinear", "the texture filtering setting", "app", once, ini, "The Orvex GS's texture filtering."},
{"VX_GS_ANISO", N, none, none, "2, 4, 8 or 16, else off", "the anisotropic filtering setting", "app", once, ini, "The Orvex GS's anisotropic filtering."},
{"VX_GS_AA", T, none, none, "fxaa or smaa, else none", "the anti-aliasing setting", "app", once, ini, "The Orvex GS's anti-aliasing."},
{"VX_GS_SHARPEN", N, none, none, "0..100, clamped", "the sharpening setting", "app", once, ini, "The Orvex GS's sharpening, on the readback."},
{"VX_GS_HD_TEXTURES", N, none, none, "0 off, other numbers on", "the HD textures setting", "app", once, ini, "The Orvex GS's HD texture replacement."},
{"VX_GS_EDGEAA", N, none, none, "0 off, other numbers on", "the edge anti-aliasing setting", "app", once, ini, "The Orvex GS's edge anti-aliasing."},
{"VX_GS_RENDERER", T, none, none, "d3d11, d3d12, vulkan, sw", "the renderer setting", "app", each, ini, "The Orvex GS's renderer; sw is the software renderer."},
{"VX_GS_TRACE", P, none, none, "", "no trace", "app", once, user, "Writes a GS trace of the run into this file."},
{"VX_GS_KEEP_CPU", F, Rule::firstIsOne, none, "", "off", "app", once, user, "Keeps the CPU GS running beside the Orvex GS."},
// ---- Player services (app/player, app/diagnostics) ----
{"VX_FRAME_LOG", P, Rule::notEmpty, none, "", "no log", "app/player", once, user, "Writes a line a frame (wall, game CPU, guest cycles) into this file."},
{"PLEXO_EE_SAMPLE", P, none, none, "", "no sampling", "app/player", once, user, "Samples the game thread's call stacks into this report."},
{"PLEXO_EE_SAMPLE_FROM", N, none, none, "vblank count", "9000", "app/player", once, user, "The vertical blank the EE sampler starts at."},
{"PLEXO_EE_SAMPLE_SECONDS", N, none, none, "seconds", "120", "app/player", once, user, "How long the EE sampler samples."},
{"PLEXO_EE_SAMPLE_US", N, none, none, "us, 100 and up", "1000", "app/player", once, user, "The EE sampler's period."},
{"PLEXO_EE_SAMPLE_TRIGGER", P, none, none, "", "no trigger", "app/player", once, user, "A file whose creation starts the EE sampler."},
{"PLEXO_EE_SAMPLE_RAW", F, Rule::present, none, "", "off", "app/player", once, user, "Writes the EE sampler's raw addresses too."},
{"VX_FLIP_COUNT", F, Rule::firstIsOne, none, "", "off", "app/diagnostics", once, user, "Counts flips and GIF packets by path."},
{"PLEXO_PROBE_LOG_FIRST", N, none, none, "count", "the probes' own limit", "app/diagnostics", once, user, "How many probe lines are logged."},
// ---- Game patches (app/patches) ----
{"PLEXO_CLOTH_FIX", F, Rule::onUnlessZero, none, "", "on", "app/patches", once, user, "0 leaves the cloth update unpatched under the animation scale."},
{"PLEXO_FORCE30_OVERLAYS", T, Rule::notEmpty, none, "list of overlay numbers below 64", "none", "app/patches", once, user, "Overlays whose work runs at 30 fps under the animation scale."},
{"PLEXO_FORCE30_GLOBALS", F, Rule::firstIsOne, none, "", "off", "app/patches", once, user, "Runs the global updates at 30 fps too."},
{"PLEXO_FPS60_LOCK30", F, Rule::firstIsOne, none, "", "off", "app/patches", once, user, "Arms the 30 lock: slow frames lock the game to 30 fps."},
{"PLEXO_LOCK30_FAKE_WORK_MS", N, Rule::notEmpty, none, "ms, fractions allowed", "0", "app/patches", once, user, "Adds fake work to each frame to test the 30 lock."},
{"PLEXO_RAM_DUMP_AT", T, Rule::notEmpty, none, "list of vsyncs", "none", "app/patches", once, user, "Writes RAM snapshots at these vertical blanks."},
{"PLEXO_ANIM_SCALE", F, Rule::firstIsOne, none, "", "off", "app/patches", once, user, "Installs the animation scale patch."},
{"PLEXO_FRAME_INTERVAL_AT", T, Rule::notEmpty, none, "VSYNC[:INTERVAL]", "none", "app/patches", once, user, "Switches the frame interval at this vertical blank."},
{"PLEXO_FRAME_INTERVAL", N, Rule::notEmpty, none, "interval, 0 and up", "the game's", "app/patches", once, user, "Forces the game's frame interval."},
{"VX_TIMELINE", P, Rule::notEmpty, none, "", "no timeline", "app/patches", once, user, "Records the frame timeline into this file."},
// ---- VU1 worker and figures (app/vu1) ----
{"PLEXO_VU1_THREAD", N, none, Rule::exactlyOne, "0..1000, clamped: 0 game thread, 1 worker, 2 worker waiting before UNPACK", "0 (player starts: 1)", "app/vu1, app", once, ini, "The VU1 worker's mode; smooth 60 needs exactly 1."},
{"VX_FIG_INTERP", T, none, none, "scan, replay-shadow", "off", "app/vu1, app/vu1/figure", once, ini, "The figure in-between mode; smooth 60 sets replay-shadow."},
{"VX_FIG_SHADOW_EVERY", N, none, none, "1 and up", "the shadow's own", "app/vu1", once, ini, "Replays every Nth frame in the figure shadow."},
{"VX_FIG_SHADOW_STOP", N, none, none, "1..100 %, clamped", "none", "app/vu1", once, user, "Stops the figure shadow past this share of refusals."},
{"VX_FIG_SHADOW_UNIT", N, Rule::notEmpty, none, "1..16777216, clamped", "the shadow's own", "app/vu1", once, user, "The figure shadow's work unit in bytes."},
{"VX_FIG_SHADOW_REPLAY", F, Rule::onUnlessZero, none, "", "on", "app/vu1", once, user, "0 stops the figure shadow replaying."},
{"VX_FIG_SHADOW_DELAY", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, ini, "Delay mode: each frame is shown one frame late with its in-between."},
{"VX_FIG_SHADOW_HASH_EVERY", N, none, none, "1 and up", "the shadow's own", "app/vu1", once, ini, "Hashes every Nth send of the figure shadow."},
{"VX_FIG_SHADOW_FRAMELOG", P, Rule::notEmpty, none, "", "no log", "app/vu1", once, user, "Writes the figure shadow's frame log into this file."},
{"VX_FIG_HELPER", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, ini, "Replays in the figure helper thread (needs delay mode)."},
{"VX_FIG_HELPER_REPLAY", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, user, "Replays in the helper as well as the shadow."},
{"VX_FIG_NULLSINK", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, user, "Replays into a null sink (needs the helper)."},
{"VX_FIG_NULLSINK_WAIT_MS", N, none, none, "1..60000 ms, clamped", "no wait", "app/vu1", once, user, "How long the null sink waits for a replay."},
{"VX_FIG_SENDDUMP", P, Rule::notEmpty, none, "", "no dump", "app/vu1", once, user, "Dumps candidate sends into this file."},
{"VX_FIG_KICKDUMP", P, none, none, "", "no dump", "app/vu1", once, user, "Dumps XGKICKs into this file."},
{"VX_FIG_SENDDUMP_TRIGGER", P, none, none, "", "no trigger", "app/vu1", once, user, "A file whose creation starts the send dump."},
{"VX_FIG_SENDDUMP_MIN", N, Rule::notEmpty, none, "bytes, 1 and up", "the dump's own", "app/vu1", once, user, "The smallest send the send dump keeps."},
{"VX_FIG_PRESENT", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, ini, "Presents the figure in-betweens."},
{"VX_FIG_WAIT_IN_BETWEEN", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, user, "Each middle vsync waits for its in-between, and each present for the GS thread (tests)."},
{"VX_FIG_TAIL_OK", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, ini, "The tail of the previous frame no longer refuses an in-between."},
{"VX_FIG_EVENTS", P, Rule::notEmpty, none, "", "no file", "app/vu1", once, user, "Writes figure present events into this file."},
{"VX_FIG_E2_TIMING", N, none, none, "bytes (engine2 timing), 0 off", "off", "app/vu1, app/vu1/figure", once, user, "Logs engine2 timing for sends of at least this size (digits only: a sign or a blank reads 0) and the helper's timing when its leading number (strtoll) is not 0."},
{"VX_FIG_ENGINE2", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, ini, "Replays in the second engine (vx_engine2)."},
{"VX_WAIT_SPLIT", F, Rule::firstIsOne, none, "", "off", "app/vu1", once, user, "Splits the VU1 worker's waits by kind in the log."},
{"VX_FIG_NONE_DIR", P, none, none, "", "no dumps", "app/vu1/figure", once, user, "Dumps the figure frames with no match into this folder."},
{"VX_FIG_BONES", F, Rule::offUnlessNonZero, none, "", "off", "app/vu1/figure", once, user, "Logs the figure bones diagnostics."},
// ---- Runtime ----
{"PLEXO_SIF_ADPCM_CHECK", T, none, none, "hex LOW[-HIGH]", "no check", "runtime/sif", once, user, "Checks the ADPCM sent into this SPU2 address range."},
{"PLEXO_CD_CALLBACK", F, Rule::offUnlessNonZero, none, "", "off", "runtime/cdvd", once, user, "Calls the CD callback on each read."},
{"PLEXO_CD_SYNC_BUSY", F, Rule::offUnlessNonZero, none, "", "off", "runtime/cdvd", once, user, "sceCdSync reports busy while a read is due."},
{"PLEXO_CD_KEEP_STREAM", F, Rule::offUnlessNonZero, none, "", "off", "runtime/cdvd", once, user, "Keeps the CD stream open across seeks."},
{"PLEXO_CD_READ_US_PER_SECTOR", N, none, none, "us, 0 and up", "0", "runtime/cdvd", once, user, "Delays each CD read by this many microseconds a sector."},
{"PLEXO_PAD_LOG", F, Rule::offUnlessNonZero, none, "", "off", "runtime/pad", once, user, "Logs pad changes."},
{"PLEXO_GS_THREADS", N, none, none, "see the CPU GS's worker count", "the processor count", "runtime/gs", once, user, "The CPU GS's raster workers."},
{"PLEXO_VU1_SYNCPATH_NOWAIT", F, Rule::firstIsOne, none, "", "off", "runtime/gs, runtime/graphics", once, user, "The sync path does not wait for VU1."},
{"PLEXO_GS_STATS", F, Rule::present, none, "", "off", "runtime/gs", once, user, "Counts the CPU GS's raster work."},
{"PLEXO_GS_ASYNC", F, Rule::onUnlessZero, none, "", "on", "runtime/kernel", once, user, "0 runs the CPU GS on the game thread."},
{"VX_LAST_PICTURE_WAIT_MS", N, Rule::notEmpty, none, "0..600000 ms, clamped", "200 ms", "runtime/kernel", each, user, "How long the window waits for the GS's last pictures at the end."},
{"VX_HOLD_AT_FLIP", T, Rule::notEmpty, none, "N[,N...]", "no hold", "runtime/kernel", once, user, "Holds the game thread at these flips until the window shows them (tests)."},
{"PLEXO_VBLANK_BACKLOG", N, none, none, "0..the backlog limit", "3", "runtime/kernel", once, user, "How many vertical blanks the game may fall behind."},
{"PLEXO_PACING", F, Rule::onUnlessZero, none, "", "on", "runtime/kernel", once, user, "0 runs the guest without the console's pace."},
{"PLEXO_SPRINTF_LOG", F, Rule::offUnlessNonZero, none, "", "off", "runtime/libc", once, user, "Logs the guest's sprintf calls."},
{"PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT", F, Rule::exactlyOne, none, "", "off", "runtime/movie", once, user, "Ignores the movie stream callback's result."},
{"PLEXO_MPEG_AUDIO_LOG", F, Rule::exactlyOne, none, "", "off", "runtime/movie", once, user, "Logs the movie's audio packets."},
{"PLEXO_MPEG_END_LOG", F, Rule::exactlyOne, none, "", "off", "runtime/movie", once, user, "Logs the movie's end."},
{"PLEXO_AUDIO_CAPTURE", P, Rule::notEmpty, none, "", "no capture", "runtime/core", once, user, "Writes the SPU2's output into this file."},
{"PLEXO_AUDIO_NODROP", F, Rule::exactlyOne, none, "", "off", "runtime/core", once, user, "Grows the audio ring instead of dropping sound."},
{"PLEXO_AUDIO_EXTRA_MS", N, none, none, "ms, see the audio ring's parser", "0", "runtime/core", once, user, "Extra audio ring room."},
{"PLEXO_MISSING_TARGET_DUMP", P, Rule::notEmpty, none, "", "no dump", "runtime/core", each, user, "Logs the registers and writes guest RAM to this file when the game reaches code that was not recompiled."},
{"PLEXO_MISSING_TARGET_DIALOG", F, Rule::notExactlyZero, none, "", "on", "runtime/core", each, user, "0 shows no box when the game reaches code that was not recompiled."},
{"VX_GS_FINE_DEPTH", F, Rule::firstIsOne, none, "", "off", "external/orvex", once, ini, "The hardware GS reads depth finely; the fine depth setting sets it."},
{"PLEXO_IOP_CD_LOG", F, Rule::setNotZero, none, "", "off", "runtime/iop", once, user, "Logs the IOP CD drive."},
{"PLEXO_SPU2_IRQ_LOG", F, Rule::firstIsOne, none, "", "off", "runtime/iop", once, user, "Logs the SPU2 interrupts."},
{"PLEXO_IOP_PAYBACK", F, Rule::onUnlessZero, none, "", "on", "runtime/iop, app", once, user, "0 stops the IOP paying back the cycles it ran ahead."},
{"PLEXO_IOP_POLL_SKIP", F, Rule::onUnlessZero, none, "", "on", "runtime/iop, app", once, user, "0 stops the IOP skipping polling loops."},
{"PLEXO_IOP_DESCRIBE_EVERY", N, none, none, "seconds", "the IOP's own", "runtime/iop", once, user, "Describes the IOP's state every N seconds."},
{"PLEXO_IOP_WAKE_PREEMPT", F, Rule::onUnlessZero, none, "", "on", "runtime/iop", once, user, "0 stops a woken IOP thread preempting."},
{"PLEXO_IOP_TRACE_IMPORTS", T, none, none, "hex LOW[-HIGH]", "no trace", "runtime/iop", once, user, "Traces IOP import calls from this address range."},
{"PLEXO_IOP_TRACE_LIMIT", N, none, none, "count", "the trace's own", "runtime/iop", once, user, "How many IOP import calls are traced."},
{"PLEXO_IOP_TRACE_FROM", N, none, none, "count", "0", "runtime/iop", once, user, "The IOP import call the trace starts at."},
{"PLEXO_IOP_TRACE_LIB", T, none, none, "library name", "every library", "runtime/iop", once, user, "Traces only this IOP library's imports."},
{"PLEXO_IOP_DECODE_CACHE", F, Rule::onUnlessZero, none, "", "on", "runtime/iop", once, user, "0 decodes IOP instructions each time."},
// ---- GS thread front (qngs) ----
{"QNGS_GS_OPTS", T, none, none, "option overrides", "none", "qngs", once, user, "Overrides the Orvex GS's options."},
{"QNGS_SMAA_THRESHOLD", N, none, none, "see the SMAA parser", "SMAA's default", "qngs", once, user, "The SMAA edge threshold."},
{"QNGS_SMAA_STEPS", N, none, none, "see the SMAA parser", "SMAA's default", "qngs", once, user, "The SMAA search steps."},
{"QNGS_SMAA_DIAG", N, none, none, "see the SMAA parser", "SMAA's default", "qngs", once, user, "The SMAA diagonal search steps."},
{"QNGS_SMAA_CORNER", N, none, none, "see the SMAA parser", "SMAA's default", "qngs", once, user, "The SMAA corner rounding."},
{"QNGS_NOTIFY_ALWAYS", F, Rule::offUnlessNonZero, none, "", "off", "qngs, app", once, user, "Wakes the GS thread on every command."},
{"QNGS_STATS", F, Rule::offUnlessNonZero, none, "", "off", "qngs, app", once, user, "Logs the GS thread's statistics."},
{"QNGS_PRESENT_LOG", P, Rule::notEmpty, none, "", "no log", "qngs, app", once, user, "Writes each present's time into this file (the start-up switches keep an empty value too; the GS front takes it as unset)."},
{"QNGS_ASPECT_LOG", F, Rule::present, none, "", "off", "qngs", once, user, "Logs the aspect of the vsyncs."},
{"QNGS_FRAME_DELAY_MS", N, none, none, "ms", "0", "qngs", once, user, "Delays each frame (tests)."},
{"QNGS_FRAME_JITTER_MS", N, none, none, "ms", "0", "qngs", once, user, "Jitters each frame's delay (tests)."},
{"QNGS_FAKE_FIFO_HZ", N, none, none, "Hz", "off", "qngs", once, user, "A fake FIFO present rate (tests)."},
{"QN_TEST_PRESENT_FPS", N, none, none, "frames a second", "off", "qngs", once, user, "Paces presents at this rate (tests)."},
{"QN_TEST_PRESENT_SLEEP_US", N, none, none, "us", "0", "qngs", once, user, "Sleeps in each present (tests)."},
{"QN_TEST_PRESENT_STALL", T, none, none, "EVERY:MS", "none", "qngs", once, user, "Stalls every Nth present (tests)."},
// ---- VU front (external/qnvu) ----
{"QNVU_STATE_MEMO", T, none, none, "see the state memo's parser", "the memo's default", "external/qnvu", once, user, "The VU state memo's mode."},
{"QNVU_STATE_MEMO_VERIFY", T, none, none, "see the state memo's parser", "off", "external/qnvu", once, user, "Verifies the VU state memo."},
{"QN_VU_HASH_SCALAR", F, Rule::firstIsOne, none, "", "off (AES hash when the processor has it)", "external/qnvu", once, user, "Hashes VU state with the scalar hash."},
// ---- Orvex engines (external/orvex) ----
{"VX_SHARP_SHIMMER", F, Rule::onUnlessZero, none, "", "on", "external/orvex", once, user, "0 turns off the sharp shimmer fix of the texture cache."},
{"VX_GS_TEXT_FIX", F, Rule::onUnlessZero, none, "", "on", "external/orvex", once, user, "0 turns off the hardware GS's text fix."},
{"OVERRIDE_VECTOR_ISA", T, none, none, "avx512f, avx2, avx, sse4 (any case)", "the processor's", "external/orvex", once, user, "The software renderer's vector instruction set."},
{"OVERRIDE_FMA", F, Rule::firstIsYesOrOne, none, "", "the processor's", "external/orvex", once, user, "Whether the software renderer uses FMA."},
{"OVERRIDE_BMI2", F, Rule::firstIsYesOrOne, none, "", "the processor's", "external/orvex", once, user, "Whether the software renderer uses BMI2."},
{"OVERRIDE_SLOW_GATHER", F, Rule::firstIsYesOrOne, Rule::onUnlessZero, "", "the processor's", "external/orvex", once, user, "Whether gathers count as slow: the vector code choice reads the override rule, GS local memory the second one (only a leading 0 says fast)."},
{"USE_C_DRAW_SCANLINE", P, none, none, "", "off", "external/orvex", once, user, "Draws the scanlines this file names with the reference code."},
{"USE_NON_SEMANTIC_DEBUG_INFO", F, Rule::yesWord, none, "", "off", "external/orvex", each, user, "Vulkan shaders carry non-semantic debug information."},
{"VX_GS_REPLAY", P, Rule::notEmpty, none, "", "built frames", "external/orvex", once, user, "The GS trace the hardware replay bench replays."},
// ---- Tools ----
{"MIPFORGE_SCE_SYMBOL_DB", P, none, none, "", "the embedded database", "tools/elfsift", each, user, "The SCE symbol database folder elfsift reads."},
};
// clang-format on
} // namespace words

using words::kSwitches;

// Taken from the array itself, so a new row is counted without any other edit. The indexes made
// from it are compiled into each call site, so after rows are added, removed or moved, all code
// that includes this header has to be rebuilt together.
inline constexpr std::size_t kSwitchCount = sizeof(kSwitches) / sizeof(kSwitches[0]);

// Compares names exactly, upper and lower case apart, as the names of variables are on Linux. It
// is written out because strcmp is not usable in a constant evaluation.
consteval bool sameName(const char* a, const char* b) {
    // Testing a for its end is enough to stay inside both strings: if b ends first, its '\0'
    // differs from a's character and the loop stops there. Reading past either end would not be a
    // constant expression and would stop the build.
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at the end of a or at the first difference, so the two characters are equal
    // only when both strings ended together. For "QNGS" and "QNGS_STATS" it stops with '\0'
    // against '_' and gives false.
    return *a == *b;
}

// Never defined: a call left in a constant evaluation stops the build, as a
// name the table lacks or a reading its row does not allow does.
void notAsTheTableSays();

// Finds a row by walking the table from the top. Being consteval, it costs compile time alone, so
// neither the table's length nor the order of its rows affects a read in the running program.
consteval std::uint16_t switchIndex(const char* name) {
    for (std::size_t i = 0; i < kSwitchCount; ++i) {
        // The first match wins. If a variable were entered twice, the later row would never be
        // found and its rule would have no effect, so a second way of reading belongs in the also
        // column and not in a second row.
        if (sameName(kSwitches[i].name, name)) {
            // The index is kept in 16 bits, which holds as long as the table has no more than
            // 65536 rows.
            return static_cast<std::uint16_t>(i);
        }
    }
    // Reached only when no row matched. A call to a function that is not constexpr may stand in a
    // consteval function as long as the evaluation does not get to it, so names that are found
    // compile normally.
    notAsTheTableSays();
    // Only completes the function for the compiler. No caller gets this 0, so an unknown name
    // cannot turn into the first row.
    return 0;
}

// A switch named by a string literal, checked against the table while
// compiling.
struct Name {
    // Left without explicit on purpose of use: text("DISPLAY") converts the literal in place. The
    // argument must be known while compiling, so a pointer computed at run time is refused here
    // and has to go through textByName(). Any row will do, with or without a rule.
    consteval Name(const char* name) : index(switchIndex(name)) {}
    std::uint16_t index;
};

// A switch read by its rule, which its row must give.
struct FlagName {
    // A type of its own, so that on() can demand more of a name than text() does.
    // on("PLEXO_PACING") builds, while on("VX_GS_HPO") does not, as that row has no rule to answer
    // by.
    consteval FlagName(const char* name) : index(switchIndex(name)) {
        // The index is set before the body runs, so the row can be looked up here. Only the rule
        // is tested and not the kind, which is what lets on() serve path, text and number rows
        // that have one.
        if (kSwitches[index].rule == Rule::value) {
            notAsTheTableSays();
        }
    }
    std::uint16_t index;
};

// A switch read by its second rule (Switch::also), which its row must give.
struct AlsoName {
    // Looks at the second column alone, independent of the first. PLEXO_VU1_THREAD has no first
    // rule but a second, so onBySecondRule() accepts it where on() does not.
    consteval AlsoName(const char* name) : index(switchIndex(name)) {
        if (kSwitches[index].also == Rule::value) {
            notAsTheTableSays();
        }
    }
    std::uint16_t index;
};

// The value, or nullptr when unset.
const char* text(Name name);
// The same for a variable whose name comes at run time (the list of the
// switches the settings write, which a test holds to the table's rows).
const char* textByName(const char* name);
// An empty value counts as set, so this can be true while on() is false for the same row, for
// instance under Rule::notEmpty. The parameter is already a Name, so passing it on to text() only
// copies the index and needs no literal. Each call reads the environment again.
inline bool isSet(Name name) {
    return text(name) != nullptr;
}
// The switch by its row's rule (a path or number row may have one too: it
// says when the value counts as given).
bool on(FlagName name);
// Can disagree with the number read from the same variable. PLEXO_VU1_THREAD=01 is 1 to integer(),
// but its second rule is exactlyOne, which "01" does not meet.
bool onBySecondRule(AlsoName name);
// strtoll's reading (leading blanks, a sign, the leading decimal digits,
// saturating; anything after them ignored): 0 when unset or text.
long long integer(Name name);
// strtoull's reading (a minus sign wraps): `fallback` when unset or "".
unsigned long long count(Name name, unsigned long long fallback);
// atof's reading: 0 when unset or text.
double real(Name name);

// The rules themselves, on a value (nullptr for unset).
bool ruleSays(Rule rule, const char* value);

// Gives access to a row's descriptive columns, such as range, fallback and does, which the value
// readers do not return. It takes a plain Name because describing a switch needs no rule.
const Switch& switchOf(Name name);

} // namespace veskar2::env
