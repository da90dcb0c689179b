#pragma once

// <regex> for the tests. g++ 12 with -fsanitize=address,undefined warns
// maybe-uninitialized inside libstdc++'s own regex compiler (the move of an
// automaton state copies the std::function of a union member that state does
// not use), where the same code builds clean without the sanitizer. The
// warning is turned off for the library's code alone, so the sanitizer builds
// can treat warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
