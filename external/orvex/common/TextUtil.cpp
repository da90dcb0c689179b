/*
 * Converts between UTF-8 and UTF-16, formats printf-style text, and offers replacement and
 * wildcard matching. Both conversions replace malformed input with U+FFFD instead of failing, so
 * their false result means memory ran out. decodeStrict serves the UTF-8 to UTF-16 conversion and
 * the validity check, while the public DecodeUtf8 is more lenient. AppendUtf8 is the encoder
 * behind the opposite direction.
 */
#include "orvex/common/TextUtil.h"

#include <cstdio>
#include <new>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence. On a bad one stores kInvalidCodePoint and
// returns the length of its maximal invalid subpart (at least 1), so that each
// such subpart becomes one U+FFFD.
std::size_t decodeStrict(const unsigned char* s, std::size_t n, char32_t& codePoint) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) {
            // A smaller second byte would encode a value below 0x800, which belongs in two bytes.
            low = 0xA0;
        } else if (lead == 0xED) {
            // A larger second byte would encode a surrogate, D800 to DFFF.
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) {
            // A smaller second byte would encode a value below 0x10000, which belongs in three
            // bytes.
            low = 0x90;
        } else if (lead == 0xF4) {
            // A larger second byte would go beyond U+10FFFF.
            high = 0x8F;
        }
    } else {
        codePoint = TextUtil::kInvalidCodePoint;
        return 1;
    }
    std::size_t used = 1;
    for (std::size_t i = 0; i < need; ++i) {
        // The offending byte is not counted, so it is decoded afresh: in E2 82 41 the first two
        // bytes form one bad subpart and 41 is still read as 'A'.
        if (used >= n || s[used] < low || s[used] > high) {
            codePoint = TextUtil::kInvalidCodePoint;
            return used;
        }
        value = (value << 6) | (s[used] & 0x3Fu);
        ++used;
        // The narrowed range applies to the second byte alone; later ones may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
    }
    codePoint = value;
    return used;
}

// Changes A to Z only, independent of the locale; bytes of multi-byte characters pass through
// unchanged.
inline unsigned char foldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

} // namespace

namespace TextUtil {

bool Utf8ToWideInto(std::u16string& out, std::string_view text) {
    out.clear();
    try {
        // Enough for any input, since no sequence yields more UTF-16 units than it has bytes: four
        // bytes become two units.
        out.reserve(text.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t pos = 0;
        while (pos < text.size()) {
            char32_t cp;
            pos += decodeStrict(bytes + pos, text.size() - pos, cp);
            if (cp == kInvalidCodePoint) {
                cp = kReplacement;
            }
            if (cp >= 0x10000) {
                // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper part
                // gives D83D and lower ten bits DE00.
                cp -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(cp));
            }
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

// Running out of memory gives an empty string, just as empty input does; Utf8ToWideInto tells the
// two apart.
std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    if (!Utf8ToWideInto(out, text)) {
        out.clear();
    }
    return out;
}

bool WideToUtf8Into(std::string& out, std::u16string_view text) {
    out.clear();
    try {
        // Just a starting size, as one unit can need three bytes. Later growth happens inside the
        // try block too.
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            char32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                // Joins a pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The
                // extra increment skips the second half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // A surrogate without its partner has no UTF-8 form.
                cp = kReplacement;
            }
            AppendUtf8(out, cp);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    if (!WideToUtf8Into(out, text)) {
        out.clear();
    }
    return out;
}

// Stops at the first malformed sequence; empty text is valid.
bool IsValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        pos += decodeStrict(bytes + pos, text.size() - pos, cp);
        if (cp == kInvalidCodePoint) {
            return false;
        }
    }
    return true;
}

std::string FormatToStringV(const char* format, std::va_list args) {
    std::va_list measureArgs;
    // Formatting consumes an argument list, so each of the two passes works on its own copy and
    // the caller's list stays usable.
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    // Negative means a formatting error and zero an empty result; both return an empty string.
    if (length <= 0) {
        return {};
    }
    std::string out;
    try {
        out.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::va_list formatArgs;
    va_copy(formatArgs, args);
    // The size includes the terminator, which lands on the null the string already keeps after its
    // last character.
    const int written = std::vsnprintf(out.data(), out.size() + 1, format, formatArgs);
    va_end(formatArgs);
    if (written != length) {
        return {};
    }
    return out;
}

std::string FormatToString(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string out = FormatToStringV(format, args);
    va_end(args);
    return out;
}

// Needs at least one readable byte. The lead byte and the remaining count decide the length;
// continuation bytes are masked without being checked, so C0 80 yields 0 here while decodeStrict
// rejects it.
std::size_t DecodeUtf8(const void* bytes, std::size_t remaining, char32_t* codePoint) {
    const auto* s = static_cast<const unsigned char*>(bytes);
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0 && remaining >= 2) {
        *codePoint = (static_cast<char32_t>(lead & 0x1F) << 6) | (s[1] & 0x3Fu);
        return 2;
    }
    if ((lead & 0xF0) == 0xE0 && remaining >= 3) {
        *codePoint = (static_cast<char32_t>(lead & 0x0F) << 12) |
                     (static_cast<char32_t>(s[1] & 0x3F) << 6) | (s[2] & 0x3Fu);
        return 3;
    }
    if ((lead & 0xF8) == 0xF0 && lead <= 0xF4 && remaining >= 4) {
        *codePoint = (static_cast<char32_t>(lead & 0x07) << 18) |
                     (static_cast<char32_t>(s[1] & 0x3F) << 12) |
                     (static_cast<char32_t>(s[2] & 0x3F) << 6) | (s[3] & 0x3Fu);
        return 4;
    }
    *codePoint = kInvalidCodePoint;
    // Advancing by one lets a caller's loop move past a bad lead byte or a truncated sequence.
    return 1;
}

// Picks the shortest form: U+20AC becomes E2 82 AC. Values above U+10FFFF become U+FFFD.
// Surrogates are not filtered here; WideToUtf8Into replaces them beforehand.
void AppendUtf8(std::string& text, char32_t cp) {
    if (cp <= 0x7F) {
        text.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        text.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        text.append("\xEF\xBF\xBD");
    }
}

void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement) {
    // An empty search string would match at every position.
    if (search.empty() || text.empty()) {
        return;
    }
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Continuing after the inserted text keeps replacements from being searched again, so
        // turning "a" into "aa" ends.
        pos += replacement.size();
    }
}

// The whole text must match: '?' stands for one byte and '*' for any run, including none. Case
// folding covers ASCII only.
bool WildcardMatch(std::string_view text, std::string_view pattern, bool ignoreCase) {
    auto same = [ignoreCase](char a, char b) {
        const auto ua = static_cast<unsigned char>(a);
        const auto ub = static_cast<unsigned char>(b);
        return ignoreCase ? foldAscii(ua) == foldAscii(ub) : ua == ub;
    };
    std::size_t t = 0;
    std::size_t p = 0;
    // Up to the first star every character must match in place.
    while (t < text.size() && (p >= pattern.size() || pattern[p] != '*')) {
        if (p >= pattern.size() || (pattern[p] != '?' && !same(pattern[p], text[t]))) {
            return false;
        }
        ++p;
        ++t;
    }
    // After a star, remember where to retry from when a later character fails.
    std::size_t starPattern = std::string_view::npos;
    std::size_t retryText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            ++p;
            if (p >= pattern.size()) {
                return true;
            }
            // The star is first tried as empty; retryText is where matching resumes if that fails.
            // For "abcbd" and "a*bd", the 'b' at 1 matches but 'c' does not fit 'd', so the
            // retries at 2 and then 3 lead to success.
            starPattern = p;
            retryText = t + 1;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else {
            // starPattern is set by now, because the first loop leaves text over only when it
            // stopped at a star. Returning to the latest star is enough; earlier ones need no
            // retry.
            p = starPattern;
            t = retryText++;
        }
    }
    // With the text used up, trailing stars match nothing; any other leftover pattern character
    // means no match.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p >= pattern.size();
}

} // namespace TextUtil
