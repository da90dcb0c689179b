/*
 * Matches text against three exact, case-sensitive names and gives the index, microvu 0 to interp
 * 2; a failure leaves out unchanged.
 */
#include "veskar2/vu1_engine_name.h"

#include <cstring>

namespace veskar2 {

bool parseVu1EngineName(const char* text, int& out) {
    if (text == nullptr) {
        return false;
    }
    const char* const names[] = {"microvu", "orvexinterp", "interp"};
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(text, names[i]) == 0) {
            out = i;
            return true;
        }
    }
    return false;
}

} // namespace veskar2
