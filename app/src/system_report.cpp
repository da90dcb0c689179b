/*
 * Builds the block of text about the machine and the settings and writes it to the log's output.
 * gatherSystemFacts fills a SystemFacts from the running system, systemReportText turns that into
 * tagged lines, and writeSystemReport joins the two and flushes. Several probes come in pairs: one
 * function reads the real source, and another parses text or a folder passed to it, so the parsing
 * also works on made-up input. A probe that learns nothing gives a phrase such as "unknown", and
 * the report goes on.
 */
#include "veskar2/system_report.h"

#include "media/media.h"
#include "platform/display.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/system_info.h"
#include "veskar2/log_file.h"
#include "veskar2/settings.h"
#include "veskar2/updates.h"

#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace veskar2 {

namespace {

// A file that cannot be opened and an empty one both give an empty string, which callers take as
// nothing known. The stream is copied to its end instead of asking for the size first, since files
// in /proc report a size of 0.
std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // Needs no check of its own: a character that is not blank was found above, so this search
    // finds one too.
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits at '\n'; a last line without one counts when not empty.
template <typename Fn> void forEachLine(std::string_view text, Fn fn) {
    // Empty lines inside the text are passed on as well, "a\n\nb" giving three calls;
    // settingsSummary relies on this for its line numbers.
    while (!text.empty()) {
        const auto end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The value of KEY=value in os-release form, quotes removed.
std::string osReleaseValue(std::string_view osRelease, std::string_view key) {
    std::string value;
    forEachLine(osRelease, [&](std::string_view line) {
        // The first value that is not empty wins. The '=' must follow the key directly, so VERSION
        // does not match a VERSION_ID line, and the size test comes first to keep the index inside
        // the line.
        if (!value.empty() || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != '=') {
            return;
        }
        std::string_view v = line.substr(key.size() + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) {
            v.remove_suffix(1);
        }
        // Quotes go only as a matching pair. The size test keeps a single quote character from
        // counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        value = std::string(v);
    });
    return value;
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool splitInfoLine(std::string_view line, std::string_view& key, std::string_view& value) {
    // Only the first colon splits the line, so the value may contain more of them.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    key = trimBlanks(line.substr(0, colon));
    value = trimBlanks(line.substr(colon + 1));
    return true;
}

// The format must take exactly two doubles. A result over 63 characters is cut but still
// terminated.
std::string formatText(const char* format, double a, double b) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// Files in /sys end their value with a newline; cutting it lets callers compare with "1" or "0"
// directly.
std::string firstLineOf(const std::filesystem::path& path) {
    std::string text = readTextFile(path);
    const auto end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

// Joins the parts that are known: the name "Foo 1", the kernel "6.1" and a steamDeck of "1" give
// "Foo 1 (kernel 6.1), Steam Deck". Without a PRETTY_NAME the name is put together from NAME and
// VERSION, and without NAME it is "unknown".
std::string osTextFrom(std::string_view osRelease, std::string_view kernelRelease,
                       const char* steamDeck, const char* steamCompatToolPaths) {
    std::string text = osReleaseValue(osRelease, "PRETTY_NAME");
    if (text.empty()) {
        text = osReleaseValue(osRelease, "NAME");
        const std::string version = osReleaseValue(osRelease, "VERSION");
        if (!text.empty() && !version.empty()) {
            text += " " + version;
        }
    }
    if (text.empty()) {
        text = "unknown";
    }
    if (!kernelRelease.empty()) {
        text += " (kernel " + std::string(kernelRelease) + ")";
    }
    // Null, empty and anything that starts with 0 all count as not being on a Steam Deck.
    if (steamDeck != nullptr && steamDeck[0] != '\0' && steamDeck[0] != '0') {
        text += ", Steam Deck";
    }
    if (steamCompatToolPaths != nullptr && steamCompatToolPaths[0] != '\0') {
        std::string_view tools(steamCompatToolPaths);
        tools = tools.substr(0, tools.find(';'));
        // A separator at the end would make the last component empty: "/tools/abc/" is cut to
        // "/tools/abc", which then yields "abc".
        while (!tools.empty() && (tools.back() == '/' || tools.back() == '\\')) {
            tools.remove_suffix(1);
        }
        const auto slash = tools.find_last_of("/\\");
        const std::string_view last =
            slash == std::string_view::npos ? tools : tools.substr(slash + 1);
        // A name of 64 characters or more is left out altogether, not shortened, to keep the line
        // readable.
        if (!last.empty() && last.size() < 64) {
            text += ", " + std::string(last);
        }
    }
    return text;
}

std::string osText() {
    std::string osRelease = readTextFile("/etc/os-release");
    // The os-release convention names this second place for systems without the file in /etc.
    if (osRelease.empty()) {
        osRelease = readTextFile("/usr/lib/os-release");
    }
    return osTextFrom(osRelease, kernelRelease(), veskar2::env::text("SteamDeck"),
                      veskar2::env::text("STEAM_COMPAT_TOOL_PATHS"));
}

std::string cpuBrandFromCpuInfo(std::string_view cpuInfo) {
    std::string brand;
    forEachLine(cpuInfo, [&](std::string_view line) {
        std::string_view key;
        std::string_view value;
        // The file repeats this key for each logical processor, so the first value is kept and the
        // rest are skipped.
        if (brand.empty() && splitInfoLine(line, key, value) && key == "model name") {
            brand = std::string(value);
        }
    });
    return brand;
}

std::string cpuBrandText() {
    unsigned regs[12] = {};
    // The brand string fills three extended CPUID leaves, 0x80000002 to 0x80000004, so the highest
    // supported leaf must reach the last of them. Each gives four registers of 4 bytes, 48 bytes
    // in all.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __get_cpuid(0x80000002u + leaf, &regs[leaf * 4], &regs[leaf * 4 + 1],
                        &regs[leaf * 4 + 2], &regs[leaf * 4 + 3]);
        }
        // One byte more than the 48 copied: the string may fill all of them, and trimBlanks needs
        // the closing zero to find its end.
        char text[49] = {};
        std::memcpy(text, regs, 48);
        const std::string brand(trimBlanks(text));
        if (!brand.empty()) {
            return brand;
        }
    }
    // Reached when the processor has no brand leaves or they hold only blanks.
    const std::string brand = cpuBrandFromCpuInfo(readTextFile("/proc/cpuinfo"));
    return brand.empty() ? "unknown" : brand;
}

unsigned cpuThreadsFromCpuInfo(std::string_view cpuInfo) {
    unsigned count = 0;
    forEachLine(cpuInfo, [&](std::string_view line) {
        std::string_view key;
        std::string_view value;
        // One "processor" line stands for one logical processor, so this counts threads and not
        // cores.
        if (splitInfoLine(line, key, value) && key == "processor") {
            ++count;
        }
    });
    return count;
}

unsigned cpuThreadCount() {
    const unsigned count = cpuThreadsFromCpuInfo(readTextFile("/proc/cpuinfo"));
    if (count > 0) {
        return count;
    }
    const unsigned online = onlineProcessorCount();
    // The result is at least 1 even when both sources fail.
    return online > 0 ? online : 1;
}

std::string memoryTextFrom(std::string_view memInfo) {
    // A negative value means the line has not been seen, which keeps it apart from a real 0.
    double totalKb = -1;
    double availableKb = -1;
    forEachLine(memInfo, [&](std::string_view line) {
        std::string_view key;
        std::string_view value;
        if (!splitInfoLine(line, key, value)) {
            return;
        }
        double* target = key == "MemTotal"       ? &totalKb
                         : key == "MemAvailable" ? &availableKb
                                                 : nullptr;
        // Takes only the first line for each key. strtod stops at the unit behind the number, so
        // "16384 kB" reads as 16384.
        if (target != nullptr && *target < 0) {
            *target = std::strtod(std::string(value).c_str(), nullptr);
        }
    });
    if (totalKb < 0) {
        return "unknown";
    }
    // The file counts in units of 1024 bytes: 16777216 of them divided by 1048576 show as 16.0 GB.
    // Without a total the whole text is "unknown", while a missing available value shows as 0.0.
    constexpr double kbPerGb = 1024.0 * 1024.0;
    return formatText("%.1f GB (%.1f GB free)", totalKb / kbPerGb,
                      availableKb < 0 ? 0.0 : availableKb / kbPerGb);
}

std::string memoryText() {
    return memoryTextFrom(readTextFile("/proc/meminfo"));
}

// Names the kind of drive behind a device number, using the files the kernel keeps under sysRoot.
// Anything that cannot be read ends as "drive unknown".
std::string driveTypeFromSys(const std::filesystem::path& sysRoot, unsigned major, unsigned minor) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path link =
        sysRoot / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    // Device 8:1 is a link named "8:1" to the device's real folder. It has to be resolved first,
    // because the parent of the link is just the folder of links, while the parent of the real
    // folder is the disk.
    fs::path device = fs::canonical(link, ec);
    if (ec) {
        return "drive unknown";
    }
    // A partition's disk is the folder above it.
    if (fs::exists(device / "partition", ec)) {
        device = device.parent_path();
    }
    // Asked before the rotational flag, so a removable drive is reported as such whatever its
    // kind. Both files belong to the whole disk, hence the step up from a partition.
    if (firstLineOf(device / "removable") == "1") {
        return "removable drive";
    }
    const std::string rotational = firstLineOf(device / "queue" / "rotational");
    if (rotational == "1") {
        return "hard disk";
    }
    if (rotational == "0") {
        return "SSD";
    }
    return "drive unknown";
}

std::string driveTypeText(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return "drive unknown";
    }
    // A network mount has no block device to look up under /sys, so it is answered first.
    if (isOnNetworkFileSystem(absolute)) {
        return "network drive";
    }
    const std::optional<DeviceNumbers> device = deviceHolding(absolute);
    if (!device) {
        return "drive unknown";
    }
    return driveTypeFromSys("/sys", device->major, device->minor);
}

std::string audioOutputText() {
    // A device that is already open is in use and must stay open; only one opened below for the
    // question is closed again.
    if (media::isAudioDeviceReady()) {
        return "2 ch, 48000 Hz";
    }
    if (!media::openAudioDevice()) {
        return "no default output device";
    }
    // The report only asks; the runtime opens the device for the run.
    media::closeAudioDevice();
    return "2 ch, 48000 Hz";
}

// Values of 1 and below mean no usable rate and add nothing. The text starts with a blank so that
// it can follow the size directly, as in "1920x1080 @ 60 Hz".
std::string refreshRateText(int refreshHz) {
    return refreshHz > 1 ? " @ " + std::to_string(refreshHz) + " Hz" : std::string();
}

std::string settingsSummary(std::string_view settingsText) {
    // A refused value shows as the value used, beside what the file says.
    std::vector<SettingsRefusal> refused = settingsRefusals(settingsText);
    std::size_t number = 0;
    std::size_t next = 0;
    std::string summary;
    forEachLine(settingsText, [&](std::string_view line) {
        ++number;
        while (next < refused.size() && refused[next].line < number) {
            ++next;
        }
        if (next < refused.size() && refused[next].line == number &&
            refused[next].kind == SettingsLine::refused) {
            const SettingsRefusal& r = refused[next];
            summary += " | ";
            summary += printableText(r.key + " = " + r.used + " (refused: " + r.value + ")",
                                     settingsLineLimit);
            return;
        }
        // Drops the comment and then the blanks before it: "a = 1  # note" becomes "a = 1", and a
        // line with only a comment disappears. A carriage return from Windows line ends goes too.
        line = line.substr(0, line.find('#'));
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            summary += " | ";
            summary += printableText(line, settingsLineLimit);
        }
    });
    return summary;
}

void probeShaderCompiler(SystemFacts& facts, const char* library,
                         const std::filesystem::path& programFolder, const char* second) {
    const std::filesystem::path dependencies = programFolder / shaderCompilerDependencies;
    SharedLibraryProbe probe = probeSharedLibrary(library, dependencies);
    // The second name is tried only when the first gave no path.
    if (probe.path.empty() && second != nullptr) {
        const SharedLibraryProbe other = probeSharedLibrary(second, dependencies);
        // The first one's reason is kept while the second is not there.
        if (!other.path.empty() || (!probe.found && other.found)) {
            probe = other;
        }
    }
    facts.shaderCompilerPath = probe.path.string();
    // An error is kept only for a library that was found but gave no path. When none was found,
    // path and error both stay empty, and the report tells the three cases apart by these two
    // fields.
    facts.shaderCompilerError = probe.found && probe.path.empty() ? probe.error : std::string();
    std::error_code ec;
    // Compares the folders on disk and not their spelling, so a path through a link still matches.
    // A failed comparison counts as not bundled and does not throw.
    facts.shaderCompilerBundled =
        !probe.path.empty() &&
        std::filesystem::equivalent(probe.path.parent_path(), programFolder, ec);
}

SystemFacts gatherSystemFacts(const std::filesystem::path& settingsFile) {
    SystemFacts facts;
    facts.version = programVersion();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Zero-filled, so the time is just empty if the conversion fails. The format needs 19
    // characters and the closing zero.
    char stamp[32] = {};
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    facts.localTime = stamp;
    facts.programPath = exeFolder().string();
    facts.driveType = driveTypeText(exeFolder());
    facts.os = osText();
    facts.cpuBrand = cpuBrandText();
    facts.cpuThreads = cpuThreadCount();
    facts.memory = memoryText();
    // The width, height and rate mean something only if this is true; otherwise the report has no
    // desktop line.
    facts.hasDesktop =
        currentDisplayMode(facts.desktopWidth, facts.desktopHeight, facts.desktopRefreshHz);
    facts.audioOutput = audioOutputText();
    probeShaderCompiler(facts, shaderCompilerLibrary, exeFolder(), shaderCompilerSecondLibrary);
    facts.settingsText = readTextFile(settingsFile);
    return facts;
}

std::string systemReportText(const SystemFacts& facts) {
    std::string text;
    auto line = [&text](const std::string& body) {
        text += std::string(log::blocks::veskar2Out.tag) + body + "\n";
    };
    line("---- system ----");
    line("Veskar II PC v" + facts.version + ", " + facts.localTime);
    line("Path: " + facts.programPath + " (" + facts.driveType + ")");
    line("OS: " + facts.os);
    line("CPU: " + facts.cpuBrand + " (" + std::to_string(facts.cpuThreads) + " threads)");
    line("RAM: " + facts.memory);
    if (facts.hasDesktop) {
        line("Desktop: " + std::to_string(facts.desktopWidth) + "x" +
             std::to_string(facts.desktopHeight) + refreshRateText(facts.desktopRefreshHz));
    }
    line("Audio output: " + facts.audioOutput);
    // The error is tested before the path, because the path is empty in that case as well and the
    // line would wrongly say "not found".
    if (!facts.shaderCompilerError.empty()) {
        line(std::string("Shader compiler: ") + shaderCompilerLibrary + " cannot be loaded (" +
             redactUserPath(printableText(facts.shaderCompilerError, settingsLineLimit)) + ")");
    } else if (facts.shaderCompilerPath.empty()) {
        line(std::string("Shader compiler: ") + shaderCompilerLibrary + " not found");
    } else {
        line("Shader compiler: " + redactUserPath(facts.shaderCompilerPath) + " (" +
             (facts.shaderCompilerBundled ? "bundled, next to the program" : "system copy") + ")");
    }
    // No blank after the colon: each entry of the summary starts with its own " | ", and empty
    // settings leave the bare word.
    line("Settings:" + settingsSummary(facts.settingsText));
    line("---- end system ----");
    return text;
}

void writeSystemReport(const std::filesystem::path& settingsFile) {
    log::write(log::Stream::out, systemReportText(gatherSystemFacts(settingsFile)));
    log::flush(log::Stream::out);
}

void writeSystemReport() {
    writeSystemReport(settingsPath());
}

} // namespace veskar2
