/*
 * Describes the text on three HUD sheets and renders a coverage mask for each piece of it. The
 * main sheet has a fixed list of items, while the two name sheets are stored as lines of words
 * with column boundaries that splitHudNameLines cuts into items. ensureHudSheets is the entry
 * point: it builds everything on first use and then hands out the same vector.
 */
#include "platform/text_mask.h"
#include "qngs/hud.h"

#include <cstring>
#include <list>
#include <mutex>
#include <string>

namespace qnhud {
namespace {

// The words are the names the game's own sheets show; the tree carries no
// copy of the game, so they stay empty and their places keep the enlarged
// artwork. The positions, counts and styles are the sheets' own.
constexpr const char* kNoWord = "";

// Each item holds its text, left and right column, top and bottom row, and style.
constexpr HudSheetItem kMainSheetItems[16] = {
    {kNoWord, 320, 353, 0, 23, 0},   {kNoWord, 353, 389, 0, 23, 0}, {kNoWord, 390, 430, 0, 23, 0},
    {kNoWord, 432, 455, 0, 23, 0},   {kNoWord, 455, 482, 0, 23, 0}, {"0", 368, 380, 32, 50, 1},
    {"1", 381, 389, 32, 50, 1},      {"2", 392, 403, 32, 50, 1},    {"3", 404, 415, 32, 50, 1},
    {"4", 417, 428, 32, 50, 1},      {"5", 429, 440, 32, 50, 1},    {"6", 441, 452, 32, 50, 1},
    {"7", 453, 464, 32, 50, 1},      {"8", 465, 476, 32, 50, 1},    {"9", 477, 488, 32, 50, 1},
    {kNoWord, 416, 460, 96, 121, 0},
};

// n empty words, as n - 1 single blanks.
constexpr const char* k9 = "        ";
constexpr const char* k13 = "            ";
constexpr const char* k14 = "             ";

std::mutex gWordsMutex;
// Items hold bare pointers to these strings. A list never moves its elements, whereas a growing
// vector would move short strings and leave those pointers dangling. Entries are never removed, so
// the pointers last as long as the list.
std::list<std::string> gWords;

const char* keepWord(std::string word) {
    std::lock_guard lock(gWordsMutex);
    return gWords.emplace_back(std::move(word)).c_str();
}

} // namespace

const HudNameEntry kHudNameTable[2] = {
    {kNameSheetAHash,
     {{0, 31, k14, {0, 31, 63, 111, 136, 166, 200, 246, 280, 302, 342, 381, 414, 462, 498}},
      {32, 68, k9, {0, 55, 110, 165, 248, 304, 360, 408, 453, 501}},
      {72, 103, k13, {0, 32, 61, 102, 151, 198, 224, 248, 279, 320, 351, 390, 455, 495}}}},
    {kNameSheetBHash,
     {{0, 36, k9, {0, 39, 86, 135, 221, 270, 326, 374, 421, 473}},
      {40, 71, k14, {0, 24, 89, 133, 160, 199, 232, 256, 287, 335, 359, 385, 415, 439, 477}},
      {72, 105, k13, {0, 41, 69, 105, 134, 175, 206, 232, 278, 327, 373, 413, 471, 496}}}},
};

// Word k of a line takes the columns from boundary k to boundary k + 1: "AB CD" with boundaries 0,
// 31, 63 gives AB 0 to 31 and CD 31 to 63. Each single blank ends a word, so two in a row produce
// an empty word that uses up its own span.
std::vector<HudSheetItem> splitHudNameLines(const HudNameEntry& entry) {
    std::vector<HudSheetItem> items;
    for (const HudNameLine& line : entry.lines) {
        if (line.words == nullptr || *line.words == '\0') {
            continue;
        }
        const char* start = line.words;
        // Words beyond the line's 15 spans have no boundaries and are dropped.
        for (int k = 0; k < 15; ++k) {
            const char* blank = std::strchr(start, ' ');
            const std::size_t length = blank ? std::size_t(blank - start) : std::strlen(start);
            items.push_back({keepWord(std::string(start, length)), line.boundaries[k],
                             line.boundaries[k + 1], line.y0, line.y1, 0});
            if (blank == nullptr) {
                break;
            }
            start = blank + 1;
        }
    }
    return items;
}

HudTextMask renderHudTextMask(const char* text, std::uint32_t style) {
    const platform::TextCoverage drawn = platform::renderTextCoverage(
        text, style == 0 ? platform::TextFace::BoldSerif : platform::TextFace::RegularSans, 112);
    HudTextMask mask;
    mask.width = drawn.width;
    mask.height = drawn.height;
    mask.coverage = drawn.coverage;
    return mask;
}

void buildHudSheets(std::vector<HudSheet>& sheets) {
    sheets.assign(3, HudSheet{});
    sheets[0].items.assign(std::begin(kMainSheetItems), std::end(kMainSheetItems));
    sheets[1].items = splitHudNameLines(kHudNameTable[0]);
    sheets[2].items = splitHudNameLines(kHudNameTable[1]);
    for (HudSheet& sheet : sheets) {
        for (const HudSheetItem& item : sheet.items) {
            // Masks are appended in item order, so masks[i] belongs to items[i]; reordering one
            // list alone would break the pairing.
            sheet.masks.push_back(renderHudTextMask(item.text, item.style));
        }
    }
}

std::vector<HudSheet>& ensureHudSheets() {
    static std::vector<HudSheet> sheets;
    static std::once_flag once;
    // Threads that arrive during the first build wait for it to finish. If the build throws, the
    // next caller starts it again.
    std::call_once(once, [] { buildHudSheets(sheets); });
    return sheets;
}

} // namespace qnhud

// Compares against the three known hashes only, so it neither builds the sheets nor loads the
// maps.
bool qnIsHudTexture(std::uint64_t hash) {
    return hash == qnhud::kMainHudHash || hash == qnhud::kNameSheetAHash ||
           hash == qnhud::kNameSheetBHash;
}
