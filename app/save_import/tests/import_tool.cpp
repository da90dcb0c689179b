// A test program: importSave with the writer's exchange turned off, so the
// kill test can stop the two-rename swap that file systems without the
// exchange take.
#include "veskar2/import_writer_seam.h"
#include "veskar2/save_import.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: vx_import_tool <source> <card folder> <backup folder> [--overwrite] "
                     "[--no-exchange]\n";
        return 2;
    }
    veskar2::ImportOptions options;
    options.backupFolder = argv[3];
    veskar2::ImportWriterSeam seam;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--overwrite") == 0) {
            options.overwrite = true;
        } else if (std::strcmp(argv[i], "--no-exchange") == 0) {
            seam.exchange = false;
        }
    }
    veskar2::setImportWriterSeam(seam);
    std::string result;
    std::string error;
    if (!veskar2::importSave(argv[1], argv[2], options, result, error)) {
        std::cout << "Import failed: " << error << '\n';
        return 1;
    }
    std::cout << result << '\n';
    return 0;
}
