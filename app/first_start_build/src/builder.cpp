/*
 * Carries out the build proper: it checks the compiler folder, reads the game's program and
 * overlays from the disc, has tools translate them to C++, compiles and links that into shared
 * libraries and moves these into the game code folder. build() runs the steps in a fixed order,
 * each leaving results in members that later steps read; translate() and compile() spread their
 * work over parallel jobs. A step ends the build by throwing Fail. The file built.txt is removed
 * before any library is replaced and written after the last one, so it stands only beside a
 * complete set.
 */
#include "veskar2/game_code_build.h"

#include "abi/code_sets.h"
#include "platform/env_switches.h"
#include "platform/sha256.h"
#include "platform/system_info.h"
#include "veskar2/built_stamp.h"
#include "veskar2/combined_elf.h"
#include "veskar2/compiler_check.h"
#include "veskar2/iso9660.h"
#include "veskar2/json_reader.h"
#include "veskar2/overlay_registry_source.h"
#include "veskar2/recomp_config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace veskar2 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t batchSize = 64;
// 0x80000000 is 2147483648 bytes, the 2 GB that the messages speak of.
constexpr std::uint64_t freeSpaceNeeded = 0x80000000ull;
constexpr std::uint64_t maxBootProgram = 0x4000000;
const char* const discMessage = "This is not the US Veskar II disc (SLUS-29713). Veskar II PC "
                                "needs a disc image of the US release.";
// Compared as a whole line, because analyse() finds the start address by its place in this column
// order.
const char* const rowsHeader = "Name,Start,End,Size";

// A steady clock, so setting the system time during a build does not distort the duration; only
// differences between two calls mean anything.
std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// link() writes its output under this name and place() looks for the names in codeSetFiles, so the
// two have to agree.
std::string libraryFile(const std::string& library) {
    return library + ".so";
}

// GNU response-file quoting, as ld.lld reads it.
std::string quotedPath(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Maps each export's name to its code flag. A library that is neither the game nor the audit set
// is taken for the overlay set. link() uses the one map twice, for the version script and for the
// check of the finished library.
std::map<std::string, bool> expectedExportsOf(const std::string& library,
                                              const std::vector<std::uint32_t>& overlayNumbers) {
    std::vector<CodeSetExport> list;
    if (libraryFile(library) == gameCodeSetFile) {
        list = gameCodeSetExports();
    } else if (libraryFile(library) == auditCodeSetFile) {
        list = auditCodeSetExports();
    } else {
        list = overlayCodeSetExports(overlayNumbers);
    }
    std::map<std::string, bool> exports;
    for (const CodeSetExport& e : list) {
        exports[e.name] = e.code;
    }
    return exports;
}

} // namespace

// Allows one job per 600 MiB of available memory, leaves one core free and never goes below one
// job. With 8 threads, 4 GiB gives min(6, 7) = 6 jobs and 16 GiB gives min(27, 7) = 7. A core
// count of 0 is treated as 2, and a memory size of 0 gives one job.
std::size_t buildJobCount(unsigned hardwareThreads, std::uint64_t availableBytes) {
    const std::uint64_t cores = std::max(2u, hardwareThreads);
    const std::uint64_t byMemory = availableBytes / 629145600ull;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(byMemory, cores - 1)));
}

// Reads lines such as "MemAvailable: 4000000 kB", which gives 4096000000. getline takes the rest
// of each line, since some lines carry no unit. A missing file or key gives 0, which buildJobCount
// turns into a single job.
std::uint64_t availableMemoryBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            return value * 1024;
        }
    }
    return 0;
}

std::string toGenericUtf8(const fs::path& path) {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Each source becomes one #include line, so a batch is compiled as a single translation unit and
// the file-local names of its sources share one scope; two sources that define the same static
// function cannot be in one batch.
std::string batchFileText(const std::vector<fs::path>& sources) {
    std::string text;
    for (const fs::path& source : sources) {
        text += "#include \"" + toGenericUtf8(source) + "\"\n";
    }
    return text;
}

Builder::Builder(const BuildPaths& paths, const BuildSetup& setup, BuildLog& log,
                 BuildStopFlag& stop, ProcessJob& job, bool jobReady)
    : paths_(paths), setup_(setup), log_(log), stop_(stop), job_(job), jobReady_(jobReady) {}

// Does not return, so callers need no return after it. runGameCodeBuild catches the Fail and takes
// its code and text.
void Builder::fail(int code, const std::string& message) const {
    throw Fail(code, message);
}

// Called after a failed tool before the failure is reported, because a tool ended by a stop can
// also give an error code and has to count as stopped.
void Builder::checkStop() const {
    if (stop_.load() != 0) {
        fail(buildStopped, "Stopped.");
    }
}

// The order matters beyond the data flow: the compiler folder and the disc are checked before
// prepare() deletes anything, so a wrong disc leaves an earlier build as it was, and place()
// starts only when the libraries have been linked and checked.
void Builder::build(const fs::path& disc) {
    startMs_ = nowMs();
    checkTools();
    readDisc(disc);
    prepare();
    analyse();
    prepareAudit();
    translate();
    writeRegistry();
    makeBatches();
    compile();
    link();
    place();
    compareWithDeveloperBuild();
    finish();
}

void Builder::checkTools() {
    log_.progress(0.0, "Checking the build tools");
    if (!jobReady_) {
        fail(buildFailed, "Could not set up the build's process group");
    }
    environment_ = toolEnvironment();
    std::string error;
    if (!checkCompilerManifest(paths_.compilerFolder, error, true)) {
        fail(buildCompilerDamaged, error);
    }
    RecompOverrides overrides;
    // Loaded here only to prove that the file can be read; analyse() loads it again and relies on
    // this test.
    if (!loadRecompOverrides(paths_.compilerFolder / "recomp_overrides.json", overrides, error)) {
        fail(buildCompilerDamaged, "compiler/" + error);
    }
    JsonValue manifest;
    if (!readJsonObjectFile(paths_.compilerFolder / "rows" / "manifest.json", manifest)) {
        fail(buildCompilerDamaged, "compiler/rows/manifest.json is unreadable");
    }
    const JsonValue* boot = manifest.find("boot_elf_sha256");
    const JsonValue* overlayDigests = manifest.find("overlay_files_sha256");
    const JsonValue* rows = manifest.find("rows_sha256");
    if (boot == nullptr || overlayDigests == nullptr || rows == nullptr ||
        overlayDigests->kind != JsonValue::Object || rows->kind != JsonValue::Object) {
        fail(buildCompilerDamaged, "compiler/rows/manifest.json is incomplete");
    }
    for (const JsonMember& member : rows->members) {
        // The listed name is tested before it is joined to a path. Each rows file then has to
        // match its digest, so changed rows end the build here and not in some later step.
        if (!isSafeListedPath(member.key)) {
            fail(buildCompilerDamaged, "compiler/rows/manifest.json is damaged");
        }
        if (member.value.kind != JsonValue::String ||
            member.value.string != sha256OfFile(paths_.compilerFolder / "rows" / member.key)) {
            fail(buildCompilerDamaged, "compiler/rows/" + member.key + " is missing or changed");
        }
    }
}

// The tests run from cheap to dear: the root directory, the two file names and the boot program's
// size, its digest, and the overlay archive last. On success bootProgram_, bootDigest_, overlays_
// and overlaySets_ are filled for the later steps.
void Builder::readDisc(const fs::path& disc) {
    log_.progress(0.01, "Reading the disc image");
    std::ifstream image(disc, std::ios::binary);
    if (!image) {
        fail(buildWrongDisc, "The disc image could not be opened: " + disc.string());
    }
    std::uint64_t imageSize = 0;
    std::vector<IsoDirEntry> root;
    if (!readIsoRootDirectory(image, imageSize, root)) {
        fail(buildWrongDisc,
             "This file is not a PlayStation 2 disc image (.iso): " + disc.string());
    }
    const IsoDirEntry* boot = nullptr;
    if (findIsoBootProgram(root, boot) == IsoBootListing::twice) {
        fail(buildWrongDisc, std::string(discMessage) + " (SLUS_297.13 is listed twice)");
    }
    const IsoDirEntry* archive = nullptr;
    for (const IsoDirEntry& entry : root) {
        if (!entry.isDirectory && isoNameEquals(entry.name, "LINKDATA.BNS")) {
            archive = &entry;
        }
    }
    if (boot == nullptr || archive == nullptr || boot->size > maxBootProgram) {
        fail(buildWrongDisc, discMessage);
    }
    std::vector<std::uint8_t> bootBytes;
    if (!readIsoFile(image, *boot, bootBytes)) {
        fail(buildWrongDisc, "The disc image could not be read (SLUS_297.13).");
    }
    bootProgram_.assign(bootBytes.begin(), bootBytes.end());
    bootDigest_ = sha256OfBytes(bootProgram_);

    JsonValue manifest;
    readJsonObjectFile(paths_.compilerFolder / "rows" / "manifest.json", manifest);
    const JsonValue* expectedBoot = manifest.find("boot_elf_sha256");
    if (expectedBoot == nullptr || expectedBoot->kind != JsonValue::String ||
        bootDigest_ != expectedBoot->string) {
#ifdef VX_TREE_COMPILER_TARGET
        // A default build's compiler folder is the demo disc's.
        fail(buildWrongDisc,
             std::string(discMessage) + " (this build accepts only the project's demo disc)");
#else
        fail(buildWrongDisc,
             std::string(discMessage) + " (its boot program differs from the US release's)");
#endif
    }
    const JsonValue* overlayDigests = manifest.find("overlay_files_sha256");
    std::string error;
    if (overlayDigests == nullptr ||
        !splitOverlayArchive(image, *archive, *overlayDigests, stop_, overlays_, error)) {
        // The split is given the stop flag too, so a cancel has to be told apart from a bad
        // archive first.
        checkStop();
        fail(buildWrongDisc, std::string(discMessage) + " (" + error + ")");
    }
    for (const OverlayFile& overlay : overlays_) {
        if (overlay.fileName == "001_app.bin") {
            // appOverlay_ and overlaySets_ point into overlays_, so that vector must not grow or
            // be reassigned from here on.
            appOverlay_ = &overlay;
        }
    }
    if (appOverlay_ == nullptr) {
        fail(buildWrongDisc, discMessage);
    }
    const JsonValue* rows = manifest.find("rows_sha256");
    for (const JsonMember& member : rows->members) {
        // Picks keys of the form ovl/012.csv: 4 + 3 + 4 characters make 11, and the three from
        // index 4 are the id, here "012" for overlay 12. An overlay without rows gets no set.
        if (member.key.size() != 11 || !startsWith(member.key, "ovl/")) {
            continue;
        }
        const std::string id = member.key.substr(4, 3);
        const unsigned long number = std::stoul(id);
        const OverlayFile* found = nullptr;
        for (const OverlayFile& overlay : overlays_) {
            if (overlay.number == number) {
                found = &overlay;
            }
        }
        if (found == nullptr) {
            fail(buildCompilerDamaged,
                 "rows for overlay " + id + " but no such overlay on the disc");
        }
        overlaySets_.emplace_back(id, found);
    }
    // For three-digit ids text order is also number order. The registry, the batches and the list
    // of overlay numbers follow it, whatever order the manifest had.
    std::sort(overlaySets_.begin(), overlaySets_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    checkStop();
}

void Builder::prepare() {
    std::error_code ec;
    // Done before the free space is measured, so that the leftovers of an earlier build do not
    // count as used.
    fs::remove_all(paths_.workFolder, ec);
    const fs::path programFolder = setup_.programFolder;
    if (setup_.freeSpace) {
        const std::optional<std::uint64_t> free = setup_.freeSpace(programFolder);
        if (free && *free < freeSpaceNeeded) {
            fail(buildNoSpace, "Not enough disk space: building the game code needs about 2 GB "
                               "free in " +
                                   programFolder.string() + ".");
        }
    }
    fs::create_directories(paths_.gameCodeFolder, ec);
    const fs::path stamp = paths_.gameCodeFolder / "built.txt";
    // Removed before the libraries change: if the build dies later, no old stamp vouches for a mix
    // of old and new files.
    fs::remove(stamp, ec);
    // symlink_status does not follow links, so a dangling link counts as still there. The
    // removal's own error is not tested; what matters is that nothing is left.
    if (fs::exists(fs::symlink_status(stamp, ec))) {
        fail(buildFailed, "Could not replace " + stamp.string() + " (is the game still running?)");
    }
    log_.progress(0.02, "Preparing the game's code");
    // From here a failure makes runGameCodeBuild save the tool logs and delete the work folder, so
    // this is set before anything is put there.
    workFolderInUse_ = true;
    fs::remove_all(paths_.workFolder, ec);
    if (fs::exists(fs::symlink_status(paths_.workFolder, ec))) {
        fail(buildFailed,
             "Could not clear " + paths_.workFolder.string() + " (is another program using it?)");
    }
    for (const char* sub : {"gen", "ana", "elf", "logs", "obj"}) {
        fs::create_directories(paths_.workFolder / sub, ec);
    }
    if (!fs::is_directory(paths_.workFolder / "logs", ec)) {
        fail(buildFailed, "Could not write to " + paths_.workFolder.string());
    }
    std::string error;
    // The combined ELF is kept in memory for makeResidentConfig and also written to disk for the
    // analyzer, which gets it by file name.
    if (!embedOverlays(bootProgram_, {std::cref(*appOverlay_)}, appElf_, error)) {
        fail(buildFailed, error);
    }
    const fs::path appElfPath = paths_.workFolder / "ana" / "SLUS_297.13.app.elf";
    if (!writeWholeFile(appElfPath, appElf_)) {
        fail(buildFailed, "Could not write " + appElfPath.string());
    }
}

void Builder::analyse() {
    log_.progress(0.03, "Analysing the game's code");
    const fs::path ana = paths_.workFolder / "ana";
    // The tool is started in ana, so both bare file names mean files there; the second is the
    // config that is read back below.
    const int exitCode =
        runTool(job_,
                {(paths_.compilerFolder / "elfsift").string(), "SLUS_297.13.app.elf",
                 "veskar2_analyzer.toml"},
                ana, paths_.workFolder / "logs" / "analyzer.log", &environment_, stop_);
    if (exitCode != 0) {
        checkStop();
        fail(buildFailed, "The analyzer failed: see logs/build-game-code.log");
    }
    std::string analyzer;
    if (!readWholeFile(ana / "veskar2_analyzer.toml", analyzer)) {
        fail(buildFailed, "The analyzer wrote no config");
    }
    std::string rows;
    if (!readWholeFile(paths_.compilerFolder / "rows" / "resident.csv", rows)) {
        fail(buildCompilerDamaged, "compiler/rows/resident.csv is missing");
    }
    const std::vector<std::string> lines = splitLines(rows);
    if (lines.empty() || lines[0] != rowsHeader) {
        fail(buildCompilerDamaged, "compiler/rows/resident.csv: unexpected header");
    }
    std::set<std::uint32_t> starts;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The start is the text between the first two commas: in "f,00100000,00100040,40" they are
        // at 1 and 10, so the 8 characters from index 2 are parsed. Lines with fewer than two
        // commas are passed over, and the set drops repeated starts.
        const std::size_t first = lines[i].find(',');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : lines[i].find(',', first + 1);
        if (second != std::string::npos) {
            starts.insert(parseHex32(lines[i].substr(first + 1, second - first - 1)));
        }
    }
    std::error_code ec;
    fs::copy_file(paths_.compilerFolder / "rows" / "resident.csv", ana / "resident.csv",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fail(buildFailed, "Could not copy the function rows");
    }
    RecompOverrides overrides;
    std::string error;
    loadRecompOverrides(paths_.compilerFolder / "recomp_overrides.json", overrides, error);
    std::string config;
    // These relative paths go into the config as text, so they have to follow the folder names
    // made by prepare() and the copy of resident.csv made above.
    if (!makeResidentConfig(analyzer, "../ana/SLUS_297.13.app.elf", "../ana/resident.csv", ".",
                            appElf_, overrides, starts, config, error)) {
        fail(buildFailed, "The resident config could not be made: " + error);
    }
    if (!writeWholeFile(ana / "veskar2.toml", config)) {
        fail(buildFailed, "Could not write the resident config");
    }
    checkStop();

    const std::uint64_t memory = availableMemoryBytes();
    // The cores this process may use: a start under taskset or in a
    // container's CPU set gets no more jobs than it has cores.
    const unsigned threads = usableProcessorCount();
    jobs_ = buildJobCount(threads, memory);
    log_.line("[build] cores " + std::to_string(std::max(2u, threads)) + ", available memory " +
              std::to_string(memory / 1048576) + " MB, jobs " + std::to_string(jobs_));
}

void Builder::prepareAudit() {
    std::string rows;
    if (!readWholeFile(paths_.compilerFolder / "rows" / "audit.csv", rows)) {
        fail(buildCompilerDamaged, "compiler/rows/audit.csv is missing");
    }
    auditRows_ = 0;
    // Leaves out the header and blank lines, so a header, three rows and an empty line give 3.
    // translate() passes the count on in its context.
    for (const std::string& line : splitLines(rows)) {
        if (!line.empty() && line != rowsHeader) {
            ++auditRows_;
        }
    }
    const fs::path ana = paths_.workFolder / "ana";
    std::error_code ec;
    fs::copy_file(paths_.compilerFolder / "rows" / "audit.csv", ana / "audit.csv",
                  fs::copy_options::overwrite_existing, ec);
    if (ec || !writeWholeFile(ana / "audit.toml", auditConfigText())) {
        fail(buildFailed, "Could not write the audit set's config");
    }
    fs::create_directories(paths_.workFolder / "gen" / "audit", ec);
}

void Builder::translate() {
    TranslationContext context;
    context.builder = this;
    context.gen = paths_.workFolder / "gen";
    context.logs = paths_.workFolder / "logs";
    context.elf = paths_.workFolder / "elf";
    context.environment = &environment_;
    context.auditRows = auditRows_;
    context.overlaySets = &overlaySets_;
    context.bootProgram = bootProgram_;
    context.appOverlay = appOverlay_;
    // One job for each overlay set and two more, so 10 overlays make 12.
    context.total = overlaySets_.size() + 2;
    runJobs(context.total, jobs_, stop_, [&context](std::size_t i) { translateSet(context, i); });
    // firstError is read without a lock, which relies on runJobs returning only after its jobs
    // have ended. A recorded error is reported even if a stop was asked for; checkStop() below
    // catches a stop that left no error, so that a partial translation is not compiled.
    if (!context.firstError.empty()) {
        log_.line("[build] " + context.firstError);
        fail(buildFailed, "The game code could not be built (" + context.firstError +
                              "): see logs/build-game-code.log");
    }
    checkStop();
}

void Builder::writeRegistry() {
    std::vector<OverlayFile> overlays;
    for (const auto& set : overlaySets_) {
        overlays.push_back(*set.second);
    }
    std::error_code ec;
    fs::create_directories(paths_.workFolder / "gen" / "ovl", ec);
    if (!writeWholeFile(paths_.workFolder / "gen" / "ovl" / "overlay_registry.cpp",
                        overlayRegistrySource(overlays))) {
        fail(buildFailed, "Could not write the overlay registry");
    }
}

// Cuts the sources of each unit into batches of up to 64 and prepares one compiler call for each.
// Units are kept apart, so two overlays never share a translation unit, and each unit gets its own
// include folders. A unit of 130 sources gives batch0000 and batch0001 with 64 each and batch0002
// with 2.
void Builder::makeBatches() {
    struct Unit {
        std::string name;
        std::string library;
        std::vector<fs::path> sources;
        std::vector<fs::path> includes;
    };
    const fs::path gen = paths_.workFolder / "gen";
    const fs::path include = paths_.compilerFolder / "include";
    std::vector<Unit> units;
    Unit resident{"resident", "veskar2_game", listCppFiles(gen), {gen}};
    resident.sources.push_back(paths_.compilerFolder / "guest" / "ps2_guest_probe.cpp");
    units.push_back(std::move(resident));
    for (const auto& set : overlaySets_) {
        const fs::path folder = gen / "ovl" / set.first;
        units.push_back({set.first, "veskar2_overlays", listCppFiles(folder), {folder}});
    }
    units.push_back(
        {"registry", "veskar2_overlays", {gen / "ovl" / "overlay_registry.cpp"}, {include}});
    units.push_back({"audit", "veskar2_audit", listCppFiles(gen / "audit"), {gen / "audit"}});

    const std::vector<std::string> flags = clangFlags(paths_.compilerFolder);
    const fs::path obj = paths_.workFolder / "obj";
    for (const Unit& unit : units) {
        std::error_code ec;
        fs::create_directories(obj / unit.name, ec);
        // Several units can feed one library; it is entered once, at its first unit, and link()
        // follows this order.
        if (std::find(libraries_.begin(), libraries_.end(), unit.library) == libraries_.end()) {
            libraries_.push_back(unit.library);
        }
        for (std::size_t first = 0, b = 0; first < unit.sources.size(); first += batchSize, ++b) {
            const std::vector<fs::path> group(
                unit.sources.begin() + static_cast<std::ptrdiff_t>(first),
                unit.sources.begin() +
                    static_cast<std::ptrdiff_t>(std::min(first + batchSize, unit.sources.size())));
            char name[32];
            std::snprintf(name, sizeof name, "batch%04zu", b);
            const fs::path batch = obj / unit.name / (std::string(name) + ".cpp");
            if (!writeWholeFile(batch, batchFileText(group))) {
                fail(buildFailed, "Could not write " + batch.string());
            }
            const fs::path object = obj / unit.name / (std::string(name) + ".obj");
            CompileJob job;
            job.argv.push_back((paths_.compilerFolder / "clang").string());
            job.argv.insert(job.argv.end(), flags.begin(), flags.end());
            job.argv.insert(job.argv.end(), {"-c", batch.string(), "-o", object.string()});
            // clang searches -I folders in order, so a header in the unit's own folder comes
            // before one of the same name in gen or in the compiler's include folder.
            for (const fs::path& folder : unit.includes) {
                job.argv.push_back("-I" + folder.string());
            }
            job.argv.push_back("-I" + gen.string());
            job.argv.push_back("-I" + include.string());
            job.object = object;
            compileJobs_.push_back(std::move(job));
            libraryObjects_[unit.library].push_back(object);
        }
    }
    log_.line("[build] " + std::to_string(compileJobs_.size()) + " batches");
}

void Builder::compile() {
    // The context points at compileJobs_, which must not change while the jobs run.
    CompileContext context;
    context.jobs = &compileJobs_;
    context.builder = this;
    context.environment = &environment_;
    runJobs(compileJobs_.size(), jobs_, stop_,
            [&context](std::size_t i) { compileBatch(context, i); });
    if (!context.firstError.empty()) {
        log_.line("[build] " + context.firstError);
        fail(buildFailed, "The game code could not be built (" + context.firstError +
                              "): see logs/build-game-code.log");
    }
    checkStop();
}

void Builder::link() {
    log_.progress(0.95, "Linking the game's code");
    const fs::path obj = paths_.workFolder / "obj";
    const fs::path logs = paths_.workFolder / "logs";
    const fs::path support = obj / "ps2_guest_dll_support.obj";
    std::vector<std::string> argv = {(paths_.compilerFolder / "clang").string()};
    for (const std::string& flag : clangFlags(paths_.compilerFolder)) {
        argv.push_back(flag);
    }
    for (const std::string& flag : codeSetSupportFlags()) {
        argv.push_back(flag);
    }
    argv.insert(argv.end(),
                {"-c", (paths_.compilerFolder / "guest" / "ps2_guest_dll_support.cpp").string(),
                 "-o", support.string(), "-I" + (paths_.compilerFolder / "include").string()});
    if (runTool(job_, argv, paths_.workFolder, logs / "support.log", &environment_, stop_) != 0) {
        checkStop();
        fail(buildFailed,
             "The game code could not be built (support object): see logs/build-game-code.log");
    }

    std::vector<std::uint32_t> overlayNumbers;
    for (const auto& set : overlaySets_) {
        overlayNumbers.push_back(set.second->number);
    }
    for (const std::string& library : libraries_) {
        const std::vector<fs::path>& objects = libraryObjects_[library];
        for (const fs::path& object : objects) {
            std::string bytes;
            readWholeFile(object, bytes);
            // Looked for before linking, since a static initialiser would run as soon as the
            // library is loaded, before any of its functions is called.
            if (objectHasStaticInitialiser(bytes)) {
                fail(buildFailed, object.filename().string() + " has a static initialiser");
            }
        }
        // The object list can be long, so it goes to the linker through a response file instead of
        // the command line, one quoted path to a line.
        const fs::path rsp = obj / (library + ".rsp");
        std::string text;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            text += (i == 0 ? "" : "\n") + quotedPath(objects[i]);
        }
        if (!writeWholeFile(rsp, text)) {
            fail(buildFailed, "Could not write " + rsp.string());
        }
        const std::map<std::string, bool> expected = expectedExportsOf(library, overlayNumbers);
        std::vector<std::string> names;
        for (const auto& e : expected) {
            names.push_back(e.first);
        }
        // The version script decides which symbols the library exports; checkGameDll gets the same
        // list for the finished file.
        const fs::path script = obj / (library + ".ver");
        if (!writeWholeFile(script, codeSetVersionScript(names))) {
            fail(buildFailed, "Could not write " + script.string());
        }
        const fs::path output = obj / libraryFile(library);
        std::vector<std::string> linkArgv = {(paths_.compilerFolder / "ld.lld").string()};
        for (const std::string& flag : codeSetLinkFlags()) {
            linkArgv.push_back(flag);
        }
        linkArgv.insert(linkArgv.end(), {"--version-script=" + script.string(), "-o",
                                         output.string(), support.string(), "@" + rsp.string()});
        const int exitCode = runTool(job_, linkArgv, paths_.workFolder,
                                     logs / ("link-" + library + ".log"), &environment_, stop_);
        checkStop();
        if (exitCode != 0) {
            fail(buildFailed, "The game code could not be linked (" + library +
                                  "): see logs/build-game-code.log");
        }
        const std::string reason = checkGameDll(output, expected);
        if (!reason.empty()) {
            fail(buildFailed, libraryFile(library) + ": " + reason);
        }
    }
}

// No step from here on tests the stop flag, so a cancel that comes now lets the build finish. If a
// move fails halfway, new libraries may stand beside old ones, but prepare() has already removed
// built.txt.
void Builder::place() {
    stamp_ = builtStampHead(paths_.compilerFolder, bootDigest_);
    for (std::string_view file : codeSetFiles) {
        const fs::path target = paths_.gameCodeFolder / file;
        std::error_code ec;
        fs::remove(target, ec);
        fs::rename(paths_.workFolder / "obj" / file, target, ec);
        if (ec) {
            fail(buildFailed, "Could not place " + std::string(file) + " in " +
                                  paths_.gameCodeFolder.string() + " (is the game still running?)");
        }
        // Taken from the file in its final place, so the stamp describes what is really there. A
        // SHA-256 digest in hex has 64 characters; another length is treated as a file that could
        // not be read.
        const std::string digest = sha256OfFile(target);
        if (digest.size() != 64) {
            fail(buildFailed, "Could not read back " + std::string(file) + " in " +
                                  paths_.gameCodeFolder.string());
        }
        // compareWithDeveloperBuild() searches for this exact line, so the format has to change in
        // both places.
        stamp_ += "dll=" + std::string(file) + " " + digest + "\n";
    }
}

// Never fatal: a difference from the developer build is only reported.
void Builder::compareWithDeveloperBuild() {
    std::string text;
    std::size_t counted = 0;
    std::size_t identical = 0;
    if (readWholeFile(paths_.compilerFolder / "expected_dlls.txt", text)) {
        std::set<std::string> seen;
        for (const std::string& line : splitLines(text)) {
            // A line is 64 digest characters, a space and the name, so the first space sits at
            // index 64 and the name starts at 65. Other lines, blank ones included, are skipped.
            if (line.find(' ') != 64) {
                continue;
            }
            const std::string name = line.substr(65);
            if (!seen.insert(name).second) {
                continue;
            }
            ++counted;
            if (stamp_.find("dll=" + name + " " + line.substr(0, 64) + "\n") != std::string::npos) {
                ++identical;
            }
        }
    }
    // Without the developer build's digests there is nothing to compare,
    // and nothing for a bug report to say.
    if (counted == 0)
        return;
    // Three is the number of libraries that makeBatches() sets up, and each has to be listed and
    // equal.
    if (counted == 3 && identical == 3) {
        log_.line("[build] the game code sets are byte-identical to the developer build (tested "
                  "code)");
    } else {
        log_.line("[build] WARNING: the game code sets differ from the developer build (" +
                  std::to_string(identical) + " of " + std::to_string(counted) +
                  " identical): please include this log in a bug report");
    }
}

void Builder::finish() {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f",
                  static_cast<double>(nowMs() - startMs_) / 1000.0);
    log_.line("[build] built in " + std::string(seconds) + " s with " + std::to_string(jobs_) +
              " jobs");
    // Written under another name and then renamed, so built.txt appears whole or not at all.
    const fs::path temporary = paths_.gameCodeFolder / "built.txt.tmp";
    if (!writeWholeFile(temporary, stamp_)) {
        fail(buildFailed, "Could not write built.txt");
    }
    std::error_code ec;
    fs::rename(temporary, paths_.gameCodeFolder / "built.txt", ec);
    if (ec) {
        fail(buildFailed, "Could not write built.txt");
    }
    if (!veskar2::env::on("VX_BUILD_KEEP")) {
        // The libraries and the stamp are in place by now, so a failed clean-up does not fail the
        // build.
        fs::remove_all(paths_.workFolder, ec);
    }
    log_.progress(1.0, "Built in " + std::string(seconds) + " s");
}

} // namespace veskar2
