#pragma once

// The program's window, picture presentation, input and audio device. One
// window at a time; the rest of the program reaches the host's windowing and
// sound libraries only through these calls.
//
// Threads: the window, frame, texture and edge-input calls (pressed/released,
// key queue, wheel, mouse position) belong to the thread that opened the
// window. The held-state queries (isKeyDown, isMouseButtonDown, the gamepad
// queries) and isWindowReady may be called from any thread; they see the state
// of the latest event poll. The audio calls may be made from any thread.
// Every call is safe, and does nothing or answers false, when the window or
// the audio device is not open.

#include "media/codes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2::media {

struct Color {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    std::uint8_t a;
};

struct Rect {
    float x;
    float y;
    float width;
    float height;
};

struct WindowOptions {
    int width = 640;
    int height = 448;
    std::string title;
    bool resizable = false;
    bool vsync = false;
    int minWidth = 0; // 0: no minimum
    int minHeight = 0;
    // Samples per pixel asked of the display (4 for 4x); the window opens
    // without multisampling when the display offers none.
    int multisamples = 0;
    // F12 saves the window's frame (see Pictures); off for a window whose
    // program saves its own pictures on F12, so that one press is one picture.
    bool keyScreenshots = true;
};

// --- Window -----------------------------------------------------------------

// Opens the window and its renderer. False, with the reason on standard error,
// when no display can be reached or a window is already open.
bool openWindow(const WindowOptions& options);
void closeWindow();
bool isWindowReady();

// True once the window was asked to close (its close button, or the exit key).
bool windowShouldClose();
// The key whose press asks the window to close; KeyEscape by default, 0 for none.
void setExitKey(int key);

// True when the window's size changed during the latest event poll.
bool isWindowResized();
// Drawable size of the window in pixels.
int windowWidth();
int windowHeight();
void setWindowSize(int width, int height);
void setWindowMinSize(int width, int height);

// The window's place on the desktop, its monitor's area and the keyboard
// focus (as the latest event poll left it).
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
void setWindowTitle(const std::string& title);
void setWindowPosition(int x, int y);
Area windowArea();
// The monitor that holds the window (the first one without a window).
Area currentMonitorArea();
bool isWindowFocused();

// Plain window, exclusive fullscreen at the window's size, or a borderless
// window covering its monitor. Where no window manager runs (a bare X
// server), both of the last two are the window itself placed over its
// monitor, at the monitor's size.
enum class WindowMode { windowed, fullscreen, borderless };
void setWindowMode(WindowMode mode);
WindowMode windowMode();
void setVsync(bool on);

// Hides the pointer and keeps it inside the window (relative motion goes on
// being reported by mouseDelta()); false shows and frees it.
void setCursorLocked(bool on);
bool isCursorLocked();

// Frames per second that endFrame() paces to; 0 removes the cap.
void setTargetFps(int fps);

// Seconds since the window opened; 0 while none is open.
double timeSeconds();
// Frames shown (endFrame() calls) since the latest window opened; kept after
// it closes. Any thread.
std::uint64_t frameCount();
// Whether the window got the multisampling it asked for.
bool isMultisampled();

// --- Frames -------------------------------------------------------------------

void clearFrame(Color color);
// Fills a rectangle of the frame (in pixels) with one colour.
void fillRect(const Rect& rect, Color color);
// Shows the frame, waits for the frame-rate cap, then polls events.
void endFrame();
// Reads pending events into the input state; endFrame() does this itself.
void pollEvents();
// Whether the last poll read any event (input, or the window shown, moved or
// resized).
bool lastPollHadEvents();
// Sleeps until an event is pending or the seconds have passed, leaving the
// event for the next poll: a screen with nothing to redraw waits here.
void waitForEvent(double seconds);

// Copies what has been drawn in the current frame so far (call it before
// endFrame()) as rows of RGBA bytes, top row first. Right after a resize the
// GL drawable may keep its old size until the next endFrame().
bool readFramePixels(std::vector<std::uint8_t>& rgba, int& width, int& height);

// An RGBA picture on the renderer, drawn with bilinear filtering and alpha
// blending. A texture outlives its window safely: it just turns invalid.
class Texture {
public:
    Texture() = default;
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;

    // Makes a width x height texture of transparent black, replacing any
    // previous one. False when no window is open or the size is refused.
    bool create(int width, int height);
    void destroy();
    bool valid() const;
    int width() const { return width_; }
    int height() const { return height_; }

    // Replaces the whole picture. pitchBytes is the distance between rows;
    // 0 means width() * 4.
    bool update(const void* rgba, int pitchBytes = 0);
    bool fill(Color color);

    // Draws the source rectangle of the texture (in texels) into the
    // destination rectangle of the frame (in pixels).
    void draw(const Rect& source, const Rect& destination) const;

private:
    void* handle_ = nullptr;
    std::uint32_t generation_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// --- Text -----------------------------------------------------------------------

// One line of text drawn with a TrueType font, as an RGBA picture (the
// colour given, its coverage in alpha).
struct TextImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A TrueType font at one pixel height. Needs no window; usable from one
// thread at a time.
class Font {
public:
    Font() = default;
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // False when the file is not a font that can be opened.
    bool open(const std::string& path, int pixelHeight);
    bool valid() const { return handle_ != nullptr; }
    // The width of the text in pixels; 0 without a font.
    int measure(const std::string& text) const;
    // False without a font or for an empty text.
    bool render(const std::string& text, Color color, TextImage& image) const;

private:
    void* handle_ = nullptr;
};

// --- Keyboard -------------------------------------------------------------------

// Held now. A press counts as held until this (or another thread's) query
// has seen it and the next event poll has come, so a tap shorter than a
// frame is seen once. Keys already held when the window opened are held from
// the start.
bool isKeyDown(int key);
// Edges seen by the latest event poll. Key repeats are not presses.
bool isKeyPressed(int key);
// The key's auto-repeat (held down long enough) fired during the latest poll.
bool isKeyPressedRepeat(int key);
bool isKeyReleased(int key);
// The keys pressed during the latest event poll, oldest first; 0 when none is
// left. Holds at most 16 keys.
int nextKeyPressed();
// Every key press and auto-repeat of the latest event poll, oldest first,
// however many arrived between two polls (up to 64): false when none is left.
struct KeyEvent {
    int key = 0;
    bool repeat = false;
};
bool nextKeyEvent(KeyEvent& event);

// --- Mouse --------------------------------------------------------------------

struct Point {
    float x;
    float y;
};

// Held now; a click shorter than a frame is held as isKeyDown holds a tap.
bool isMouseButtonDown(int button);
bool isMouseButtonPressed(int button);
bool isMouseButtonReleased(int button);
// Wheel notches moved during the latest event poll; positive is away from the user.
float mouseWheelMove();
Point mousePosition();
// Motion of the pointer during the latest event poll. The pointer's first
// report after it entered the window is its place, not a motion.
Point mouseDelta();

// --- Gamepads 0 to GamepadCount-1 ---------------------------------------------

bool isGamepadAvailable(int gamepad);
bool isGamepadButtonDown(int gamepad, int button);
// Pressed during the latest event poll (window thread only).
bool isGamepadButtonPressed(int gamepad, int button);
float gamepadAxis(int gamepad, int axis);
// The controller's name as the system reports it; empty when none is there.
std::string gamepadName(int gamepad);

// --- Drawing ----------------------------------------------------------------------
// Shapes are blended over the frame by their colour's alpha. Angles are in
// degrees, clockwise from the positive x axis (y grows downwards).

// The outline lies inside the rectangle, `thickness` pixels wide.
void drawRectLines(const Rect& rect, float thickness, Color color);
// Top colour to bottom colour, and left colour to right colour.
void fillRectGradientV(const Rect& rect, Color top, Color bottom);
void fillRectGradientH(const Rect& rect, Color left, Color right);
void fillTriangle(Point a, Point b, Point c, Color color);
void drawLine(Point from, Point to, float thickness, Color color);
// The band between the two radii from startAngle to endAngle, in `segments`
// equal pieces.
void drawRing(Point centre, float innerRadius, float outerRadius, float startAngle, float endAngle,
              int segments, Color color);

// --- Text -------------------------------------------------------------------------

// The font that always loads: DejaVu Sans.
std::filesystem::path defaultFontFile();

// A TrueType or OpenType typeface drawn into the frame at any pixel size.
// Each size is rendered as asked. Needs an open window to draw; a typeface
// outlives its window safely.
class Typeface {
public:
    Typeface();
    ~Typeface();
    Typeface(const Typeface&) = delete;
    Typeface& operator=(const Typeface&) = delete;
    Typeface(Typeface&& other) noexcept;
    Typeface& operator=(Typeface&& other) noexcept;

    // False, with the reason on standard error, when the file is not a font
    // that can be read.
    bool load(const std::filesystem::path& file);
    bool loadDefault();
    void unload();
    bool valid() const;
    const std::filesystem::path& file() const;

    // The width that draw() covers: every glyph's advance at this size plus
    // `spacing` pixels between glyphs. UTF-8 text.
    float measure(std::string_view text, float size, float spacing) const;
    // The text's line box starts at `topLeft`.
    void draw(std::string_view text, Point topLeft, float size, float spacing, Color color) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- Pictures ---------------------------------------------------------------------

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // rows top first, 4 bytes a pixel
};

// The frame drawn so far (call before endFrame()), cut to the rectangle
// (clipped to the frame; a zero width or height means the whole frame).
bool captureFrame(Picture& picture, int x = 0, int y = 0, int width = 0, int height = 0);
// Writes an 8-bit RGBA PNG. False, with the reason on standard error, when
// the picture is empty or the file cannot be written.
bool writePng(const std::filesystem::path& file, const Picture& picture);

// F12, in a window opened with keyScreenshots, writes the frame it was
// pressed on as "screenshot000.png", "screenshot001.png", ... into the
// "Screenshots" folder beside the program, numbered on after the pictures
// already there. Ctrl+F12, in any window, starts a GIF recording of the
// window there ("screenrec000.gif", ..., numbered the same way), ten pictures
// a second, and stops it; closing the window finishes a recording still
// running.
bool isGifRecording();

// --- Audio ----------------------------------------------------------------------

// Opens the default output device for 48000 Hz, 16-bit stereo. False, with the
// reason on standard error, when no device is available.
bool openAudioDevice();
void closeAudioDevice();
bool isAudioDeviceReady();

// Volume of everything played, 0..1 (values outside are clamped).
void setMasterVolume(float volume);
float masterVolume();

// Fills frameCount interleaved left/right frames. Runs on the audio device's
// thread; it must not call startAudioStream or stopAudioStream.
using AudioStreamCallback = void (*)(void* user, std::int16_t* frames, std::uint32_t frameCount);

// Starts the one audio stream: from now on the device pulls its frames from
// the callback. False when the device is not open, the callback is null or a
// stream is already running.
bool startAudioStream(AudioStreamCallback callback, void* user);
// Stops the stream; once this returns the callback is not running and will not
// be called again.
void stopAudioStream();

// --- Sounds ---------------------------------------------------------------------

// A clip played beside the stream: the device mixes every playing sound into
// its frames, resampled to 48000 Hz. id 0 is no sound.
struct Sound {
    std::uint32_t id = 0;
    std::uint32_t frameCount = 0;
};

// Loads a 16-bit PCM WAV file (mono or stereo, any rate) held in memory. No
// sound (id 0, no frames) when the device is not open or the bytes are not
// such a file.
Sound loadSoundFromWav(const void* bytes, std::size_t size);
// Stops the sound and frees it; the handle becomes no sound.
void unloadSound(Sound& sound);
// Starts the sound from its first frame.
void playSound(const Sound& sound);
void stopSound(const Sound& sound);
bool isSoundPlaying(const Sound& sound);
// A playback-rate factor: 2 plays twice as fast, an octave higher.
void setSoundPitch(const Sound& sound, float pitch);
// 0..1 (values outside are clamped).
void setSoundVolume(const Sound& sound, float volume);

} // namespace veskar2::media
