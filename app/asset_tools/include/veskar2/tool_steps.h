#pragma once

// The progress protocol of the tool children and the launcher side of the
// HD-texture and movie steps (veskar2/asset_steps.h has the operations the
// launcher calls).
//
// A progress line is "progress", a blank, a fraction from 0 to 1, a blank
// and a text, on a tool child's standard output; lines that begin with "["
// are log lines, which the launcher does not show.

#include <filesystem>
#include <functional>
#include <string>

namespace veskar2 {

// "progress %.4f %s\n" with the fraction clamped to 0..1, flushed at once.
void printProgressLine(double fraction, const std::string& text);

// The file's first line without its line feed (and a carriage return before
// it); "" when the file cannot be opened.
std::string readFirstLine(const std::filesystem::path& file);

// The lines the done checks compare with.
extern const char* const hdTextureRecipeLine;
extern const char* const aiMovieRecipeLine;

// The program the steps start as their child: modulePath() unless a test
// sets another one (empty: back to modulePath()).
void setToolStepProgram(const std::filesystem::path& program);

} // namespace veskar2
