/*
 * Reads the finished frame back from the renderer and turns it into PNG screenshots and GIF
 * recordings. captureFrame() is the source for both: it fetches the whole frame, crops it if
 * asked, and hands over tightly packed RGBA rows that writePng() checks before the libpng code
 * writes them. A recording lives in one shared GifRecording, whose writer being open is the sole
 * sign that it runs. Toggling opens or closes that writer, and the per-frame call feeds it. File
 * names come from the first free number in the capture folder.
 */
#include "media/media.h"
#include "media_internal.h"

#include "platform/log.h"
#include "platform/program_paths.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace veskar2::media {

namespace {

// Empty means that no folder has been set, and keyCaptureFolder() then falls back to "Screenshots"
// beside the program.
std::filesystem::path g_keyCaptureFolder;

// The state of the one recording that can run at a time. Its frame count covers frames offered
// since the start, not pictures written; the writer counts those itself.
struct GifRecording {
    detail::GifWriter writer;
    std::uint64_t frames = 0;
};

// The first free name of prefix000 ... prefix999 in the capture folder, which
// is made when missing: the pictures of earlier runs are kept, not
// overwritten. Empty when the folder cannot be made or all names are taken.
std::filesystem::path nextFreeCapture(const char* prefix, const char* extension) {
    const std::filesystem::path folder = detail::keyCaptureFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The outcome of create_directories() is not tested; what counts is whether a folder is there
    // now, so one that already existed passes too.
    if (!std::filesystem::is_directory(folder, error)) {
        log::print(log::blocks::media, "cannot make the folder %s\n", folder.c_str());
        return {};
    }
    // The lowest free number wins, so a gap is filled: with 000 and 002 present the next name gets
    // 001.
    for (int n = 0; n <= 999; ++n) {
        char name[40];
        std::snprintf(name, sizeof(name), "%s%03i%s", prefix, n, extension);
        const std::filesystem::path file = folder / name;
        if (!std::filesystem::exists(file, error)) {
            return file;
        }
    }
    log::print(log::blocks::media, "%s: every %s name is taken\n", folder.c_str(), prefix);
    return {};
}

GifRecording& gifRecording() {
    static GifRecording recording;
    return recording;
}

} // namespace

namespace detail {

// Expects width * height * 4 bytes without padding between rows, and returns true only once the
// file has also closed without error.
bool writePngFile(const char* path, const std::uint8_t* rgba, int width, int height) {
    if (rgba == nullptr || width <= 0 || height <= 0) {
        log::print(log::blocks::media, "cannot write %s: the picture is empty\n", path);
        return false;
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        log::print(log::blocks::media, "cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    // The info pointer ends up null whether the first or the second allocation failed, so the one
    // test below covers both, and destroying a null write struct does nothing.
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        log::print(log::blocks::media, "cannot write %s: out of memory\n", path);
        return false;
    }
    // libpng reports its errors by jumping back here; nothing with a
    // destructor lives between this point and the jumps.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        log::print(log::blocks::media, "cannot write %s: the PNG encoder failed\n", path);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // Row y begins y * width * 4 bytes in: at a width of 640, row 2 starts at byte 5120. The
        // product is formed in size_t so that a large picture does not overflow int.
        png_write_row(png,
                      rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at this point, so a full disk can first show up as a
    // failed close.
    const bool closed = std::fclose(file) == 0;
    if (!closed) {
        log::print(log::blocks::media, "cannot write %s: %s\n", path, std::strerror(errno));
    }
    return closed;
}

// The frame is read before a name is sought, so an unreadable frame neither creates the folder nor
// uses up a number.
void takeKeyScreenshot() {
    Picture picture;
    if (!captureFrame(picture)) {
        return;
    }
    const std::filesystem::path file = nextFreeCapture("screenshot", ".png");
    if (!file.empty()) {
        writePng(file, picture);
    }
}

void setKeyCaptureFolder(const std::filesystem::path& folder) {
    g_keyCaptureFolder = folder;
}

std::filesystem::path keyCaptureFolder() {
    return g_keyCaptureFolder.empty() ? exeFolder() / "Screenshots" : g_keyCaptureFolder;
}

void toggleGifRecording() {
    GifRecording& rec = gifRecording();
    if (rec.writer.isOpen()) {
        finishGifRecording();
        return;
    }
    // This picture only supplies the size for the GIF header and proves that frames can be read;
    // it is not added to the recording.
    Picture picture;
    if (!captureFrame(picture)) {
        log::print(log::blocks::media, "GIF recording not started: the frame cannot be read\n");
        return;
    }
    const std::filesystem::path file = nextFreeCapture("screenrec", ".gif");
    if (file.empty() || !rec.writer.open(file, picture.width, picture.height)) {
        return;
    }
    log::print(log::blocks::media, "GIF recording started: %s\n", file.c_str());
    // Starting from 0 makes the next recordGifFrame() call take its frame at once.
    rec.frames = 0;
}

void recordGifFrame() {
    GifRecording& rec = gifRecording();
    if (!rec.writer.isOpen()) {
        return;
    }
    // The count rises on every call while the modulo picks frames 0, 6, 12 and so on. A frame that
    // cannot be read is skipped, and the next try comes six frames later.
    if (rec.frames++ % kGifFrameInterval != 0) {
        return;
    }
    Picture picture;
    if (captureFrame(picture)) {
        rec.writer.addFrame(picture, kGifFrameDelay);
    }
}

void finishGifRecording() {
    GifRecording& rec = gifRecording();
    if (!rec.writer.isOpen()) {
        return;
    }
    const unsigned frames = rec.writer.frames();
    if (rec.writer.close()) {
        log::print(log::blocks::media, "GIF recording saved: %s (%u frames)\n",
                   rec.writer.path().c_str(), frames);
    }
}

} // namespace detail

bool isGifRecording() {
    return gifRecording().writer.isOpen();
}

// Copies a rectangle of the frame, cut to the frame's edges. A width or height of zero or less
// asks for the whole frame. When the frame cannot be read, the picture is emptied and the result
// is false.
bool captureFrame(Picture& picture, int x, int y, int width, int height) {
    Picture whole;
    if (!readFramePixels(whole.rgba, whole.width, whole.height)) {
        picture = Picture{};
        return false;
    }
    if (width <= 0 || height <= 0) {
        x = 0;
        y = 0;
        width = whole.width;
        height = whole.height;
    }
    const int x0 = std::clamp(x, 0, whole.width);
    const int y0 = std::clamp(y, 0, whole.height);
    // The right and bottom edges are clamped no lower than the left and top ones, so the size
    // cannot go negative. With x = -10 and width = 30 the columns 0 to 19 remain; a rectangle
    // wholly outside the frame shrinks to nothing and the function returns false.
    const int x1 = std::clamp(x + width, x0, whole.width);
    const int y1 = std::clamp(y + height, y0, whole.height);
    if (x0 == 0 && y0 == 0 && x1 == whole.width && y1 == whole.height) {
        // A rectangle that covers the whole frame needs no copy; the pixels just change owner.
        picture = std::move(whole);
        return true;
    }
    picture.width = x1 - x0;
    picture.height = y1 - y0;
    picture.rgba.resize(static_cast<std::size_t>(picture.width) *
                        static_cast<std::size_t>(picture.height) * 4);
    for (int row = 0; row < picture.height; ++row) {
        const std::uint8_t* from =
            whole.rgba.data() + (static_cast<std::size_t>(y0 + row) * whole.width + x0) * 4;
        std::memcpy(picture.rgba.data() + static_cast<std::size_t>(row) * picture.width * 4, from,
                    static_cast<std::size_t>(picture.width) * 4);
    }
    return picture.width > 0 && picture.height > 0;
}

bool writePng(const std::filesystem::path& file, const Picture& picture) {
    // Guards the row reads in writePngFile(), which gets only a bare pointer: a 2 x 2 picture
    // needs at least 16 bytes. Negative sizes count as 0 here, since they would turn into huge
    // values in size_t; writePngFile() then refuses them as empty.
    if (picture.rgba.size() <
        static_cast<std::size_t>(std::max(picture.width, 0)) * std::max(picture.height, 0) * 4) {
        log::print(log::blocks::media, "cannot write %s: the picture is short of pixels\n",
                   file.c_str());
        return false;
    }
    return detail::writePngFile(file.c_str(), picture.rgba.data(), picture.width, picture.height);
}

} // namespace veskar2::media
