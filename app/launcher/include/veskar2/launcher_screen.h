#pragma once

// The launcher's drawing: its fonts and the pieces of its screen.

#include "media/media.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

struct LauncherFonts {
    media::Typeface regular; // labels, values, page word, key line
    media::Typeface bold;    // title, "Start Game" and "Quit"
    media::Typeface italic;  // help line
};

// This system's file for a font name of the launcher (pala.ttf, palab.ttf,
// palai.ttf: TeX Gyre Pagella; georgia.ttf, georgiab.ttf, georgiai.ttf:
// DejaVu Serif); empty for any other name.
std::filesystem::path launcherFontFile(std::string_view name);
// The named font, or the default font when its file is missing or unreadable.
media::Typeface loadLauncherFont(std::string_view name, int size);
// Palatino's three faces when the regular one is there, else Georgia's.
LauncherFonts loadLauncherFonts();

// The bottom of the rows' panel in a window of this size, at a text size
// (1 to 2) and with this many rows on the page.
float launcherPanelBottom(float width, float height, float textScale, int rows);

// The help below the panel, in a window of this size: the text at its
// italic size or smaller, wrapped at spaces into lines that each fit between
// the window's side margins, the block between the panel and the key line.
// Each line is drawn centred, the first at `top`, the next `lineHeight`
// below it.
struct LauncherHelpLines {
    std::vector<std::string> lines;
    float size = 0.0f;
    float spacing = 0.0f;
    float top = 0.0f;
    float lineHeight = 0.0f;
};
LauncherHelpLines layoutLauncherHelp(const media::Typeface& italic, std::string_view text,
                                     float width, float height, float panelBottom);
// The top of the key line at the window's foot.
float launcherKeyLineTop(float width, float height);

void drawDiamond(float x, float y, float halfSize, media::Color color);
void drawLauncherBackground(float width, float height, float timeSeconds);
// The time the background's turning ticks take to move one pixel: drawn more
// often, it would show the same picture.
double launcherBackgroundStepSeconds(float width, float height);
// How fast the background turns (1 is its full speed) after the page has
// shown no change and had no input for `idleSeconds`.
double launcherBackgroundSpeed(double idleSeconds);
void drawLauncherTitle(const media::Typeface& bold, std::string_view text, float centreX, float top,
                       float size);

} // namespace veskar2
