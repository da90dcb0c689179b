#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang lld ccache pkg-config
  # the format check of the test command
  clang-format git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev python3
  # audio output and sound bank tests: WAV captures read back, reference VAG decoding;
  # movie tests: MPEG-2 program streams made and decoded by ffmpeg
  ffmpeg sox
  # window tests: a private X server, software OpenGL
  xvfb xauth libgl1-mesa-dri
  # keys and the mouse pushed by xdotool (input recording, player runs, the demo's
  # end-to-end test), the window closed through Xlib
  xdotool libx11-dev
  # the demo's end-to-end test takes the window's picture with xwd
  x11-apps
  # disc image tests: images made and read back by xorriso
  xorriso
  # the file picker
  zenity
  # the launcher's fonts: Pagella for Palatino, DejaVu Serif for Georgia; DejaVu Sans by
  # default and for the game-code build window
  fonts-texgyre fonts-dejavu-core fonts-dejavu-extra
  # downloads: the system's CA store; zip tests and test certificates
  ca-certificates zip unzip openssl
  # the GS core: its overlay library; PNG files checked by pngcheck
  libimgui-dev pngcheck
  # the HUD rebuild's text masks: FreeType through fontconfig, with metric-compatible faces
  # for "Times New Roman" and "Arial"
  libfreetype-dev libfontconfig-dev fonts-liberation2
  # the HD-texture maker: XXH3 names, checked against xxhsum; its PNGs by pngcheck
  libxxhash-dev xxhash
  # the software renderer: its JIT assembler and processor features; generated code
  # decoded by Zydis in the tests
  libxbyak-dev libcpuinfo-dev libzydis-dev
  # libraries
  libfmt-dev libpng-dev libsdl2-dev libsdl2-ttf-dev libssl-dev libcurl4-openssl-dev
  libdwarf-dev libelf-dev nlohmann-json3-dev zlib1g-dev
  # movies: MPEG-2 decoding and the scaler to RGBA; the AI movies' MP4 files read back
  libavcodec-dev libswscale-dev libavformat-dev
  # the Vulkan device's shader compiler, which the system report names
  libshaderc1
  # the EE sampler's stack walk (conflicts with libunwind-14-dev, which is not used)
  libunwind-dev
  # the Vulkan device: lavapipe, the validation layers, the headers, vulkaninfo,
  # shaderc (run time) with glslc, and spirv-val for stored shaders
  mesa-vulkan-drivers vulkan-validationlayers libvulkan-dev vulkan-tools libshaderc-dev glslc
  spirv-tools
  # guest test programs
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  # IOP interpreter tests: the same R3000A routines run under qemu-mipsel
  qemu-user
  # x86 emitter tests: Zydis and llvm-mc decode what it writes; its benchmark's reference
  libzydis-dev llvm-14 libxbyak-dev
  # texture replacement tests: PNG and BC7 files read by Pillow, BC1-BC3 blocks decoded by
  # libsquish, DXT1/DXT5 files with mip levels written by ImageMagick
  python3-pil libsquish-dev imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "[deps] installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
