#pragma once

// The program's modal dialogs: message boxes and the file picker. The disc
// picker's loop and the launcher reach them through DialogHost, so that a
// test can answer them from a script.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

enum class BoxIcon { information, warning, error, question };
enum class BoxButtons { ok, okCancel, yesNo };

// One row of a picker's filter: its description and its patterns, separated
// by ';' ("*.ps2;*.mc2").
struct FileFilter {
    std::string description;
    std::string patterns;
};

class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Whether boxes and pickers reach a user at all.
    virtual bool canAsk() = 0;
    // A box with UTF-8 caption and text; true only for OK or Yes. Cancel or
    // No is the default button.
    virtual bool showBox(std::string_view caption, std::string_view text, BoxIcon icon,
                         BoxButtons buttons) = 0;
    // An open-file picker; the chosen file, or an empty path on cancel. An
    // empty initial folder leaves the picker's own choice.
    virtual std::filesystem::path pickFile(std::string_view title,
                                           const std::filesystem::path& initialFolder,
                                           const std::vector<FileFilter>& filters) = 0;
};

// The desktop's dialogs: SDL's message boxes and zenity's file selection,
// both only when a display exists. Without one a box asking a question is
// answered Cancel or No (its text goes to standard error), and a picker
// counts as cancelled, with one line on standard error.
DialogHost& systemDialogs();

// zenity's arguments for a picker (without the program name): the title,
// the initial folder with a trailing '/', and one filter per row, each
// pattern also in upper case since zenity's patterns are case-sensitive.
std::vector<std::string> zenityArguments(std::string_view title,
                                         const std::filesystem::path& initialFolder,
                                         const std::vector<FileFilter>& filters);

} // namespace veskar2
