/*
 * Reads and writes whole files as raw bytes, and offers two scope guards over state that the whole
 * process shares. One guard swaps a stream's buffer for its own, the other unsets environment
 * variables; both put the former state back in their destructors. Neither can be copied, since a
 * second destructor would restore the same state twice. Guards over the same stream must end in
 * the reverse order of their making.
 */
#pragma once

#include "temp_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace vxtest {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Collects what a stream receives while it lives.
class StreamGrab {
public:
    // Members are built in the order of their declaration, so buf_ must stay declared above old_,
    // whose initialiser hands its buffer to the stream.
    explicit StreamGrab(std::ostream& s) : stream_(s), old_(s.rdbuf(buf_.rdbuf())) {}
    ~StreamGrab() { stream_.rdbuf(old_); }
    StreamGrab(const StreamGrab&) = delete;
    StreamGrab& operator=(const StreamGrab&) = delete;
    std::string text() const { return buf_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buf_;
    std::streambuf* old_;
};

// Removes the environment variables while it lives and puts back the values
// they had.
class ClearedVariables {
public:
    template <typename Names> explicit ClearedVariables(const Names& names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // An empty optional marks a variable that was not set, which differs from one set to
            // an empty text. The value is copied here because getenv's pointer is not to be used
            // after unsetenv.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
    }
    ~ClearedVariables() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ClearedVariables(const ClearedVariables&) = delete;
    ClearedVariables& operator=(const ClearedVariables&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace vxtest
