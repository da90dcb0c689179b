// A stand-in for realesrgan-ncnn-vulkan with the same command line:
//   -i <file or folder> -o <file or folder> -n <model> -s 4 [-f png]
// It needs models/<model>.param and .bin beside itself and writes each input
// picture enlarged 4x by nearest neighbour as an RGB PNG under the same
// name. Every run adds its arguments, one per line, and an empty line to
// argv.log beside itself. FAKE_REALESRGAN steers it: "fail" exits 255,
// "hang" writes its pid to hang.pid beside itself and sleeps, "short" writes
// a picture one row short, "nothing" exits 0 without output, "skip" leaves
// out the first picture of a folder, "forged" writes a PNG header of
// 60000 x 60000 with nothing behind it, "fail-once" exits 255 when
// failed-once is not beside it yet (and leaves it there).
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool upscaleOne(const fs::path& in, const fs::path& out, const std::string& mode) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, in.c_str())) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        return false;
    }
    const unsigned w = image.width;
    const unsigned h = image.height;
    const unsigned bigW = w * 4;
    const unsigned bigH = h * 4 - (mode == "short" ? 1 : 0);
    std::vector<unsigned char> big(std::size_t{bigW} * bigH * 3);
    for (unsigned y = 0; y < bigH; ++y) {
        for (unsigned x = 0; x < bigW; ++x) {
            std::memcpy(&big[(std::size_t{y} * bigW + x) * 3],
                        &rgb[(std::size_t{y / 4} * w + x / 4) * 3], 3);
        }
    }
    png_image outImage{};
    outImage.version = PNG_IMAGE_VERSION;
    outImage.width = bigW;
    outImage.height = bigH;
    outImage.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&outImage, out.c_str(), 0, big.data(), 0, nullptr) != 0;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    {
        std::ofstream log(self / "argv.log", std::ios::app);
        for (int i = 1; i < argc; ++i) {
            log << argv[i] << '\n';
        }
        log << '\n';
    }
    const char* modeText = std::getenv("FAKE_REALESRGAN");
    const std::string mode = modeText != nullptr ? modeText : "";
    if (mode == "fail") {
        return 255;
    }
    if (mode == "fail-once" && !fs::exists(self / "failed-once")) {
        std::ofstream(self / "failed-once") << "1\n";
        return 255;
    }
    if (mode == "hang") {
        std::ofstream(self / "hang.pid") << ::getpid() << '\n';
        for (;;) {
            ::pause();
        }
    }
    std::string input, output, model, scale, format = "png";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        std::string* slot = key == "-i"   ? &input
                            : key == "-o" ? &output
                            : key == "-n" ? &model
                            : key == "-s" ? &scale
                            : key == "-f" ? &format
                                          : nullptr;
        if (slot == nullptr) {
            return 2;
        }
        *slot = argv[i + 1];
    }
    if (input.empty() || output.empty() || model.empty() || scale != "4" || format != "png") {
        return 2;
    }
    // As the real program does, this model's files carry the scale.
    if (model == "realesr-animevideov3") {
        model += "-x" + scale;
    }
    std::error_code ec;
    if (fs::file_size(self / "models" / (model + ".param"), ec) == 0 || ec ||
        fs::file_size(self / "models" / (model + ".bin"), ec) == 0 || ec) {
        return 3;
    }
    if (mode == "nothing") {
        return 0;
    }
    if (mode == "forged") {
        static const unsigned char header[] = {
            0x89, 'P',  'N',  'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I',  'H',  'D',  'R', 0,
            0,    0xea, 0x60, 0,   0,    0xea, 0x60, 8,    2, 0, 0, 0,  0x5c, 0x6d, 0x9a, 0x4c};
        std::ofstream(output, std::ios::binary)
            .write(reinterpret_cast<const char*>(header), sizeof header);
        return 0;
    }
    if (!fs::is_directory(input)) {
        return upscaleOne(input, output, mode) ? 0 : 4;
    }
    std::vector<fs::path> pictures;
    for (const auto& entry : fs::directory_iterator(input)) {
        if (entry.path().extension() == ".png") {
            pictures.push_back(entry.path());
        }
    }
    std::sort(pictures.begin(), pictures.end());
    fs::create_directories(output, ec);
    for (std::size_t i = mode == "skip" ? 1 : 0; i < pictures.size(); ++i) {
        if (!upscaleOne(pictures[i], fs::path(output) / pictures[i].filename(), mode)) {
            return 4;
        }
    }
    return 0;
}
