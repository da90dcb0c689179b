#pragma once

// For test programs only: the import writer's crash points, a fault at a
// named move, and its two-rename swap for file systems that cannot exchange
// two names in one step. The program itself never sets a seam.

#include <functional>
#include <string_view>

namespace veskar2 {

struct ImportWriterSeam {
    // Off: the target is moved aside into the old-save folder and the new
    // save renamed in, as on a file system that refuses the exchange.
    bool exchange = true;
    // Called at each step with its point's name ("locked", "staged", ...).
    std::function<void(std::string_view point)> at;
    // True makes the move of that name ("exchange", "move-aside", "swap",
    // "move-back") fail as if the file system refused it.
    std::function<bool(std::string_view move)> failMove;
};

// The seam stays in force until replaced; a default seam is the program's.
void setImportWriterSeam(ImportWriterSeam seam);

} // namespace veskar2
