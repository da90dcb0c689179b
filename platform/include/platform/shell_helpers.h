#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veskar2 {

// Creates the folder with its missing parents (errors ignored) and asks the
// desktop to show it: xdg-open is started with the absolute folder as its
// one argument, never through a shell, and only when the path names a
// folder. False when the folder is not there or xdg-open did not start.
bool openFolder(const std::filesystem::path& folder);

// Moves `source` over `target` in one step: the source's data is flushed to
// disk first, then it is renamed over the target and the folder entry is
// flushed, so a crash leaves either the old or the new file. False when the
// move failed (the source is then left in place).
bool replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// The arguments this process was started with, its program name first (as it
// was given); empty when the system does not tell.
std::vector<std::string> ownArguments();

// Starts argv[0] as it stands (no search of PATH, no shell) with this
// process's environment and standard descriptors, every other descriptor
// closed. It is not waited for: it may outlive this process. False when it
// did not start.
bool startProgram(const std::vector<std::string>& argv);

// Two values main hands to the launcher before it runs.
void setLauncherCardFolder(const std::filesystem::path& folder);
const std::filesystem::path& launcherCardFolder();
void setLauncherUiScale(int percent);
int launcherUiScale();

} // namespace veskar2
