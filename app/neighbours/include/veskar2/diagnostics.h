#pragma once

// Diagnostic inputs the command line hands over as it meets them: probes,
// the input script, input recording and replay. Until the diagnostics are
// built these say once that they are not available and refuse the value,
// so no run believes it has a probe or a script it does not have.

#include <string>

namespace veskar2 {

bool parseProbeList(const std::string& text);
bool parseInputScript(const std::string& text);
bool openRecordingFile(const std::string& path);
bool loadReplayFile(const std::string& path);
bool hasInputScript();

// The wide-2D switch of the GIF rewriter.
void setWide2d(bool on);

// Flip counting of the GS hand-over: off until the diagnostics are built.
bool flipCountingOn();
std::string flipCountReport();

} // namespace veskar2
