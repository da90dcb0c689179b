// Scheduled screenshots (--shots-dir with --shot-every): the window's picture
// as a PNG every N seconds, taken in the present loop before the frame is
// shown.

#include "veskar2/game_patches.h"

#include "media/media.h"

#include <cstdio>
#include <string>

namespace veskar2 {
namespace {

std::string shotsFolder;
double shotInterval = 0.0;
double nextShot = 0.0;
int shotNumber = 0;

} // namespace

void setScreenshotSchedule(const std::string& folder, double everySeconds) {
    shotsFolder = folder;
    shotInterval = everySeconds;
    nextShot = 0.0;
    shotNumber = 0;
}

void takeScheduledScreenshot() {
    if (shotsFolder.empty() || !(shotInterval > 0.0))
        return;
    const double t = media::timeSeconds();
    if (t < nextShot)
        return;
    nextShot = t + shotInterval;
    const int n = shotNumber++;
    char name[64];
    std::snprintf(name, sizeof name, "/shot-%04d-%06.1fs.png", n, t);
    media::Picture picture;
    if (media::captureFrame(picture))
        media::writePng(shotsFolder + name, picture);
}

} // namespace veskar2
