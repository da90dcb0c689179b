/*
 * Shows message boxes through SDL and picks files by running zenity, behind the one DialogHost
 * that systemDialogs returns. Both check displayAvailable first and, without a display, answer as
 * if the user had declined. pickFile builds the command line with zenityArguments, starts the
 * program with its standard output on a pipe, reads that to the end, then collects the exit
 * status. Callers can't tell failure from cancel.
 */
#include "platform/dialogs.h"

#include "platform/display_check.h"
#include "platform/log.h"

#include <SDL.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

extern char** environ;

namespace veskar2 {
namespace {

Uint32 iconFlags(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::error:
        return SDL_MESSAGEBOX_ERROR;
    case BoxIcon::warning:
        return SDL_MESSAGEBOX_WARNING;
    case BoxIcon::information:
    case BoxIcon::question:
        break;
    }
    // SDL has no question icon.
    return SDL_MESSAGEBOX_INFORMATION;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        // toupper needs a value in the unsigned char range; a plain char may be negative for bytes
        // above 127.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// "*.iso;*.bin" as zenity's space-separated list, each pattern followed by
// its upper-case form when that differs.
std::string zenityPatterns(const std::string& patterns) {
    std::string out;
    std::size_t start = 0;
    // start may equal the size, for the empty piece after a final ';': "*.iso;" gives "*.iso" from
    // 0, an empty piece from 6 that is skipped, and ends at 7. "*.iso;*.BIN" becomes "*.iso *.ISO
    // *.BIN".
    while (start <= patterns.size()) {
        std::size_t end = patterns.find(';', start);
        if (end == std::string::npos) {
            end = patterns.size();
        }
        const std::string pattern = patterns.substr(start, end - start);
        if (!pattern.empty()) {
            out += (out.empty() ? "" : " ") + pattern;
            const std::string upper = upperAscii(pattern);
            if (upper != pattern) {
                out += " " + upper;
            }
        }
        start = end + 1;
    }
    return out;
}

class SystemDialogs final : public DialogHost {
public:
    bool canAsk() override { return displayAvailable(); }

    bool showBox(std::string_view caption, std::string_view text, BoxIcon icon,
                 BoxButtons buttons) override {
        const std::string c(caption);
        const std::string t(text);
        if (!displayAvailable()) {
            // Without a display a question's text goes to standard error; an OK-only box just
            // returns false.
            if (buttons != BoxButtons::ok) {
                log::put(log::blocks::err, t + "\n");
                log::flush(log::Stream::err);
            }
            return false;
        }
        // The button ids carry the answer: 1 is the positive button, 0 the other.
        SDL_MessageBoxButtonData data[2] = {};
        int count = 0;
        const Uint32 enter = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
        const Uint32 escape = SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        if (buttons == BoxButtons::ok) {
            data[count++] = {enter | escape, 1, "OK"};
        } else if (buttons == BoxButtons::okCancel) {
            // OK is the way forward (a disc to pick, a warning read): Enter
            // takes it, Escape cancels.
            data[count++] = {enter, 1, "OK"};
            data[count++] = {escape, 0, "Cancel"};
        } else {
            data[count++] = {0, 1, "Yes"};
            // No takes both Enter and Escape, so Yes has to be chosen on purpose.
            data[count++] = {enter | escape, 0, "No"};
        }
        SDL_MessageBoxData box = {};
        box.flags = iconFlags(icon);
        box.title = c.c_str();
        box.message = t.c_str();
        box.numbuttons = count;
        box.buttons = data;
        int pressed = 0;
        if (SDL_ShowMessageBox(&box, &pressed) != 0) {
            return false;
        }
        // Closing the box without a button gives an id other than 1, so it counts as a no.
        return pressed == 1;
    }

    std::filesystem::path pickFile(std::string_view title,
                                   const std::filesystem::path& initialFolder,
                                   const std::vector<FileFilter>& filters) override {
        if (!displayAvailable()) {
            log::put(log::blocks::veskar2Err,
                     "no display for the file picker: counted as cancelled\n");
            log::flush(log::Stream::err);
            return {};
        }
        std::vector<std::string> args = zenityArguments(title, initialFolder, filters);
        args.insert(args.begin(), "zenity");
        // argv points into the strings of args, so args must be complete before this and stay
        // unchanged until the spawn. The "zenity" put in front is argv[0].
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            log::put(log::blocks::veskar2Err,
                     "the file picker could not be started: counted as cancelled\n");
            log::flush(log::Stream::err);
            return {};
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on standard output loses close-on-exec and survives in zenity, while the two
        // original pipe ends close there at exec.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            log::put(log::blocks::veskar2Err,
                     "zenity (the file picker) could not be started: counted as cancelled\n");
            log::flush(log::Stream::err);
            return {};
        }
        std::string output;
        char buffer[4096];
        // read returns 0 only once no writer is left, so the parent's own write end had to be
        // closed first. Reading before waitpid also keeps zenity from blocking on a full pipe.
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(pipeFds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Exit 1 is the user's cancel; any other failure ends the same way.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return {};
        }
        // Drops the newline that ends the path; without one, npos takes the whole output.
        const std::string firstLine = output.substr(0, output.find('\n'));
        return std::filesystem::path(firstLine);
    }
};

} // namespace

std::vector<std::string> zenityArguments(std::string_view title,
                                         const std::filesystem::path& initialFolder,
                                         const std::vector<FileFilter>& filters) {
    std::vector<std::string> args = {"--file-selection", "--title=" + std::string(title)};
    if (!initialFolder.empty()) {
        std::string folder = initialFolder.string();
        // The final slash has zenity open the folder itself; "/home/discs" without it would mean
        // the entry discs in /home.
        if (folder.back() != '/') {
            folder += '/';
        }
        args.push_back("--filename=" + folder);
    }
    for (const FileFilter& filter : filters) {
        args.push_back("--file-filter=" + filter.description + " | " +
                       zenityPatterns(filter.patterns));
    }
    return args;
}

DialogHost& systemDialogs() {
    // Built on the first call and kept until the program ends; callers get a reference and don't
    // own it.
    static SystemDialogs dialogs;
    return dialogs;
}

} // namespace veskar2
