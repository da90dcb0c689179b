#pragma once

// The handler every failed assertion of the Orvex engines ends in.
//
// It writes "file:line: assertion failed in function f: message" to standard
// error and, when a display exists and VX_NO_MESSAGE_BOX is unset, shows an
// Abort/Retry/Ignore box. Abort (also when no box can be shown) ends the
// process at once with exit code 0xBAADC0DE. Retry raises SIGTRAP when a
// debugger is attached and then goes on as Ignore; Ignore returns to the
// caller. Other threads keep running throughout.
void assertionFailed(const char* sourceFile, int line, const char* function, const char* message);

// Takes the handler's standard-error line in place of the plain write to
// descriptor 2: the program's log installs one that masks user names and
// writes the line to the log. The function gets the whole line, its line
// break included; it runs inside the handler, so it must not wait on locks
// that other threads may hold. Null restores the plain write.
using AssertionLineWriter = void (*)(const char* line);
void setAssertionLineWriter(AssertionLineWriter writer);

// The exit code of the Abort path. Linux keeps only the low byte of an exit
// status, so the process shows status 222 (0xDE).
inline constexpr unsigned kAssertionExitCode = 0xBAADC0DEu;
