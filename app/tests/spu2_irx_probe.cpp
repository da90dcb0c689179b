// Runs an IRX from a disc folder through the whole runtime with the SPU2
// engine the shell would pick, for the test that reads its sound back with
// sox:
//   spu2_irx_probe toolkit|orvex IRX SECONDS
// The IRX is loaded as cdrom0:\MODULES\KITSPU2.IRX;1 and the IOP runs for
// SECONDS of guest time; the frames reach the host audio output, which
// copies them into PLEXO_AUDIO_CAPTURE. The last line is spu2StatsText.

#include "temp_folder.h"
#include "veskar2/spu2_engine.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "toolkit") != 0 && std::strcmp(argv[1], "orvex") != 0)) {
        std::fprintf(stderr, "usage: spu2_irx_probe toolkit|orvex IRX SECONDS\n");
        return 2;
    }
    const fs::path folder = vxtest::scratchBase() / ("vx_spu2_irx_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "cd" / "MODULES");
    fs::copy_file(argv[2], folder / "cd" / "MODULES" / "KITSPU2.IRX");
    veskar2::RuntimePaths paths;
    paths.elfDirectory = folder;
    paths.hostRoot = folder / "host";
    paths.cdromRoot = folder / "cd";
    paths.memoryCardRoot = folder / "mc0";
    veskar2::setRuntimePaths(paths);

    int status = 0;
    {
        if (!veskar2::installSpu2Engine(std::strcmp(argv[1], "orvex") == 0))
            return 3;
        PS2Runtime runtime;
        if (!runtime.memory().initialize(0x2000000) || !runtime.syncCoreSubsystems()) {
            std::fprintf(stderr, "the runtime did not start\n");
            status = 4;
        } else {
            plexo::iop::IrxLoadResult loaded;
            runtime.iopLoadModule(loaded, "cdrom0:\\MODULES\\KITSPU2.IRX;1", nullptr, 0);
            if (loaded.moduleId <= 0) {
                std::fprintf(stderr, "the IRX did not load\n");
                status = 5;
            }
            // The EE clock is eight times the IOP's: 294,912,000 cycles a
            // second, handed over a video frame at a time.
            const double seconds = std::atof(argv[3]);
            const uint64_t frame = 294912000 / 60;
            for (uint64_t done = 0; done < static_cast<uint64_t>(seconds * 60); ++done)
                runtime.iopAdvanceCycles(frame);
        }
        std::cout << veskar2::spu2StatsText() << std::endl;
    }
    veskar2::shutdownSpu2Engine();
    fs::remove_all(folder);
    return status;
}
