#pragma once

namespace veskar2 {

// The --vu1 names: microvu 0, orvexinterp 1, interp 2; exact, case-sensitive.
bool parseVu1EngineName(const char* text, int& out);

} // namespace veskar2
