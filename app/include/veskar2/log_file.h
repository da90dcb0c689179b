#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veskar2 {

// Makes the log file the process's standard output and standard error:
// rotates the three older logs (.1 newest to .3), truncates the log, and
// routes everything the program writes through the standard streams (cout,
// cerr, clog and C stdio alike) through the user-name masking. Descriptors
// 1 and 2 become a pipe that masks what reaches them directly (raw writes,
// child processes) into the log as well, and the assertion handler's line is
// masked before it is written. A flush thread writes the buffered stdio
// output every 500 ms. With keepStandardOutput (standard output is a file or
// a pipe), the file or pipe of each stream still gets everything written to
// it, unmasked as before, and the log is a masked copy.
void openLogFile(const std::filesystem::path& logPath, bool keepStandardOutput = false);

// Writes a line on standard error as it was before openLogFile took it, when
// the log is the only copy of the output (a start from a terminal, whose
// player would otherwise see nothing); nothing otherwise. openLogFile says
// there where the log is.
void tellTerminal(std::string_view line);
// A line that ends the run with a failure: on standard error (the log, in a
// player's start) and on the terminal of tellTerminal.
void reportFailure(const std::string& line);

// Writes out every buffered and pending text of the standard streams, also a
// last line without its line break. Call it before ending the process with
// _Exit, which flushes nothing.
void flushLogStreams();

// False when standard output is a file or a pipe (redirected), true for a
// terminal, another character device, or no valid descriptor at all.
bool stdoutIsConsole();

// Replaces the user's name in Windows and Linux paths with "<user>".
std::string redactUserPath(std::string text);

// A text that is safe to print on one line of a terminal or the log: each
// byte of a control character (line breaks and escape sequences included)
// and each byte that is not UTF-8 becomes \xNN (its value in hexadecimal),
// and of a text longer than `limit` bytes so written the characters and
// escapes that fit in `limit` are kept, followed by "...".
std::string printableText(std::string_view text, std::size_t limit);

// redactUserPath applied to each line of a text; line breaks are kept.
std::string redactUserLines(const std::string& text);

} // namespace veskar2
