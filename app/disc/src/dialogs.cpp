/*
 * Puts the program's messages, questions and file pickers in front of a DialogHost, and converts
 * between UTF-8 and UTF-16. Each dialog function comes in two forms: the short one passes
 * systemDialogs() to the one that takes a host, so tests can supply their own. VX_NO_MESSAGE_BOX
 * silences messages and answers questions with no, but the browse functions don't look at it. The
 * validity check and the wide conversion share one sequence decoder, so they agree on what is
 * malformed.
 */
#include "veskar2/dialogs.h"
#include "platform/env_switches.h"

#include <cstdint>
#include <cstdlib>

namespace veskar2 {
namespace {

constexpr std::string_view kCaption = "Veskar II PC";

// The length of the well-formed UTF-8 sequence at `at` and its code point,
// or 0 when the bytes there are malformed.
std::size_t utf8Sequence(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms and F5 upwards only values past U+10FFFF, so they
    // fall through to the 0 below, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut short at the end never
    // indexes past the text.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (b & 0x3F);
    }
    // `min` catches overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800. The upper
    // limit matters for a lead of F4, the surrogate range for a lead of ED.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

void showMessage(std::string_view text, bool error) {
    showMessage(systemDialogs(), text, error);
}

void showMessage(DialogHost& host, std::string_view text, bool error) {
    if (env::on("VX_NO_MESSAGE_BOX")) {
        return;
    }
    host.showBox(kCaption, text, error ? BoxIcon::error : BoxIcon::information, BoxButtons::ok);
}

bool askYesNo(std::string_view question) {
    return askYesNo(systemDialogs(), question);
}

bool askYesNo(DialogHost& host, std::string_view question) {
    // With no one to ask, the answer is no, so a caller must make "no" the choice that changes
    // nothing.
    if (env::on("VX_NO_MESSAGE_BOX")) {
        return false;
    }
    return host.showBox(kCaption, question, BoxIcon::question, BoxButtons::yesNo);
}

std::filesystem::path browseForDiscImage(const std::filesystem::path& initialFolder) {
    return browseForDiscImage(systemDialogs(), initialFolder);
}

std::filesystem::path browseForDiscImage(DialogHost& host,
                                         const std::filesystem::path& initialFolder) {
    return host.pickFile("Choose your Veskar II (USA) disc image", initialFolder,
                         {{"Disc images (*.iso)", "*.iso"}, {"All files (*.*)", "*.*"}});
}

bool browseForSaveFile(std::filesystem::path& chosen) {
    return browseForSaveFile(systemDialogs(), chosen);
}

bool browseForSaveFile(DialogHost& host, std::filesystem::path& chosen) {
    std::filesystem::path picked =
        host.pickFile("Choose a PS2 memory card image (Orvex .ps2) or a PSU save", {},
                      {{"PS2 memory card or save (*.ps2;*.mc2;*.mcd;*.bin;*.psu)",
                        "*.ps2;*.mc2;*.mcd;*.bin;*.psu"},
                       {"All files (*.*)", "*.*"}});
    // An empty path means cancelled; `chosen` then keeps its earlier value.
    if (picked.empty()) {
        return false;
    }
    chosen = std::move(picked);
    return true;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8Sequence(text, at, code);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::u16string utf8ToWide(std::string_view text) {
    std::u16string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        std::size_t length = utf8Sequence(text, at, code);
        // Only one byte is skipped, so decoding resumes at the next one and FF FE gives two
        // replacement characters.
        if (length == 0) {
            code = 0xFFFD;
            length = 1;
        }
        // A surrogate pair: U+1F3AE less 0x10000 is 0xF3AE, whose upper bits 0x3C give D83C and
        // lower ten bits 0x3AE give DFAE.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        at += length;
    }
    return out;
}

std::string pathToUtf8(const std::filesystem::path& path) {
    // The native form is a byte string here and is passed on without conversion or a validity
    // check.
    return path.native();
}

} // namespace veskar2
