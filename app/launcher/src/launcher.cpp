#include "veskar2/launcher.h"
#include "veskar2/launcher_screen.h"

#include "media/media.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/shell_helpers.h"
#include "veskar2/asset_steps.h"
#include "veskar2/player_services.h"
#include "veskar2/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace veskar2 {

namespace {

namespace media = veskar2::media;
using media::Color;
using media::Point;

constexpr Color kGold{226, 184, 104, 255};
constexpr Color kBronze{150, 112, 58, 255};
constexpr Color kCream{244, 230, 198, 255};
constexpr Color kTan{186, 164, 128, 255};
constexpr Color kGrey{112, 98, 80, 255};
constexpr Color kRed{142, 28, 20, 255};
constexpr Color kNight{14, 10, 8, 255};

constexpr const char* kKeyLine =
    "Up / Down  select      Left / Right  change      Enter  confirm      Esc  back";

// Set and not empty, as the rows of the launcher's switches say.
bool environmentSet(env::Name name, const char*& value) {
    value = env::text(name);
    return value != nullptr && value[0] != '\0';
}

const char* pageWord(int page) {
    switch (page) {
    case kPageKeyboard:
        return "K E Y B O A R D";
    case kPageController:
        return "C O N T R O L L E R";
    case kPageGraphics:
        return "G R A P H I C S";
    case kPageMouse:
        return "M O U S E";
    default:
        return "P C";
    }
}

// The layout of one pass, in pixels.
struct Layout {
    float s = 1.0f;
    float top = 0.0f;
    float rowHeight = 0.0f;
    int visible = 0;
    float panelWidth = 0.0f;
    float x0 = 0.0f;
    float panelHeight = 0.0f;
    float fontSize = 0.0f;
    float rowsTop() const { return top + 14.0f * s; }
};

Layout layoutFor(float width, float height, float textScale, int rows) {
    Layout l;
    l.s = std::min(width / 1280.0f, height / 800.0f);
    l.top = 190.0f * l.s;
    const float space = height - 300.0f * l.s;
    l.rowHeight = textScale * std::min(40.0f * l.s, space / static_cast<float>(rows));
    l.visible = rows;
    if (space + 1.0f < static_cast<float>(rows) * l.rowHeight) {
        l.visible = std::clamp(static_cast<int>(std::floor(space / l.rowHeight)), 4, rows);
    }
    l.panelWidth = std::min(width - 24.0f, 760.0f * l.s * textScale);
    l.x0 = (width - l.panelWidth) / 2.0f;
    l.panelHeight = static_cast<float>(l.visible) * l.rowHeight + 28.0f * l.s;
    l.fontSize = std::min(26.0f * l.s * textScale, 0.62f * l.rowHeight);
    return l;
}

void drawCentred(const media::Typeface& font, std::string_view text, float centreX, float top,
                 float size, float spacing, Color color) {
    const float width = font.measure(text, size, spacing);
    font.draw(text, {centreX - width / 2.0f, top}, size, spacing, color);
}

void drawHillLayer(float width, float height, float base, float amplitude, float phase,
                   Color color) {
    constexpr int kSegments = 96;
    const auto edge = [&](float x) {
        const float u = 6.2831f * x / width;
        return base - (0.55f * std::sin(1.3f * u + phase) + 0.3f * std::sin(3.1f * u + 2 * phase) +
                       0.15f * std::sin(7.7f * u + 3 * phase) + 0.6f) *
                          amplitude;
    };
    for (int i = 0; i < kSegments; ++i) {
        const float xa = width * static_cast<float>(i) / kSegments;
        const float xb = width * static_cast<float>(i + 1) / kSegments;
        const float ya = edge(xa);
        const float yb = edge(xb);
        media::fillTriangle({xa, ya}, {xa, height}, {xb, height}, color);
        media::fillTriangle({xa, ya}, {xb, height}, {xb, yb}, color);
    }
}

void drawPage(const Settings& settings, const LauncherState& state, const LauncherFonts& fonts,
              const Layout& l, float width, float height, double backgroundTime) {
    const float s = l.s;
    const int rows = launcherPageRows(state.page);
    media::clearFrame(kNight);
    drawLauncherBackground(width, height, static_cast<float>(backgroundTime));
    drawLauncherTitle(fonts.bold, "VESKAR II", width / 2.0f, 34.0f * s, 92.0f * s);

    // The page word between its lines and diamonds.
    const char* word = pageWord(state.page);
    const float wordWidth = fonts.regular.measure(word, 24.0f * s, 2.0f * s);
    const float wordLeft = width / 2.0f - wordWidth / 2.0f;
    const float wordRight = width / 2.0f + wordWidth / 2.0f;
    fonts.regular.draw(word, {wordLeft, 132.0f * s}, 24.0f * s, 2.0f * s, kCream);
    const float lineY = 145.0f * s;
    media::drawLine({wordLeft - 150.0f * s, lineY}, {wordLeft - 18.0f * s, lineY}, 1.5f, kBronze);
    media::drawLine({wordRight + 18.0f * s, lineY}, {wordRight + 150.0f * s, lineY}, 1.5f, kBronze);
    drawDiamond(wordLeft - 155.0f * s, lineY, 4.0f * s, kGold);
    drawDiamond(wordRight + 155.0f * s, lineY, 4.0f * s, kGold);

    // The panel.
    const media::Rect panel{l.x0, l.top, l.panelWidth, l.panelHeight};
    media::fillRect(panel, {8, 6, 5, 190});
    media::drawRectLines(panel, 2.0f, kBronze);
    media::drawRectLines({panel.x + 6, panel.y + 6, panel.width - 12, panel.height - 12}, 1.0f,
                         {150, 112, 58, 120});
    const float panelBottom = l.top + l.panelHeight;
    for (const Point corner :
         {Point{panel.x, panel.y}, Point{panel.x + panel.width, panel.y},
          Point{panel.x, panelBottom}, Point{panel.x + panel.width, panelBottom}}) {
        drawDiamond(corner.x, corner.y, 7.0f, kGold);
    }

    // Scroll marks.
    const float cx = width / 2.0f;
    if (state.scroll > 0) {
        media::fillTriangle({cx, l.top + 3.0f * s}, {cx - 7.0f * s, l.top + 11.0f * s},
                            {cx + 7.0f * s, l.top + 11.0f * s}, kBronze);
    }
    if (state.scroll + l.visible < rows) {
        media::fillTriangle({cx - 7.0f * s, panelBottom - 11.0f * s}, {cx, panelBottom - 3.0f * s},
                            {cx + 7.0f * s, panelBottom - 11.0f * s}, kBronze);
    }

    const bool steppable =
        state.page == kPageMain || state.page == kPageGraphics || state.page == kPageMouse;
    const float right = l.x0 + l.panelWidth - 40.0f * s;
    const float f = l.fontSize;
    for (int j = 0; j < l.visible; ++j) {
        const int row = state.scroll + j;
        if (row >= rows) {
            break;
        }
        const float y = l.rowsTop() + static_cast<float>(j) * l.rowHeight;
        const bool selected = row == state.selected;
        const bool greyed = state.page == kPageMain && mainRowGreyed(settings, row);
        const bool gilded = state.page == kPageMain && (row == kRowStartGame || row == kRowQuit);
        if (selected) {
            media::fillRectGradientH({l.x0 + 10.0f * s, y, l.panelWidth - 20.0f * s, l.rowHeight},
                                     {142, 28, 20, 200}, {60, 12, 10, 60});
            drawDiamond(l.x0 + 24.0f * s, y + l.rowHeight / 2.0f, 5.0f * s, kGold);
        }
        const float textTop = y + (l.rowHeight - f) / 2.0f;
        const Color labelColour = greyed               ? kGrey
                                  : selected && gilded ? kGold
                                  : selected           ? kCream
                                                       : kTan;
        (gilded ? fonts.bold : fonts.regular)
            .draw(launcherRowLabel(state, row), {l.x0 + 42.0f * s, textTop}, f, 0.5f, labelColour);

        const std::string value = launcherRowValue(settings, state, row);
        if (value.empty()) {
            continue;
        }
        const Color valueColour = greyed                  ? kGrey
                                  : state.captured == row ? kRed
                                  : selected              ? kCream
                                                          : kTan;
        if (value == ">") {
            const float w = fonts.regular.measure(value, f, 0.5f);
            fonts.regular.draw(value, {right - w, textTop}, f, 0.5f, selected ? kGold : kBronze);
        } else if (steppable) {
            const float w = fonts.regular.measure("<", f, 0.0f);
            const float valueWidth = fonts.regular.measure(value, f, 0.5f);
            const Color arrows = selected && !greyed ? kGold : kBronze;
            fonts.regular.draw(">", {right - w, textTop}, f, 0.0f, arrows);
            fonts.regular.draw(value, {right - w - 14.0f * s - valueWidth, textTop}, f, 0.5f,
                               valueColour);
            fonts.regular.draw("<", {right - w - 28.0f * s - valueWidth - w, textTop}, f, 0.0f,
                               arrows);
        } else {
            const float w = fonts.regular.measure(value, f, 0.5f);
            fonts.regular.draw(value, {right - w, textTop}, f, 0.5f, valueColour);
        }
    }

    const LauncherHelpLines help = layoutLauncherHelp(
        fonts.italic, launcherHelpLine(settings, state), width, height, panelBottom);
    for (std::size_t i = 0; i < help.lines.size(); ++i) {
        drawCentred(fonts.italic, help.lines[i], cx,
                    help.top + static_cast<float>(i) * help.lineHeight, help.size, help.spacing,
                    kTan);
    }
    drawCentred(fonts.regular, kKeyLine, cx, launcherKeyLineTop(width, height), 16.0f * s, 1.0f,
                kBronze);
}

// Everything drawPage shows but the background: the page changes on screen
// exactly when this text does.
std::string pageContents(const Settings& settings, const LauncherState& state, const Layout& l,
                         float width, float height) {
    std::string key = std::to_string(width) + 'x' + std::to_string(height) + ' ' +
                      std::to_string(l.s) + ' ' + std::to_string(l.rowHeight) + ' ' +
                      std::to_string(state.page) + ' ' + std::to_string(state.selected) + ' ' +
                      std::to_string(state.scroll) + ' ' + std::to_string(state.captured) + '\n';
    const int rows = launcherPageRows(state.page);
    for (int row = state.scroll; row < std::min(rows, state.scroll + l.visible); ++row) {
        key += launcherRowLabel(state, row);
        key += '\t';
        key += launcherRowValue(settings, state, row);
        key += state.page == kPageMain && mainRowGreyed(settings, row) ? "\tgrey\n" : "\n";
    }
    key += launcherHelpLine(settings, state);
    return key;
}

// VX_LAUNCHER_SHOT's picture, under the name's last component in the program's folder.
void writeLauncherShot(const char* name, const media::Picture& picture) {
    const std::filesystem::path file = std::filesystem::path(name).filename();
    if (file.extension() != ".png") {
        log::print(log::blocks::launcher,
                   "VX_LAUNCHER_SHOT: only .png pictures are written, not %s\n", name);
        return;
    }
    media::writePng(exeFolder() / file, picture);
}

} // namespace

std::filesystem::path launcherFontFile(std::string_view name) {
    const std::filesystem::path pagella = "/usr/share/texmf/fonts/opentype/public/tex-gyre";
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
    if (name == "pala.ttf") {
        return pagella / "texgyrepagella-regular.otf";
    }
    if (name == "palab.ttf") {
        return pagella / "texgyrepagella-bold.otf";
    }
    if (name == "palai.ttf") {
        return pagella / "texgyrepagella-italic.otf";
    }
    if (name == "georgia.ttf") {
        return dejavu / "DejaVuSerif.ttf";
    }
    if (name == "georgiab.ttf") {
        return dejavu / "DejaVuSerif-Bold.ttf";
    }
    if (name == "georgiai.ttf") {
        return dejavu / "DejaVuSerif-Italic.ttf";
    }
    return {};
}

media::Typeface loadLauncherFont(std::string_view name, int) {
    // Every size is rendered as it is asked for, so the size the font was
    // designed to be loaded at needs no atlas here.
    media::Typeface font;
    const std::filesystem::path file = launcherFontFile(name);
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec) || !font.load(file)) {
        font.loadDefault();
    }
    return font;
}

LauncherFonts loadLauncherFonts() {
    std::error_code ec;
    const bool palatino = std::filesystem::is_regular_file(launcherFontFile("pala.ttf"), ec);
    LauncherFonts fonts;
    fonts.regular = loadLauncherFont(palatino ? "pala.ttf" : "georgia.ttf", 48);
    fonts.bold = loadLauncherFont(palatino ? "palab.ttf" : "georgiab.ttf", 128);
    fonts.italic = loadLauncherFont(palatino ? "palai.ttf" : "georgiai.ttf", 48);
    return fonts;
}

float launcherPanelBottom(float width, float height, float textScale, int rows) {
    const Layout l = layoutFor(width, height, textScale, rows);
    return l.top + l.panelHeight;
}

float launcherKeyLineTop(float width, float height) {
    return height - 30.0f * layoutFor(width, height, 1.0f, 1).s;
}

namespace {

// The text's words in lines no wider than `room` at this size; a word wider
// than the room has a line of its own.
std::vector<std::string> wrapWords(const media::Typeface& font, std::string_view text, float size,
                                   float spacing, float room) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        std::string longer = line.empty() ? std::string(word) : line + ' ' + std::string(word);
        if (!line.empty() && font.measure(longer, size, spacing) > room) {
            lines.push_back(std::move(line));
            longer = std::string(word);
        }
        line = std::move(longer);
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace

LauncherHelpLines layoutLauncherHelp(const media::Typeface& italic, std::string_view text,
                                     float width, float height, float panelBottom) {
    const float s = layoutFor(width, height, 1.0f, 1).s;
    LauncherHelpLines help;
    help.spacing = 0.3f;
    help.top = panelBottom + 16.0f * s;
    const float fullSize = 21.0f * s;
    const float room = width - 2.0f * 20.0f * s;
    const float depth = std::max(launcherKeyLineTop(width, height) - 4.0f * s - help.top, 1.0f);
    constexpr float kPitch = 1.15f;
    // One, two or three lines, whichever shows the text largest: the size a
    // count of lines leaves in the depth, made smaller until the words fit
    // in that many lines.
    for (std::size_t count = 1; count <= 3; ++count) {
        const float n = static_cast<float>(count);
        float size = std::min(fullSize, depth / (kPitch * (n - 1.0f) + 1.0f));
        std::vector<std::string> lines = wrapWords(italic, text, size, help.spacing, room);
        const auto fits = [&] {
            if (lines.size() > count) {
                return false;
            }
            for (const std::string& line : lines) {
                if (italic.measure(line, size, help.spacing) > room) {
                    return false;
                }
            }
            return true;
        };
        for (int step = 0; step < 80 && !fits(); ++step) {
            size *= 0.96f;
            lines = wrapWords(italic, text, size, help.spacing, room);
        }
        if (fits() && size > help.size) {
            help.size = size;
            help.lines = std::move(lines);
        }
    }
    help.lineHeight = kPitch * help.size;
    return help;
}

void drawDiamond(float x, float y, float a, Color color) {
    media::fillTriangle({x, y - a}, {x - a, y}, {x + a, y}, color);
    media::fillTriangle({x - a, y}, {x, y + a}, {x + a, y}, color);
}

double launcherBackgroundStepSeconds(float width, float height) {
    // The fastest tick ends: ring 6 at 1 degree a second and ring 4 at 1.5,
    // both 6 ring steps x degrees a second from the centre.
    const double step = 0.62 * std::max(width, height) / 7.0;
    const double pixelsPerSecond = 6.0 * step * 3.14159265 / 180.0;
    return pixelsPerSecond > 0.0 ? 1.0 / pixelsPerSecond : 1.0;
}

double launcherBackgroundSpeed(double idleSeconds) {
    // A launcher left open turns its rings at a fortieth of their speed: a
    // frame every few seconds instead of several a second, which keeps its
    // drawing (in software where no GPU draws) near no load at all.
    constexpr double kIdleAfter = 5.0;
    constexpr double kIdleSpeed = 1.0 / 40.0;
    return idleSeconds < kIdleAfter ? 1.0 : kIdleSpeed;
}

void drawLauncherBackground(float width, float height, float time) {
    media::fillRectGradientV({0, 0, width, 0.6f * height}, {40, 26, 18, 255}, {22, 15, 11, 255});
    media::fillRectGradientV({0, 0.6f * height, width, 0.4f * height + 1.0f}, {22, 15, 11, 255},
                             {14, 10, 8, 255});

    const Point centre{0.5f * width, 0.58f * height};
    const float radius = 0.62f * std::max(width, height);
    const float step = radius / 7.0f;
    for (int i = 1; i <= 7; ++i) {
        const float r = static_cast<float>(i) * step;
        media::drawRing(centre, r - 1.0f, r + 0.6f, 0.0f, 360.0f, 180, {200, 160, 96, 22});
    }
    const struct {
        int ring;
        int ticks;
        float offset;
    } circles[] = {{2, 48, -time}, {4, 96, 1.5f * time}, {6, 144, -time}};
    for (const auto& c : circles) {
        const float r = static_cast<float>(c.ring) * step;
        for (int k = 0; k < c.ticks; ++k) {
            const float angle =
                (static_cast<float>(k) * 360.0f / static_cast<float>(c.ticks) + c.offset) *
                3.14159265f / 180.0f;
            const float length = step * (k % 4 == 0 ? 0.45f : 0.2f);
            const float dx = std::cos(angle);
            const float dy = std::sin(angle);
            media::drawLine({centre.x + dx * r, centre.y + dy * r},
                            {centre.x + dx * (r - length), centre.y + dy * (r - length)}, 1.0f,
                            {200, 160, 96, 18});
        }
    }

    drawHillLayer(width, height, 0.80f * height, 0.16f * height, 0.7f, {30, 22, 17, 200});
    drawHillLayer(width, height, 0.88f * height, 0.12f * height, 2.3f, {20, 15, 12, 230});
    drawHillLayer(width, height, 0.95f * height, 0.08f * height, 4.1f, {12, 9, 7, 255});

    media::fillRectGradientH({0, 0, 0.2f * width, height}, {0, 0, 0, 160}, {0, 0, 0, 0});
    media::fillRectGradientH({width - 0.2f * width, 0, 0.2f * width + 1.0f, height}, {0, 0, 0, 0},
                             {0, 0, 0, 160});
}

void drawLauncherTitle(const media::Typeface& bold, std::string_view text, float centreX, float top,
                       float size) {
    const float spacing = 0.12f * size;
    const float x = centreX - bold.measure(text, size, spacing) / 2.0f;
    for (int r = 3; r >= 1; --r) {
        const Color glow{255, 214, 150, static_cast<std::uint8_t>(26 / r)};
        for (int k = 0; k < 8; ++k) {
            const float angle = static_cast<float>(k) * 45.0f * 3.14159265f / 180.0f;
            const float d = static_cast<float>(r) * size * 0.018f;
            bold.draw(text, {x + std::cos(angle) * d, top + std::sin(angle) * d}, size, spacing,
                      glow);
        }
    }
    bold.draw(text, {x + 0.03f * size, top + 0.04f * size}, size, spacing, {0, 0, 0, 190});
    bold.draw(text, {x, top}, size, spacing, kGold);
}

namespace {

// The window's size at opening: VX_LAUNCHER_SIZE ("WxH") where it reads as
// two numbers, else 1280x800, within the sizes the window may take.
struct WindowSize {
    int width = 1280;
    int height = 800;
};

WindowSize launcherWindowSize() {
    WindowSize size;
    const char* value = nullptr;
    if (environmentSet("VX_LAUNCHER_SIZE", value)) {
        int w = 0;
        int h = 0;
        if (std::sscanf(value, "%dx%d", &w, &h) == 2) {
            size.width = w;
            size.height = h;
        }
    }
    size.width = std::clamp(size.width, 800, 7680);
    size.height = std::clamp(size.height, 560, 4320);
    return size;
}

// False when no window opens.
bool openLauncherWindow(WindowSize size) {
    media::WindowOptions options;
    options.width = size.width;
    options.height = size.height;
    options.title = "Veskar II PC";
    options.resizable = true;
    options.vsync = true;
    options.minWidth = 800;
    options.minHeight = 560;
    options.multisamples = 4;
    if (!media::openWindow(options)) {
        return false;
    }
    // Escape is the launcher's "back", never a way out.
    media::setExitKey(media::KeyNull);
    media::setTargetFps(60);
    return true;
}

// VX_LAUNCHER_SEL: the row selected at opening, which hovering then leaves alone.
void selectFromEnvironment(LauncherState& state) {
    const char* value = nullptr;
    if (environmentSet("VX_LAUNCHER_SEL", value)) {
        state.selected = std::clamp(std::atoi(value), 0, 31);
        state.selectionFromEnvironment = true;
    }
}

// VX_LAUNCHER_SHOT: the 30th pass's picture is taken, and written at the
// 31st, which closes the launcher.
struct LauncherShot {
    const char* name = nullptr;
    bool wanted = false;
    media::Picture picture;
};

LauncherShot launcherShotFromEnvironment() {
    LauncherShot shot;
    shot.wanted = environmentSet("VX_LAUNCHER_SHOT", shot.name);
    return shot;
}

// The text size: the one main handed over (--ui-scale) until the player
// changes the setting, then the setting's, 100 to 200 per cent.
struct UiScale {
    int handedOver = 0;
    int settingAtStart = 0;
};

int uiScalePercent(UiScale& scale, const Settings& settings) {
    if (scale.handedOver != 0 && settings.uiScale != scale.settingAtStart) {
        scale.handedOver = 0;
        setLauncherUiScale(0);
    }
    return scale.handedOver >= 100 ? scale.handedOver : std::clamp(settings.uiScale, 100, 200);
}

// The selected row stays among the rows shown, and the rows shown within the page.
void keepSelectionInView(LauncherState& state, int visible, int rows) {
    state.scroll = std::min(state.scroll, state.selected);
    if (state.selected >= state.scroll + visible) {
        state.scroll = state.selected - visible + 1;
    }
    state.scroll = std::clamp(state.scroll, 0, rows - visible);
}

// What one pass saw while a binding is being captured: Escape, Backspace or
// Delete, the next pressed key and the controller's buttons 1 to 17.
CaptureInput readCaptureInput() {
    CaptureInput input;
    input.escape = media::isKeyPressed(media::KeyEscape);
    input.clear = media::isKeyPressed(media::KeyBackspace) || media::isKeyPressed(media::KeyDelete);
    input.key = media::nextKeyPressed();
    input.padPresent = media::isGamepadAvailable(0);
    for (int b = 1; b <= 17; ++b) {
        if (media::isGamepadButtonPressed(0, b)) {
            input.padPressed |= std::uint32_t{1} << b;
        }
    }
    return input;
}

// One step of the page: a key stroke, or the pass's pad and mouse input.
struct Move {
    int vertical = 0;
    int direction = 0;
    bool confirm = false;
    bool back = false;

    bool any() const { return vertical != 0 || direction != 0 || confirm || back; }
};

// The steps of one pass on the page: the rows of the page they work on and
// the action one of them chose (applyMainRow's: 1 starts the game, -1 quits).
struct PageSteps {
    Settings& settings;
    LauncherState& state;
    int rows = 0;
    int action = 0;

    // A step that chose an action or started a capture is the pass's last.
    bool open() const { return action == 0 && state.captured < 0; }
};

void applyMove(PageSteps& steps, const Move& move) {
    Settings& settings = steps.settings;
    LauncherState& state = steps.state;
    if (move.vertical < 0) {
        state.selected = (state.selected + steps.rows - 1) % steps.rows;
    } else if (move.vertical > 0) {
        state.selected = (state.selected + 1) % steps.rows;
    }
    const int direction = move.direction;
    const bool confirm = move.confirm;
    const bool back = move.back;
    switch (state.page) {
    case kPageMain:
        if (back) {
            state.selected = kRowQuit;
        } else if ((direction != 0 || confirm) && !mainRowGreyed(settings, state.selected)) {
            steps.action = applyMainRow(settings, state, state.selected, direction, confirm);
        }
        break;
    case kPageGraphics:
        if (back || (confirm && state.selected == 9)) {
            state.openPage(kPageMain, kRowGraphics);
        } else if (direction != 0) {
            applyGraphicsRow(settings, state, state.selected, direction);
        }
        break;
    case kPageMouse:
        if (back || (confirm && state.selected == 10)) {
            state.openPage(kPageMain, kRowMouse);
        } else if (direction != 0) {
            applyMouseRow(settings, state, state.selected, direction);
        }
        break;
    default:
        if (back) {
            state.openPage(kPageMain, state.page == kPageKeyboard ? kRowKeyboardBindings
                                                                  : kRowControllerBindings);
        } else if (confirm && !confirmBindingRow(settings, state, state.selected) &&
                   state.captured >= 0) {
            // The Enter that started the capture is not its key.
            while (media::nextKeyPressed() != media::KeyNull) {
            }
        }
        break;
    }
    // A page opened by this step has its own rows for the next.
    steps.rows = launcherPageRows(state.page);
}

// The wheel scrolls three rows a notch where the page has more rows than it
// shows; the selection stays among the rows shown.
void scrollWithWheel(LauncherState& state, const Layout& l, int rows) {
    const float wheel = media::mouseWheelMove();
    if (wheel != 0.0f && l.visible < rows) {
        state.scroll =
            std::clamp(state.scroll - static_cast<int>(wheel * 3.0f), 0, rows - l.visible);
        state.selected = std::clamp(state.selected, state.scroll, state.scroll + l.visible - 1);
    }
}

// The step of a key stroke; false for a key that is no step (and for a held
// Enter or Escape's repeats).
bool strokeMove(const media::KeyEvent& stroke, Move& move) {
    switch (stroke.key) {
    case media::KeyUp:
        move.vertical = -1;
        return true;
    case media::KeyDown:
        move.vertical = 1;
        return true;
    case media::KeyLeft:
        move.direction = -1;
        return true;
    case media::KeyRight:
        move.direction = 1;
        return true;
    case media::KeyEnter:
    case media::KeyKpEnter:
    case media::KeySpace:
        if (stroke.repeat) {
            return false;
        }
        move.direction = 1;
        move.confirm = true;
        return true;
    case media::KeyEscape:
        if (stroke.repeat) {
            return false;
        }
        move.back = true;
        return true;
    default:
        return false;
    }
}

// Each key stroke since the last pass is a step of its own, in order: quick
// presses that arrive within one frame all count.
void takeKeyStrokes(PageSteps& steps) {
    media::KeyEvent stroke;
    while (steps.open() && media::nextKeyEvent(stroke)) {
        Move move;
        if (strokeMove(stroke, move)) {
            applyMove(steps, move);
        }
    }
}

// The controller's buttons pressed this pass, as keys: the D-pad moves and
// changes, the lower face button confirms, the right one goes back.
Move padMove() {
    const bool pad = media::isGamepadAvailable(0);
    const auto padPressed = [&](int button) {
        return pad && media::isGamepadButtonPressed(0, button);
    };
    Move move;
    if (padPressed(media::GamepadDpadUp)) {
        move.vertical = -1;
    }
    if (padPressed(media::GamepadDpadDown)) {
        move.vertical = 1;
    }
    if (padPressed(media::GamepadDpadLeft)) {
        move.direction = -1;
    }
    if (padPressed(media::GamepadDpadRight)) {
        move.direction = 1;
    }
    if (padPressed(media::GamepadFaceDown)) {
        move.direction = 1;
        move.confirm = true;
    }
    if (padPressed(media::GamepadFaceRight)) {
        move.back = true;
    }
    return move;
}

// Over the rows of the page the pass began on, moving the mouse selects the
// row under it, the left button confirms it and the right one changes it
// back. Each pass polls once, so the poll's motion is the motion since the
// previous pass.
void pointWithMouse(PageSteps& steps, const Layout& l, int pageBefore, Move& move) {
    LauncherState& state = steps.state;
    const Point mouse = media::mousePosition();
    const Point delta = media::mouseDelta();
    const bool moved = delta.x != 0.0f || delta.y != 0.0f;
    const float rowsTop = l.rowsTop();
    const bool overRows = state.page == pageBefore && mouse.x >= l.x0 &&
                          mouse.x < l.x0 + l.panelWidth && mouse.y >= rowsTop &&
                          mouse.y < rowsTop + static_cast<float>(l.visible) * l.rowHeight;
    if (!overRows) {
        return;
    }
    const int hovered =
        std::min(static_cast<int>(std::floor((mouse.y - rowsTop) / l.rowHeight)) + state.scroll,
                 steps.rows - 1);
    if (moved && !state.selectionFromEnvironment) {
        state.selected = hovered;
    }
    if (media::isMouseButtonPressed(media::MouseLeft)) {
        state.selected = hovered;
        move.direction = 1;
        move.confirm = true;
    } else if (media::isMouseButtonPressed(media::MouseRight)) {
        state.selected = hovered;
        move.direction = -1;
    }
}

// The page's input of one pass, in the order it is taken: the wheel, the key
// strokes, then the controller and the mouse as one step. The action chosen,
// 0 when none.
int readPageInput(Settings& settings, LauncherState& state, const Layout& l, int pageBefore,
                  int rows) {
    scrollWithWheel(state, l, rows);
    PageSteps steps{settings, state, rows};
    takeKeyStrokes(steps);
    Move move = padMove();
    pointWithMouse(steps, l, pageBefore, move);
    if (steps.open() && move.any()) {
        applyMove(steps, move);
    }
    return steps.action;
}

// The page is drawn again only when what it shows changes: input, a note,
// a tool's progress, or the background's ticks moving a pixel. The frame
// cap (or the display's refresh) bounds it from above.
constexpr double kLongestWait = 0.25;

// What the passes keep of the page drawn last. The background turns by its
// own clock, which slows down once the page has been left alone.
struct PageShown {
    std::string shown;     // the page's contents and the background's time
    std::string shownPage; // the page's contents alone
    double backgroundClock = 0.0;
    double clockAt = 0.0;
    double lastActivity = 0.0;
};

// A pass's picture: what the page shows now, and whether it is drawn.
struct PassPicture {
    std::string contents;
    bool redraw = false;
    double backgroundStep = 0.0;
    double backgroundTime = 0.0;
    double speed = 1.0;
};

// A pass that opened another page draws nothing and counts as activity; any
// other draws when its input or contents are new, or the background's time
// has moved a step (every pass while a shot is wanted).
PassPicture pictureOfPass(PageShown& page, const Settings& settings, const LauncherState& state,
                          const Layout& l, float w, float h, bool pageChanged, bool shotWanted) {
    PassPicture picture;
    picture.backgroundStep = launcherBackgroundStepSeconds(w, h);
    if (!pageChanged) {
        picture.contents = pageContents(settings, state, l, w, h);
        if (media::lastPollHadEvents() || picture.contents != page.shownPage) {
            page.lastActivity = state.now;
        }
        picture.speed = launcherBackgroundSpeed(state.now - page.lastActivity);
        page.backgroundClock += std::max(state.now - page.clockAt, 0.0) * picture.speed;
        picture.backgroundTime =
            std::floor(page.backgroundClock / picture.backgroundStep) * picture.backgroundStep;
        picture.contents += '\n' + std::to_string(picture.backgroundTime);
        picture.redraw = shotWanted || media::lastPollHadEvents() || picture.contents != page.shown;
    } else {
        page.lastActivity = state.now;
        page.backgroundClock += std::max(state.now - page.clockAt, 0.0);
    }
    page.clockAt = state.now;
    return picture;
}

// The pass's end: a drawn frame is shown; an undrawn one waits for input or
// the background's next step, no longer than kLongestWait.
void endPass(PageShown& page, PassPicture& picture, bool pageChanged) {
    if (pageChanged) {
        // Nothing drawn: the new page is drawn, and its input read, by
        // the next pass.
        media::pollEvents();
    } else if (picture.redraw) {
        page.shownPage = picture.contents.substr(0, picture.contents.rfind('\n'));
        page.shown = std::move(picture.contents);
        media::endFrame();
    } else {
        const double untilStep =
            (picture.backgroundTime + picture.backgroundStep - page.backgroundClock) /
            picture.speed;
        media::waitForEvent(std::min(untilStep, kLongestWait));
        media::pollEvents();
    }
}

// The tool steps stop with the launcher; the HUD upscaler goes on into a
// game that starts.
void closeLauncher(LauncherFonts& fonts, bool start) {
    stopHdTextureStep();
    stopMovieStep();
    if (!start) {
        stopHudUpscaler();
    }
    fonts = LauncherFonts{};
    media::closeWindow();
}

} // namespace

bool runLauncher(Settings& settings) {
    LauncherState state;
    state.resolutions = launcherResolutionList(listDisplayModes(), settings);
    if (!openLauncherWindow(launcherWindowSize())) {
        // The game cannot open a window either; its start says why.
        return true;
    }
    LauncherFonts fonts = loadLauncherFonts();
    selectFromEnvironment(state);
    LauncherShot shot = launcherShotFromEnvironment();
    UiScale scale{launcherUiScale(), settings.uiScale};

    PageShown page;
    bool start = false;
    for (;;) {
        state.now = media::timeSeconds();
        if (shot.wanted && ++state.frames == 31) {
            writeLauncherShot(shot.name, shot.picture);
            break;
        }
        if (media::windowShouldClose()) {
            break;
        }
        const float w = static_cast<float>(media::windowWidth());
        const float h = static_cast<float>(media::windowHeight());
        const int percent = uiScalePercent(scale, settings);
        const int pageBefore = state.page;
        const int rows = launcherPageRows(state.page);
        const Layout l = layoutFor(w, h, static_cast<float>(percent) / 100.0f, rows);
        keepSelectionInView(state, l.visible, rows);

        int action = 0;
        if (state.captured >= 0) {
            captureStep(settings, state, readCaptureInput());
        } else {
            action = readPageInput(settings, state, l, pageBefore, rows);
        }
        watchAssetTools(settings, state);

        const bool pageChanged = state.page != pageBefore;
        PassPicture picture =
            pictureOfPass(page, settings, state, l, w, h, pageChanged, shot.wanted);
        if (picture.redraw) {
            drawPage(settings, state, fonts, l, w, h, picture.backgroundTime);
            if (shot.wanted && state.frames == 30) {
                media::captureFrame(shot.picture);
            }
        }
        if (action != 0) {
            stopHdTextureStep();
            stopMovieStep();
            start = action > 0;
            break;
        }
        endPass(page, picture, pageChanged);
    }
    closeLauncher(fonts, start);
    return start;
}

} // namespace veskar2
