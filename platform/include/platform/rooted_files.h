#pragma once

// Files and folders below a root folder, for names that come from a guest.
// Every step below the root is taken from the descriptor of the folder before
// it and never follows a link, so no name below the root leads out of it;
// the root itself is opened as configured (a link to it is followed). The
// relative path holds plain names (no ".."): the guest path rules leave it
// so. An empty relative path names the root.
//
// A link met at a step that would follow it is the error
// std::errc::too_many_symbolic_link_levels: the caller refuses such a path as
// one outside its root.

#include "platform/file_ops.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace veskar2 {

// What a name below the root is, the name itself being looked at (a link is
// reported as a link, not followed).
struct RootedEntry {
    std::string name;
    bool isFolder = false;
    bool isPlainFile = false;
    bool isLink = false;
    PathFacts facts;
};

// The C standard's stdio modes ("r", "w", "a", each with "+" and "b"
// optional). Only a plain file opens: a folder gives
// std::errc::is_a_directory, anything else that is no plain file (a pipe, a
// device) std::errc::invalid_argument; a new file is made with mode 0666 less
// the file mask. Null on failure, with the system's error.
std::FILE* openStreamBelowRoot(const std::filesystem::path& root,
                               const std::filesystem::path& relative, const char* mode,
                               std::error_code& error);

// The entry the last name is; a link there is reported, not an error. Links
// on the way to it are.
std::error_code queryBelowRoot(const std::filesystem::path& root,
                               const std::filesystem::path& relative, RootedEntry& entry);

// Removes a file, an empty folder or a link itself (never what it points
// to). The root is never removed (std::errc::device_or_resource_busy).
std::error_code removeBelowRoot(const std::filesystem::path& root,
                                const std::filesystem::path& relative);

// Makes one folder (mode less the file mask); its parent must exist. A name
// already taken, by a link too, is std::errc::file_exists.
std::error_code makeFolderBelowRoot(const std::filesystem::path& root,
                                    const std::filesystem::path& relative, unsigned mode);

// Renames in one step, replacing what `to` names; a link is moved as itself.
std::error_code renameBelowRoot(const std::filesystem::path& root,
                                const std::filesystem::path& from, const std::filesystem::path& to);

// The entries of a folder, "." and ".." left out, in the system's order.
std::error_code listFolderBelowRoot(const std::filesystem::path& root,
                                    const std::filesystem::path& relative,
                                    std::vector<RootedEntry>& entries);

} // namespace veskar2
