#pragma once

// The launcher and the in-game player layer: the player's bindings, mouse,
// rumble, window preferences, hot keys, screenshots and notes around the
// runtime, and the memory-card backup at start. The launcher is
// app/launcher's.

#include "veskar2/mouse_pad.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

class PS2Runtime;

namespace veskar2 {

struct Settings;

// Shows the launcher until the user starts the game (true) or quits (false);
// changes the settings in place.
bool runLauncher(Settings& settings);

// What a pad read sees of the host's devices: the held keys (the media
// layer's key codes), the first controller and its held buttons.
struct HeldInput {
    bool (*keyDown)(int key) = nullptr;
    bool controllerPresent = false;
    bool (*padButtonDown)(int button) = nullptr;
};

// PS2 pad bit (1 = pressed) of each PS2 button index.
extern const std::uint16_t kPs2PadBits[16];

// The player's pad input for port 0 from the held inputs, the bindings and
// the packed mouse word. `sticks` holds the controller's sticks (left X in
// byte 0) and is changed in place; the pressed bits are returned.
std::uint16_t composePadInput(const Settings& settings, const HeldInput& held,
                              std::uint64_t mouseWord, std::uint32_t& sticks);

struct PictureRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float scale = 0;
};

// The game picture in a W x H window at a present aspect.
PictureRect pictureRectFor(int windowWidth, int windowHeight, float aspect);
// The overlay's base text size for a picture scale, and the FPS text's.
int overlayTextSize(float scale);
int fpsTextSize(float scale);

// The window size for the settings on a monitor (fitWindow's rule).
struct WindowFit {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};
WindowFit fitWindowFor(int monitorX, int monitorY, int monitorWidth, int monitorHeight,
                       int resolutionWidth, int resolutionHeight, float aspect);

// The icon style (0 original, 1 PlayStation, 2 Xbox) for a `button_icons`
// value and the first controller's name (empty without one).
int iconStyleFor(const std::string& buttonIcons, bool controllerPresent,
                 const std::string& controllerName);

// The present framing while movies play or not.
struct MovieFraming {
    float aspect = 0;
    float zoom = 1;
};
// A movie plays while its pictures keep coming, and after that while the
// window shows a picture the game flipped before they stopped: a movie's
// held last picture, or one a window behind the game shows late, keeps the
// movie's framing until the game shows a later flip.
class MovieWatch {
public:
    // Called once a frame with the movie picture count, the time, the
    // game's flips so far, the flip of the picture the window shows and the
    // game's flips when the count last moved (movieLastPictureFlips).
    MovieFraming step(std::uint64_t pictureCount, double now, const std::string& movies,
                      float displayAspect, std::uint64_t gameFlips, std::uint64_t shownFlip,
                      std::uint64_t pictureFlips);
    bool playing() const { return playing_; }

private:
    std::uint64_t lastCount_ = 0;
    double changedAt_ = 0;
    // The game's flips by the end of the movie's pictures.
    std::uint64_t movieFlips_ = 0;
    bool seen_ = false;
    bool playing_ = false;
};

class Player {
public:
    static void install(float aspect);
    static bool isInstalled();
    // Window title, volume and display mode from the settings: when the
    // window is ready.
    static void applyWindowSettings();
    // The per-frame step and the in-game hot keys: once per frame.
    static void handleHotkeys();
    // The movie framing for the picture the present step is about to draw
    // (the flip it shows), set before it is placed.
    static void frameForPicture(std::uint64_t pictureFlip);
    static void shutdown();

    // Game thread: the pad input of port 0 and the game's actuator bytes.
    static void readPad(std::uint32_t reserved, std::uint16_t* pressed, std::uint32_t* sticks);
    static void rumble(int port, const std::uint8_t* actuator, std::uint32_t guestAddress);

    // Main thread.
    static void updateMouse();
    static void setMouseCaptured(bool on);
    static bool mouseCaptured();
    static std::uint64_t mouseWord();
    static void showNote(const std::string& text);
    // Any thread: the note shows from the main thread's next frame, longer
    // than one of showNote (it tells of a failure, such as a save).
    static void postNote(const std::string& text);
    static std::string noteText(); // the note while it shows, else empty
    static void drawOverlay();
    static int iconStyle();
    static PictureRect pictureRect();
    static void enterDisplayMode(int mode);
    static void fitWindow();
    static bool fpsCounterVisible();
    static bool takeScreenshot();
    // The bug capture of F9 (and F12 with PLEXO_PERF_LOG), after a screenshot.
    static void bugCapture();
};

// Tests only: what hands the icon style to the HUD (null: the program's
// `setButtonIconStyle`). Waits for a recording of the icon shapes under way
// and forgets that they were recorded.
void setIconStyleSetterForTest(void (*setter)(int style));

// Copies the memory-card folder to backups beside the program, keeping the
// five newest. `now` stands for the clock; 0 reads it.
void backupMemoryCard(const std::filesystem::path& cardFolder);
void backupMemoryCardAt(const std::filesystem::path& cardFolder,
                        const std::filesystem::path& backupsFolder, std::time_t now);

// A path "<base><suffix>" that does not exist yet: base, then base + sep +
// 2, 3, ... (up to `last`); empty when all are taken.
std::filesystem::path freeNumberedPath(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& suffix, const std::string& separator,
                                       int last);

// The base path of a bug capture at `now` in `folder`: the seconds since
// 1970, or with "-2", "-3", ... when a capture of that second has files
// (.ram, .spr, .gstrace) already; empty when none is free.
std::filesystem::path freeCaptureBase(const std::filesystem::path& folder, std::time_t now);

// The "[perf:ee]" report and the EE sampler threads of a run.
void startPerfReport(PS2Runtime* runtime);
void stopPerfReport();
void startEeSampler(PS2Runtime* runtime);
void stopEeSampler();

} // namespace veskar2
