// Feeds arbitrary bytes to the shell's text readers: veskar2.ini lines, the
// user-name masking and the command line. Besides not crashing, a record
// read from any file must come back unchanged from its own saved text.
#include "veskar2/command_line.h"
#include "veskar2/log_file.h"
#include "veskar2/settings.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace {

class NullBuf : public std::streambuf {
protected:
    // Returning not_eof(c) reports success even for a character equal to eof, so the streams never
    // enter a failed state.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Splits at line feeds only, so a carriage return stays in its line. "a\nb\n" gives "a", "b" and a
// last empty line; empty text gives one empty line.
veskar2::Settings readLines(std::string_view text) {
    veskar2::Settings s;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            nl = text.size();
        }
        s.applyLine(text.substr(start, nl - start));
        start = nl + 1;
    }
    return s;
}

bool holdsLineBreak(const std::string& v) {
    return v.find_first_of("\r\n") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static because cout and cerr keep pointing at it after this call returns.
    static NullBuf null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const veskar2::Settings s = readLines(text);
    if (!holdsLineBreak(s.iso) && !holdsLineBreak(s.japaneseDisc)) {
        const std::string saved = s.text();
        const veskar2::Settings back = readLines(saved);
        // Compares the text as well as the record, so a difference that operator== does not see
        // still aborts.
        if (!(back == s) || back.text() != saved) {
            std::abort();
        }
    }

    (void)veskar2::redactUserPath(std::string(text));

    std::vector<std::string> args{"veskar2"};
    std::size_t start = 0;
    // Zero bytes separate the arguments: "a\0b" gives veskar2, a, b. The cap of 64 counts the
    // program name.
    while (start <= text.size() && args.size() < 64) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Pointers are taken only once args is complete, since growing it could move the strings and
    // leave them dangling.
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    veskar2::CommandLineOptions options;
    veskar2::parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
    return 0;
}
