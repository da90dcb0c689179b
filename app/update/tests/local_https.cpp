/*
 * Runs a Python HTTPS server as a child process for each LocalHttps object and learns its port
 * from a small file. The constructor needs the certificate folder first, which certs() builds with
 * a shell script on its first call. It then spawns the server and polls until the port can be
 * read, the child has ended or the time is up. The destructor stops the child and waits for it.
 * clearProxies() changes the environment of the whole process, so children started later inherit
 * the change.
 */
#include "local_https.h"
#include "temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veskar2::test {
namespace fs = std::filesystem;

const fs::path& LocalHttps::certs() {
    static const fs::path dir = [] {
        // The process id keeps test programs that run at the same time out of each other's folder.
        const fs::path d = vxtest::scratchBase() / ("vx_https_certs_" + std::to_string(::getpid()));
        const std::string command =
            std::string("bash '") + VX_MAKE_CERTS + "' '" + d.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("the test certificates could not be made");
        }
        // The folder goes when the test program ends.
        static const struct Remover {
            // This must be a copy: the remover is complete before dir is, so at exit dir is
            // destroyed first.
            fs::path folder;
            ~Remover() {
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
        } remover{d};
        return d;
    }();
    return dir;
}

LocalHttps::LocalHttps(const std::string& cert, const fs::path& root) {
    static int serial = 0;
    // Each server gets its own file, port_1, then port_2, so none is read for another's port.
    portFile_ = certs() / ("port_" + std::to_string(++serial));
    const std::string certPath = (certs() / (cert + ".pem")).string();
    const std::string keyPath = (certs() / (cert + ".key")).string();
    const std::string rootPath = root.empty() ? certs().string() : root.string();
    const std::string portPath = portFile_.string();
    std::vector<std::string> args = {"python3",     VX_HTTPS_SERVER, "--cert",     certPath,
                                     "--key",       keyPath,         "--root",     rootPath,
                                     "--port-file", portPath,        "--lifetime", "120"};
    // These pointers lead into the strings of args, which must not change or go before the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("the test server could not be started");
    }
    // However late a loaded machine lets the server bind its port: the two
    // minutes only keep one that never starts from hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (port_ == 0 && std::chrono::steady_clock::now() < giveUp) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the test server ended before it bound its port");
        }
        std::ifstream in(portFile_);
        if (!(in >> port_)) {
            port_ = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (port_ == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the test server did not start");
    }
}

LocalHttps::~LocalHttps() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove(portFile_, ec);
}

std::string LocalHttps::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void clearProxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

} // namespace veskar2::test
