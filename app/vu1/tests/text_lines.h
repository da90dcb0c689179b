#pragma once

// The lines of a text that start with a given head, for tests that read
// logs and reports.

#include <sstream>
#include <string>
#include <vector>

namespace vu1_test {

inline std::vector<std::string> linesStartingWith(const std::string& text,
                                                  const std::string& head) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0)
            out.push_back(line);
    return out;
}

} // namespace vu1_test
