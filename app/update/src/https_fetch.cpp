// HTTPS over libcurl. Only the https protocol is enabled, for the first
// request and for redirects alike, and the peer is verified; the time limits
// are enforced from the transfer's own callbacks so that a stop or the
// whole-fetch limit acts even while nothing arrives.

#include "veskar2/https_fetch.h"

#include "platform/sha256.h"
#include "platform/shell_helpers.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace veskar2 {
namespace fs = std::filesystem;
namespace {

// Fetches one resource by GET over HTTPS and hands the body, block by block, to a sink that stores
// it in a string or a hashed file. httpGet and httpDownload differ in their sinks; both go through
// httpFetch, which validates the address, sets up a libcurl handle and blocks in
// curl_easy_perform. During that call libcurl calls back into a Transfer, which checks status,
// stop flag, time and size, and records in plain words why it ended the fetch. Afterwards
// httpFetch turns that reason, or else libcurl's result code, into the error text.
constexpr std::size_t kBlock = 65536;

void initialiseCurl() {
    // Fetches may start on several threads; the once flag lets a single one run the global setup
    // while the others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Owns one string handed out by curl_url_get, which must be released with curl_free. The text
// stays null when the part was not obtained.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The state of one fetch, reached by libcurl through the pointers set as WRITEDATA and
// XFERINFODATA. The object must therefore stay at its address until curl_easy_perform returns. The
// clock starts in the constructor, so the limit also covers name lookup, connecting and redirects.
class Transfer {
public:
    Transfer(const FetchOptions& options, const FetchSink& sink, CURL* curl, std::string host)
        : options_(options), sink_(sink), curl_(curl), host_(std::move(host)),
          start_(std::chrono::steady_clock::now()) {}

    // Uses the steady clock, so a change of the system time cannot shorten or lengthen the limit.
    // With timeoutMs 0 it is false however long the fetch runs.
    bool overTime() const {
        return options_.timeoutMs != 0 && std::chrono::steady_clock::now() - start_ >
                                              std::chrono::milliseconds(options_.timeoutMs);
    }

    // The checks the read loop makes before each block; false ends it.
    bool keepGoing() {
        // The stop flag is tested before the clock, so a fetch that is both stopped and late
        // reports "stopped".
        if (options_.stop != nullptr && options_.stop->load()) {
            reason_ = "stopped";
            return false;
        }
        if (overTime()) {
            reason_ = "the download took too long";
            return false;
        }
        return true;
    }

    // Takes one piece of the body. Returning n tells libcurl to continue; CURL_WRITEFUNC_ERROR
    // aborts the transfer, and each such path sets reason_ first so that httpFetch can report the
    // cause instead of a generic write error.
    std::size_t block(const char* bytes, std::size_t n) {
        // The status is judged once, before any byte reaches the sink, so the text of an error
        // page is not stored as if it were the resource.
        if (!statusChecked_) {
            statusChecked_ = true;
            long status = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) {
                reason_ = host_ + " answered HTTP " + std::to_string(status);
                return CURL_WRITEFUNC_ERROR;
            }
            curl_off_t length = -1;
            // libcurl reports -1 when the server sent no length; total_ then stays 0, which means
            // unknown to the progress callback and to the final length check.
            if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0) {
                total_ = static_cast<std::uint64_t>(length);
            }
        }
        // An empty body can still cause a call with no bytes; returning 0 equals n here and so
        // counts as success.
        if (n == 0) {
            return 0;
        }
        if (!keepGoing()) {
            return CURL_WRITEFUNC_ERROR;
        }
        // The block is counted before it is passed on, so the sink never sees data beyond the
        // limit. With maxBytes 100 and two blocks of 60, the second makes 120 and is refused
        // whole; the sink has received 60.
        received_ += n;
        if (options_.maxBytes != 0 && received_ > options_.maxBytes) {
            reason_ = "the download is larger than expected: refused";
            return CURL_WRITEFUNC_ERROR;
        }
        if (!sink_(bytes, n)) {
            reason_ = "the download was refused (too large) or could not be stored";
            return CURL_WRITEFUNC_ERROR;
        }
        if (options_.progress) {
            options_.progress(received_, total_);
        }
        return n;
    }

    static std::size_t onWrite(char* bytes, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->block(bytes, size * count);
    }

    // libcurl calls this regularly even when no data flows, which lets a stop or the time limit
    // end a stalled fetch. Any result other than 0 aborts the transfer.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->keepGoing() ? 0 : 1;
    }

    const std::string& reason() const { return reason_; }
    bool statusChecked() const { return statusChecked_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t total() const { return total_; }

private:
    // Options and sink are held by reference, so the caller's objects must outlive the transfer.
    const FetchOptions& options_;
    const FetchSink& sink_;
    CURL* curl_;
    std::string host_;
    std::chrono::steady_clock::time_point start_;
    std::string reason_;
    bool statusChecked_ = false;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace

std::string describeFetchError(int curlCode, const std::string& what, const std::string& host) {
    std::string detail;
    switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
        detail = "timed out talking to " + host;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        detail = "the name " + host + " could not be looked up (no internet, or DNS is blocked)";
        break;
    case CURLE_COULDNT_CONNECT:
        detail = "could not connect to " + host;
        break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        detail = "the connection to " + host + " broke";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
        detail = "the secure (TLS) check of " + host +
                 " failed: this PC does not trust its certificate (or its clock is wrong). "
                 "Nothing was bypassed";
        break;
    default:
        // Codes without a wording of their own keep their number and libcurl's text, for example
        // "preparing the request: curl error 27 (Out of memory)".
        detail = "curl error " + std::to_string(curlCode) + " (" +
                 curl_easy_strerror(static_cast<CURLcode>(curlCode)) + ")";
        break;
    }
    return what + ": " + detail;
}

bool parseFetchUrl(const std::string& url, const FetchOptions&, ParsedUrl& out,
                   std::string& error) {
    if (url.size() >= 7 && url.compare(0, 7, "file://") == 0) {
        error = "only https:// addresses are allowed";
        return false;
    }
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        error = "the address is not valid: " + url;
        return false;
    }
    CurlText scheme, host, port, path, query;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_PATH, &path.text, 0) != CURLUE_OK) {
        error = "the address is not valid: " + url;
        return false;
    }
    out.secure = std::string(scheme.text) == "https";
    if (!out.secure) {
        error = "only https:// addresses are allowed";
        return false;
    }
    out.host = host.text;
    // The URL parser has already limited the port to a number that fits 16 bits, so neither the
    // conversion nor the cast loses anything.
    out.port = static_cast<std::uint16_t>(std::stoul(port.text));
    out.path = path.text;
    // The query comes without its question mark, which is put back: path "/a" and query "b=1" give
    // "/a?b=1".
    if (curl_url_get(handle.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK) {
        out.path += '?';
        out.path += query.text;
    }
    if (out.path.empty()) {
        out.path.assign(1, '/');
    }
    out.hostAscii = out.host;
    for (char& c : out.hostAscii) {
        if (static_cast<unsigned char>(c) > 127) {
            c = '?';
        }
    }
    return true;
}

bool httpFetch(const std::string& url, const FetchOptions& options, const FetchSink& sink,
               std::string& error) {
    ParsedUrl parsed;
    if (!parseFetchUrl(url, options, parsed, error)) {
        return false;
    }
    initialiseCurl();
    const std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        error = describeFetchError(CURLE_FAILED_INIT, "starting the network", parsed.hostAscii);
        return false;
    }
    Transfer transfer(options, sink, curl.get(), parsed.hostAscii);
    // Derives the limit for connecting and for silence: half the whole limit, but at most 8
    // seconds with a stop flag or 15 without. A timeoutMs of 10000 with a stop flag gives
    // min(5000, 8000) = 5000. Without a limit, half is a huge number, so the base wins. The floor
    // of 1 matters because libcurl reads a connect timeout of 0 as its own default.
    const std::uint64_t half =
        options.timeoutMs != 0 ? options.timeoutMs / 2 : std::uint64_t{1} << 30;
    const std::uint64_t base = options.stop != nullptr ? 8000 : 15000;
    const std::uint64_t stepMs = std::max<std::uint64_t>(1, std::min(half, base));
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (!options.accept.empty()) {
        headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
        if (!headers) {
            error =
                describeFetchError(CURLE_OUT_OF_MEMORY, "preparing the request", parsed.hostAscii);
            return false;
        }
    }
    CURL* c = curl.get();
    CURLcode set = CURLE_OK;
    // Keeps the first failure and skips every later option, so one test after the list covers them
    // all. Values are forwarded with their exact type, and libcurl's variadic call needs long for
    // numbers; hence the L suffixes and casts.
    const auto option = [&](CURLoption which, auto value) {
        if (set == CURLE_OK) {
            set = curl_easy_setopt(c, which, value);
        }
    };
    option(CURLOPT_URL, url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    option(CURLOPT_FOLLOWLOCATION, 1L);
    option(CURLOPT_MAXREDIRS, 3L);
    option(CURLOPT_USERAGENT, options.userAgent.c_str());
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    // The body is delivered as sent, not decompressed, so the received count can be compared with
    // Content-Length and the hash covers the bytes of the file itself.
    option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stepMs));
    // No progress for that long (under a byte a second) ends the fetch.
    option(CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option counts whole seconds: a step of 5000 ms gives 5, and a step under 1000 ms is
    // raised to 1 because 0 would switch the check off.
    option(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::uint64_t>(1, stepMs / 1000)));
    option(CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));
    option(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    option(CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default in libcurl; without this line onProgress would not run.
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    option(CURLOPT_XFERINFODATA, &transfer);
    if (headers) {
        option(CURLOPT_HTTPHEADER, headers.get());
    }
    if (!options.caFile.empty()) {
        option(CURLOPT_CAINFO, options.caFile.c_str());
        // Clears the default certificate directory too, so that only the given file decides which
        // peers are accepted.
        option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (set != CURLE_OK) {
        error = describeFetchError(set, "preparing the request", parsed.hostAscii);
        return false;
    }
    const CURLcode result = curl_easy_perform(c);
    // Comes before the result code, because an abort from a callback appears there only as a write
    // or callback error.
    if (!transfer.reason().empty()) {
        error = transfer.reason();
        return false;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_UNSUPPORTED_PROTOCOL) {
        if (status != 0 && status != 200) {
            error = parsed.hostAscii + " answered HTTP " + std::to_string(status);
            return false;
        }
    }
    if (result == CURLE_PARTIAL_FILE) {
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        error = "downloading: the connection ended early (" + std::to_string(transfer.received()) +
                " of " + std::to_string(length > 0 ? length : 0) + " bytes)";
        return false;
    }
    if (result != CURLE_OK) {
        // Picks the step named in the message: once a status has arrived the failure lies in the
        // download, before that in asking the host.
        const bool answered = transfer.statusChecked() || status != 0;
        std::string step = "downloading";
        if (!answered) {
            step = "asking ";
            step += parsed.hostAscii;
        }
        error = describeFetchError(result, step, parsed.hostAscii);
        return false;
    }
    // A response without a body may never reach block(), so its status still has to be checked
    // here.
    if (!transfer.statusChecked() && status != 200) {
        error = parsed.hostAscii + " answered HTTP " + std::to_string(status);
        return false;
    }
    // The limit can pass between the last callback and the end of the transfer; such a fetch fails
    // even though its data arrived.
    if (transfer.overTime()) {
        error = "the download took too long";
        return false;
    }
    if (transfer.total() != 0 && transfer.received() != transfer.total()) {
        error = "downloading: the connection ended early (" + std::to_string(transfer.received()) +
                " of " + std::to_string(transfer.total()) + " bytes)";
        return false;
    }
    return true;
}

bool httpGet(const std::string& url, std::string& body, std::string& error,
             const FetchOptions& options, std::size_t limit) {
    body.clear();
    const FetchSink sink = [&](const char* bytes, std::size_t count) {
        // The body never exceeds the limit, so the subtraction cannot wrap, whereas adding the
        // sizes could. With limit 100 and 90 bytes held, a block of 11 is refused.
        if (count > limit - body.size()) {
            return false;
        }
        body.append(bytes, count);
        return true;
    };
    return httpFetch(url, options, sink, error);
}

bool httpDownload(const std::string& url, const fs::path& dest, const std::string& sha256,
                  std::string& error, const FetchOptions& options) {
    if (sha256.size() != 64) {
        error = "internal error: a SHA-256 pin is required for this download";
        return false;
    }
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
    }
    fs::path part = dest;
    part += ".part";
    fs::remove(part, ec);
    // symlink_status does not follow links, so a leftover link whose target is gone still counts
    // as existing.
    if (fs::exists(fs::symlink_status(part, ec))) {
        error = "an old partial download cannot be removed: " + part.string();
        return false;
    }
    Sha256 hash;
    // The "x" makes creation exclusive: the open fails if something took the name since the
    // removal, instead of writing into it.
    std::FILE* file = std::fopen(part.c_str(), "wbx");
    if (file == nullptr) {
        error = "cannot write " + dest.string();
        return false;
    }
    bool writeFailed = false;
    const FetchSink sink = [&](const char* bytes, std::size_t count) {
        // The hash covers the bytes received, not those on disk, so a matching digest proves the
        // file only if every write and the close succeeded.
        hash.update(bytes, count);
        if (std::fwrite(bytes, 1, count, file) != count) {
            writeFailed = true;
        }
        return !writeFailed;
    };
    bool ok = httpFetch(url, options, sink, error);
    // fclose flushes what is still buffered, so a full disk may show up only here. It must also
    // come before the file is removed or moved.
    const bool closed = std::fclose(file) == 0;
    // The message is set only when the fetch itself succeeded; otherwise httpFetch's own text is
    // kept.
    if (ok && (writeFailed || !closed)) {
        error = "the download could not be written to disk (is it full?)";
        ok = false;
    }
    if (!ok) {
        fs::remove(part, ec);
        return false;
    }
    const std::string digest = hash.finishHex();
    if (digest != sha256) {
        fs::remove(part, ec);
        error = "the download does not match its SHA-256 checksum (got " + digest.substr(0, 12) +
                "..., wanted " + sha256.substr(0, 12) + "...): not used";
        return false;
    }
    // The first step that touches dest, reached only after the digest matched, so each earlier
    // failure leaves the old file alone.
    if (!replaceFile(part, dest)) {
        fs::remove(part, ec);
        error = "could not move the download into place";
        return false;
    }
    return true;
}

} // namespace veskar2
