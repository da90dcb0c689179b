// Writes the code-set build arguments as files for the test code-set kit, so
// that tests compile and link code sets exactly as the first-start build does.
//
//   vx_code_set_args clang <resource folder> <out.rsp>
//   vx_code_set_args support <resource folder> <out.rsp>
//   vx_code_set_args link <out.rsp>
//   vx_code_set_args version-script <out.ver> <export>...

#include "abi/code_sets.h"

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// GNU response-file quoting, as clang and ld.lld read it.
std::string quoted(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "vx_code_set_args: cannot write " << path << "\n";
        return false;
    }
    return true;
}

bool writeResponseFile(const std::string& path, const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args)
        text += quoted(arg) + "\n";
    return writeFile(path, text);
}

int usage() {
    std::cerr << "usage: vx_code_set_args clang|support <resource folder> <out.rsp>\n"
                 "       vx_code_set_args link <out.rsp>\n"
                 "       vx_code_set_args version-script <out.ver> <export>...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string& mode = args[0];
    if ((mode == "clang" || mode == "support") && args.size() == 3) {
        std::vector<std::string> flags = veskar2::codeSetClangFlags(args[1]);
        if (mode == "support") {
            for (std::string& flag : veskar2::codeSetSupportFlags())
                flags.push_back(std::move(flag));
        }
        return writeResponseFile(args[2], flags) ? 0 : 1;
    }
    if (mode == "link" && args.size() == 2)
        return writeResponseFile(args[1], veskar2::codeSetLinkFlags()) ? 0 : 1;
    if (mode == "version-script" && args.size() >= 2) {
        const std::vector<std::string> exports(args.begin() + 2, args.end());
        return writeFile(args[1], veskar2::codeSetVersionScript(exports)) ? 0 : 1;
    }
    return usage();
}
