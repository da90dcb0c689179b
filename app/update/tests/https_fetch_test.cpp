/*
 * Runs the HTTPS fetch functions against a server on this machine and compares results and error
 * texts word for word. One server with a certificate the tests accept is shared by the whole
 * suite; the certificate test starts further ones with certificates that must be refused. Tests
 * take fresh options from the fixture and change only what they examine, so a limit set in one
 * place does not leak into another. The download test also watches the disk: a failed download
 * must leave the earlier file as it was.
 */
#include "temp_folder.h"
#include "veskar2/https_fetch.h"

#include "local_https.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using veskar2::test::LocalHttps;

namespace {

// Must produce the same bytes as the server's bodies. The pattern repeats every 251 bytes, out of
// step with power-of-two buffers, so a lost or doubled block shows: byte 256 is 5, not 0.
std::string bodyBytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(i % 251);
    }
    return out;
}

// A missing file reads as an empty string, so comparing with known content also proves that the
// file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The server is static because the suite's set-up and tear-down run without a fixture object.
// Tests must not change it, as later ones use the same instance.
class HttpsFetch : public testing::Test {
protected:
    static void SetUpTestSuite() {
        veskar2::test::clearProxies();
        server_ = new LocalHttps("good");
    }
    static void TearDownTestSuite() {
        delete server_;
        // Cleared so that no stale pointer is left between two runs of the suite in one process.
        server_ = nullptr;
    }
    // Returns a new object each time. Without `caFile` the server's certificate is refused, as the
    // certificate test checks.
    static veskar2::FetchOptions trusted() {
        veskar2::FetchOptions options;
        options.caFile = LocalHttps::caFile();
        options.timeoutMs = 20000;
        return options;
    }
    static inline LocalHttps* server_ = nullptr;
};

TEST_F(HttpsFetch, BodiesStatusesAndRedirects) {
    struct Case {
        const char* path;
        bool ok;
        // Compared only for the cases that succeed; the body left by a failed fetch is not
        // examined.
        std::size_t size;
        std::string error;
    };
    const std::string host = "127.0.0.1";
    // The two redirect cases fix the limit: two hops are followed, and a third ends with its 302
    // reported as the answer. Bodies sent without a length count as complete when the connection
    // ends, but one that falls short of its announced length is an error.
    const Case cases[] = {
        {"/size/100000", true, 100000, ""},
        {"/nolength/70000", true, 70000, ""},
        {"/nolength/0", true, 0, ""},
        {"/size/0", true, 0, ""},
        {"/status/404", false, 0, host + " answered HTTP 404"},
        {"/redirect-http", false, 0, host + " answered HTTP 302"},
        {"/redirect/2", true, 10, ""},
        {"/redirect/3", false, 0, host + " answered HTTP 302"},
        {"/short", false, 10, "downloading: the connection ended early (10 of 1000 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        std::string error;
        int progressCalls = 0;
        auto options = trusted();
        options.progress = [&](std::uint64_t, std::uint64_t) { ++progressCalls; };
        EXPECT_EQ(veskar2::httpGet(server_->url(c.path), body, error, options, 1 << 20), c.ok);
        // `error` is new for each case, so this also checks that a successful fetch leaves it
        // empty.
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(body, bodyBytes(c.size));
            // Works both ways: a body with bytes must report progress at least once, and an empty
            // one must not report any.
            EXPECT_EQ(progressCalls > 0, c.size > 0);
        }
    }
}

TEST_F(HttpsFetch, LimitsOfSizeTimeAndTheStopFlag) {
    std::string body;
    std::string error;
    auto options = trusted();
    // The limit is inclusive: 5000 bytes pass and 5001 are refused.
    options.maxBytes = 5000;
    EXPECT_TRUE(veskar2::httpGet(server_->url("/size/5000"), body, error, options, 1 << 20));
    std::size_t sunk = 0;
    EXPECT_FALSE(veskar2::httpFetch(
        server_->url("/size/5001"), options,
        [&](const char*, std::size_t n) {
            sunk += n;
            return true;
        },
        error));
    EXPECT_EQ(error, "the download is larger than expected: refused");
    // Some bytes may reach the sink before the refusal, but never more than the limit.
    EXPECT_LE(sunk, 5000u);

    // Fresh options drop `maxBytes`, so the cap passed to httpGet is what decides here, and its
    // error text differs.
    options = trusted();
    EXPECT_TRUE(veskar2::httpGet(server_->url("/size/3000"), body, error, options, 3000));
    EXPECT_FALSE(veskar2::httpGet(server_->url("/size/3001"), body, error, options, 3000));
    EXPECT_EQ(error, "the download was refused (too large) or could not be stored");

    options = trusted();
    options.timeoutMs = 1000;
    // The server never sends the whole body: only the time limit ends it.
    EXPECT_FALSE(veskar2::httpGet(server_->url("/slow"), body, error, options, 1 << 20));
    EXPECT_EQ(error, "the download took too long");

    // Set before the call, so even a 10-byte body must not be fetched.
    std::atomic<bool> stop{true};
    options = trusted();
    options.stop = &stop;
    EXPECT_FALSE(veskar2::httpGet(server_->url("/size/10"), body, error, options, 1 << 20));
    EXPECT_EQ(error, "stopped");
}

TEST_F(HttpsFetch, AddressesOtherThanHttpsAreRefused) {
    struct Case {
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/x", "only https:// addresses are allowed"},
        {"file:///etc/passwd", "only https:// addresses are allowed"},
        {"ftp://127.0.0.1/x", "only https:// addresses are allowed"},
        {"https://", "the address is not valid: https://"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::string body;
        EXPECT_FALSE(veskar2::httpGet(c.url, body, error, trusted(), 100)) << c.url;
        EXPECT_EQ(error, c.error);
    }
    // Reused for both addresses, so the second parse must overwrite the first: the port goes from
    // 8443 back to the default 443. An address without a path gets "/".
    veskar2::ParsedUrl parsed;
    std::string error;
    ASSERT_TRUE(veskar2::parseFetchUrl("https://h\xc3\xa9.example:8443", trusted(), parsed, error));
    EXPECT_EQ(parsed.port, 8443);
    EXPECT_EQ(parsed.path, "/");
    EXPECT_EQ(parsed.hostAscii, "h??.example");
    ASSERT_TRUE(veskar2::parseFetchUrl("https://a.example/p?q=1", trusted(), parsed, error));
    EXPECT_EQ(parsed.port, 443);
    EXPECT_EQ(parsed.path, "/p?q=1");
}

TEST_F(HttpsFetch, CertificatesTheTestsDoNotTrustOrForAnotherName) {
    // The same text is expected for each refusal below, whether the certificate or the trust store
    // is the cause.
    const std::string tls =
        "asking 127.0.0.1: the secure (TLS) check of 127.0.0.1 failed: this PC does not trust "
        "its certificate (or its clock is wrong). Nothing was bypassed";
    for (const char* cert : {"self", "other"}) {
        SCOPED_TRACE(cert);
        LocalHttps server(cert);
        std::string body;
        std::string error;
        EXPECT_FALSE(veskar2::httpGet(server.url("/size/10"), body, error, trusted(), 100));
        EXPECT_EQ(error, tls);
    }
    // The system store does not know the test CA either.
    std::string body;
    std::string error;
    // Same server and path as the tests that succeed, so the missing `caFile` is the only cause of
    // the failure.
    auto options = trusted();
    options.caFile.clear();
    EXPECT_FALSE(veskar2::httpGet(server_->url("/size/10"), body, error, options, 100));
    EXPECT_EQ(error, tls);
}

TEST_F(HttpsFetch, PinnedDownloads) {
    // The process id keeps test runs going on at the same time apart. The folder is emptied first
    // in case an earlier process with the same id left one.
    const fs::path dir = vxtest::scratchBase() / ("vx_fetch_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path dest = dir / "sub/tool.zip";
    const std::string data = bodyBytes(200000);
    const std::string pin = veskar2::sha256OfBytes(data);
    std::string upper = pin;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    fs::create_directories(dest.parent_path());
    // Stands in for an earlier download, which each failing case below has to leave untouched.
    std::ofstream(dest) << "old";
    struct Case {
        std::string pin;
        std::string path;
        std::string error;
    };
    // A pin one digit short is refused as an internal error. The upper-case pin spells the right
    // digest and must still fail, so the comparison is exact and callers have to pass lower case.
    const Case cases[] = {
        {pin.substr(0, 63), "/size/200000",
         "internal error: a SHA-256 pin is required for this download"},
        {std::string(64, '0'), "/size/200000",
         "the download does not match its SHA-256 checksum (got " + pin.substr(0, 12) +
             "..., wanted 000000000000...): not used"},
        {upper, "/size/200000",
         "the download does not match its SHA-256 checksum (got " + pin.substr(0, 12) +
             "..., wanted " + upper.substr(0, 12) + "...): not used"},
        {pin, "/short", "downloading: the connection ended early (10 of 1000 bytes)"},
        {pin, "/status/404", "127.0.0.1 answered HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin + " " + c.path);
        std::string error;
        EXPECT_FALSE(veskar2::httpDownload(server_->url(c.path), dest, c.pin, error, trusted()));
        EXPECT_EQ(error, c.error);
        // Checked after each case, so a failure that damages the old content or leaves a .part
        // file is pinned to the case that caused it.
        EXPECT_EQ(readFile(dest), "old");
        EXPECT_FALSE(fs::exists(dir / "sub/tool.zip.part"));
    }
    std::string error;
    // Only the matching pin replaces the old content, and the .part file must be gone afterwards
    // as well.
    EXPECT_TRUE(veskar2::httpDownload(server_->url("/size/200000"), dest, pin, error, trusted()))
        << error;
    EXPECT_EQ(readFile(dest), data);
    EXPECT_FALSE(fs::exists(dir / "sub/tool.zip.part"));
    fs::remove_all(dir);
}

} // namespace
