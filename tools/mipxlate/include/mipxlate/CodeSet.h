#pragma once

// One run of the recompiler: the configuration, the ELF and the function
// rows in, the code set's C++ sources out.

#include "mipxlate/Config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mipxlate {

struct OutputFile {
    std::string name; // file name inside the output folder
    std::string text;
};

struct CodeSetReport {
    uint32_t recompiled = 0;     // functions translated
    uint32_t stubs = 0;          // functions bound to host handlers
    uint32_t skipped = 0;        // rows that could not be translated at all
    uint32_t leftOut = 0;        // rows the skip list leaves out
    uint32_t unhandled = 0;      // instructions (and stub names) without a translation
    uint32_t decodeFailures = 0; // words that are no instruction
    uint64_t instructions = 0;   // words translated
    uint32_t entries = 0;        // host entries registered
    std::vector<std::string> warnings;
};

// The ELF's loadable file bytes, as the translation reads them.
struct GuestImage {
    struct Segment {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Segment> segments;
};

// Reads a little-endian 32-bit MIPS ELF's loadable segments. False with the
// reason for anything else.
bool loadGuestImage(const std::string& path, GuestImage& image, std::string& error);

// Translates the set. False with the reason only for a configuration that
// cannot be served (no registration function, a set id that is no C string);
// everything the translation cannot do is counted in the report instead.
bool buildCodeSet(const Config& config, const std::vector<FunctionRow>& rows,
                  const GuestImage& image, std::vector<OutputFile>& files, CodeSetReport& report,
                  std::string& error);

// The text of the semantics header the sources include.
extern const char guestHeaderText[];

} // namespace mipxlate
