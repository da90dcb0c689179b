#pragma once

namespace veskar2 {

// Command-line names of the engines; exact, case-sensitive.
bool parseGsEngineName(const char* text, int& out);   // cpu 0, orvex 1
bool parseSpu2EngineName(const char* text, int& out); // toolkit 0, orvex 1

} // namespace veskar2
