#pragma once

// The block of "[veskar2] " lines that says on what machine a player run
// started, so that a log sent in tells it. Every probe has a fallback text;
// nothing here fails the start.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace veskar2 {

// What the report says, gathered by the probes below.
struct SystemFacts {
    std::string version;     // the program's version
    std::string localTime;   // "%Y-%m-%d %H:%M:%S"
    std::string programPath; // the program folder, unmasked
    std::string driveType;
    std::string os;
    std::string cpuBrand;
    unsigned cpuThreads = 0;
    std::string memory;
    bool hasDesktop = false;
    int desktopWidth = 0;
    int desktopHeight = 0;
    int desktopRefreshHz = 0;
    std::string audioOutput;
    // The shader compiler the Vulkan device loads: its file, empty when it
    // did not load, whether it is the one beside the program, and why it
    // did not load when the loader found it.
    std::string shaderCompilerPath;
    bool shaderCompilerBundled = false;
    std::string shaderCompilerError;
    std::string settingsText; // the settings file; empty when missing
};

// The shader compiler's library, loaded by this name, else by the second;
// the Vulkan device first loads the compiler's own dependencies from the
// program folder when they are there.
inline constexpr const char* shaderCompilerLibrary = "libshaderc.so.1";
inline constexpr const char* shaderCompilerSecondLibrary = "libshaderc_shared.so";
inline constexpr const char* shaderCompilerDependencies = "libshaderc_deps.so";
// Fills the shader compiler's facts as the device loads it: the
// dependencies beside the program first, then `library` by name, then
// `second` (when given) if the first does not load; an error only when
// neither loads. "Bundled" when its folder is the program folder, as
// file-system objects.
void probeShaderCompiler(SystemFacts& facts, const char* library,
                         const std::filesystem::path& programFolder, const char* second = nullptr);

// Writes the block to standard output, with the settings file beside the
// program or the given one.
void writeSystemReport();
void writeSystemReport(const std::filesystem::path& settingsFile);

SystemFacts gatherSystemFacts(const std::filesystem::path& settingsFile);
// The block's lines, each ending in "\n".
std::string systemReportText(const SystemFacts& facts);

// ---- Probes, each with its fallback -------------------------------------

// /etc/os-release's name, the kernel release, and the Steam Deck and
// compatibility-tool marks; "unknown" when the release file says nothing.
std::string osText();
// The parts of osText, given the texts it reads.
std::string osTextFrom(std::string_view osRelease, std::string_view kernelRelease,
                       const char* steamDeck, const char* steamCompatToolPaths);

// The processor's brand (CPUID's brand string, else /proc/cpuinfo's model
// name) with blanks trimmed; "unknown" when neither says.
std::string cpuBrandText();
std::string cpuBrandFromCpuInfo(std::string_view cpuInfo);
// Logical processors: the "processor" entries of /proc/cpuinfo, else the
// online count.
unsigned cpuThreadCount();
unsigned cpuThreadsFromCpuInfo(std::string_view cpuInfo);

// "%.1f GB (%.1f GB free)" from /proc/meminfo's MemTotal and MemAvailable;
// "unknown" when it gives no total.
std::string memoryText();
std::string memoryTextFrom(std::string_view memInfo);

// "network drive", "removable drive", "hard disk", "SSD" or "drive unknown"
// for the storage that holds the path, from /sys/block.
std::string driveTypeText(const std::filesystem::path& path);
// The block-device part: the device numbers of the file system, looked up
// under sysRoot (normally /sys).
std::string driveTypeFromSys(const std::filesystem::path& sysRoot, unsigned major, unsigned minor);

// The output the program's sound will use: "2 ch, 48000 Hz" when the media
// layer can open the default device, else "no default output device".
std::string audioOutputText();

// " @ <n> Hz" when the rate is above 1, else "".
std::string refreshRateText(int refreshHz);

// The settings file in one line: " | " before each line, with everything from
// its first '#' on and trailing blanks, tabs and CRs removed; empty lines
// are skipped. What is not printable is masked and each line is cut at
// settingsLineLimit bytes, whatever the file holds.
inline constexpr std::size_t settingsLineLimit = 200;
std::string settingsSummary(std::string_view settingsText);

} // namespace veskar2
