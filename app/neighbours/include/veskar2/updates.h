#pragma once

// The update service as the program shell uses it. Until it is built there
// is nothing to update from: the check says once that it is not available
// and never starts an update.

namespace veskar2 {

// The program's version, "1.0.3".
const char* programVersionText();

class Updater {
public:
    // Removes what an earlier update left behind.
    static void cleanupOldFiles();
    // True only when an update was started and the program must end.
    static bool run(bool checkUpdates);
};

} // namespace veskar2
