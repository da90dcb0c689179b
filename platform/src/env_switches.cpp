// Built for baseline x86-64 (see CMakeLists.txt) and kept to the C library:
// the processor gate reads switches before the processor check has passed.
#include "platform/env_switches.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace veskar2::env {

const Switch& switchOf(Name name) {
    return kSwitches[name.index];
}

// Null means unset. The pointer leads into the environment, so a later setenv or putenv can make
// it stale.
const char* text(Name name) {
    return getenv(kSwitches[name.index].name);
}

const char* textByName(const char* name) {
    return getenv(name);
}

bool ruleSays(Rule rule, const char* v) {
    switch (rule) {
    case Rule::value:
        return false;
    case Rule::present:
        return v != nullptr;
    case Rule::notEmpty:
        return v != nullptr && v[0] != '\0';
    // Only the first character is looked at, so an empty value is on, while "0" and "05" are off.
    case Rule::setNotZero:
        return v != nullptr && v[0] != '0';
    case Rule::onUnlessZero:
        return v == nullptr || v[0] != '0';
    case Rule::offUnlessNonZero:
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    case Rule::firstIsOne:
        return v != nullptr && v[0] == '1';
    case Rule::exactlyOne:
        return v != nullptr && strcmp(v, "1") == 0;
    // Compares the whole string: "00" and "05" are on here, though onUnlessZero has them off.
    case Rule::notExactlyZero:
        return v == nullptr || strcmp(v, "0") != 0;
    case Rule::notEmptyNorZero:
        return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0;
    case Rule::firstIsYesOrOne:
        return v != nullptr && (v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
    case Rule::yesWord: {
        // Compared over the value's own length, so "" and "y" match.
        if (v == nullptr) {
            return false;
        }
        // The start of a word matches in either case, such as "EN"; a longer text such as "yes!"
        // doesn't, as the compare runs past the word's end.
        static const char* const words[] = {"true", "yes", "on", "1", "enabled"};
        const size_t n = strlen(v);
        for (const char* yes : words) {
            if (strncasecmp(v, yes, n) == 0) {
                return true;
            }
        }
        return false;
    }
    }
    return false;
}

bool on(FlagName name) {
    return ruleSays(kSwitches[name.index].rule, getenv(kSwitches[name.index].name));
}

// Judges the same variable by its also rule, so one value can be on here and off in on().
bool onBySecondRule(AlsoName name) {
    return ruleSays(kSwitches[name.index].also, getenv(kSwitches[name.index].name));
}

// Unset and text without leading digits both give 0; "12ms" gives 12.
long long integer(Name name) {
    const char* v = text(name);
    return v == nullptr ? 0 : strtoll(v, nullptr, 10);
}

// The fallback covers unset and empty only; text without digits gives 0.
unsigned long long count(Name name, unsigned long long fallback) {
    const char* v = text(name);
    return v == nullptr || v[0] == '\0' ? fallback : strtoull(v, nullptr, 10);
}

double real(Name name) {
    const char* v = text(name);
    return v == nullptr ? 0.0 : atof(v);
}

} // namespace veskar2::env
