/*
 * Maps engine names to numbers: "cpu" and "toolkit" give 0, "orvex" gives 1. Matching is exact and
 * case-sensitive, and null or unknown text returns false and leaves the caller's number unchanged.
 */
#include "veskar2/engine_names.h"

#include <cstring>

namespace veskar2 {

bool parseGsEngineName(const char* text, int& out) {
    if (text == nullptr) {
        return false;
    }
    if (std::strcmp(text, "cpu") == 0) {
        out = 0;
        return true;
    }
    if (std::strcmp(text, "orvex") == 0) {
        out = 1;
        return true;
    }
    return false;
}

bool parseSpu2EngineName(const char* text, int& out) {
    if (text == nullptr) {
        return false;
    }
    if (std::strcmp(text, "toolkit") == 0) {
        out = 0;
        return true;
    }
    if (std::strcmp(text, "orvex") == 0) {
        out = 1;
        return true;
    }
    return false;
}

} // namespace veskar2
