#pragma once

// Test HTTPS servers on 127.0.0.1, each on a free port and ending by itself,
// with certificates made for the tests by a CA only the tests trust.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace veskar2::test {

class LocalHttps {
public:
    // cert: "good", "other" (another name) or "self" (untrusted).
    LocalHttps(const std::string& cert, const std::filesystem::path& root = {});
    ~LocalHttps();
    LocalHttps(const LocalHttps&) = delete;
    LocalHttps& operator=(const LocalHttps&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    // The folder of the CA and certificates, made once per test program.
    static const std::filesystem::path& certs();
    static std::string caFile() { return (certs() / "ca.pem").string(); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path portFile_;
};

// Clears the proxy variables so that requests go straight to 127.0.0.1.
void clearProxies();

} // namespace veskar2::test
