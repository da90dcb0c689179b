#pragma once

// Text helpers: UTF-8 <-> UTF-16 conversion, printf-style formatting into
// strings, UTF-8 code points, replacement and wildcard matching.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace TextUtil {

// The code point DecodeUtf8 gives for a byte that does not start a sequence.
constexpr char32_t kInvalidCodePoint = 0xFFFFFFFFu;

// UTF-8 to UTF-16. Invalid sequences become U+FFFD, one per maximal invalid
// subsequence, as the system converter does; the conversion itself does not
// fail.
std::u16string Utf8ToWide(std::string_view text);
bool Utf8ToWideInto(std::u16string& out, std::string_view text);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);
bool WideToUtf8Into(std::string& out, std::u16string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// printf-style formatting into a new string; empty when the text is empty or
// formatting fails.
std::string FormatToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatToStringV(const char* format, std::va_list args)
    __attribute__((format(printf, 1, 0)));

// Decodes one code point from the lead byte and the number of bytes that
// remain; continuation bytes are not checked. Stores the code point
// (kInvalidCodePoint for a bad or cut-short sequence) and returns the bytes
// used (1 for a bad sequence). `remaining` must be at least 1.
std::size_t DecodeUtf8(const void* bytes, std::size_t remaining, char32_t* codePoint);

// Appends the code point in UTF-8; anything above U+10FFFF appends U+FFFD.
void AppendUtf8(std::string& text, char32_t codePoint);

// Replaces every occurrence of `search`, left to right, never searching inside
// an inserted replacement. An empty `search` changes nothing.
void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement);

// Whether the whole text matches the pattern: '*' any run of characters,
// '?' exactly one. Bytes are compared singly; ignoreCase folds ASCII letters.
bool WildcardMatch(std::string_view text, std::string_view pattern, bool ignoreCase);

} // namespace TextUtil
