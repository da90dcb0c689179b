// Path and text helpers on arbitrary bytes: no crash, and the properties the
// callers rely on hold.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvex/common/FileSystem.h"
#include "orvex/common/TextUtil.h"

namespace {

// std::abort stays in force when NDEBUG is defined, unlike assert, so a broken property ends the
// run and the fuzzer reports the input that caused it.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Empty views pass before the pointers are compared, because a helper may return a default view
// whose null data lies outside the input.
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view a = input.substr(0, size / 2);
    const std::string_view b = input.substr(size / 2);

    std::string joined;
    fsAppendPathPart(joined, a);
    fsAppendPathPart(joined, b);
    const std::string combined = pathCombine(a, b);
    check(combined.empty() || combined.back() != '\\' || combined == "\\\\");

    for (std::string_view part : fsSplitPath(input)) {
        check(!part.empty() && inside(part, input));
    }
    check(inside(fsGetDirectory(input), input));
    check(inside(fsGetFileName(input), input));
    check(inside(fsGetFileTitle(input), input));
    check(inside(fsGetExtension(input), input));

    std::string name(input);
    fsSanitizeFileName(name, true);
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The cast to unsigned matters here: UTF-8 bytes from 0x80 up are negative in a signed
        // char and would fail the 0x20 test.
        check(u >= 0x20 && std::string_view("\"*:<>?|/\\").find(c) == std::string_view::npos);
    }
    check(name.empty() || name.back() != '.');

    std::string host;
    if (fsToWin32Path(host, input)) {
        std::string again;
        // Conversion must be idempotent: a host path converted again comes back unchanged.
        check(fsToWin32Path(again, host) && again == host);
        if (!host.empty() && host[0] == '/') {
            check(host.find("//") == std::string::npos);
            for (std::string_view part : fsSplitPath(host)) {
                check(part != "." && part != "..");
            }
        }
    } else {
        check(host.empty() && input.find('\0') != std::string_view::npos);
    }

    const bool matchSelf = TextUtil::WildcardMatch(a, a, false);
    if (a.find_first_of("*?") == std::string_view::npos) {
        check(matchSelf);
    }
    check(TextUtil::WildcardMatch(b, "*", true));
    // Either result is legitimate for two arbitrary halves, so the call only has to return.
    TextUtil::WildcardMatch(a, b, true);

    for (std::size_t pos = 0; pos < input.size();) {
        char32_t cp;
        const std::size_t used = TextUtil::DecodeUtf8(input.data() + pos, input.size() - pos, &cp);
        // The lower bound makes the loop end; the upper one keeps pos within the input, so the
        // unsigned subtraction cannot wrap.
        check(used >= 1 && used <= input.size() - pos);
        pos += used;
    }
    if (TextUtil::IsValidUtf8(input)) {
        // Only valid input must survive the round trip byte for byte. Invalid bytes turn into
        // U+FFFD, so for arbitrary input just the validity of the result is checked.
        check(TextUtil::WideToUtf8(TextUtil::Utf8ToWide(input)) == input);
    }
    check(TextUtil::IsValidUtf8(TextUtil::WideToUtf8(TextUtil::Utf8ToWide(input))));
    return 0;
}
