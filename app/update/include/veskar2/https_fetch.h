#pragma once

// One resource fetched over HTTPS, into memory or into a file pinned by its
// SHA-256. The peer's certificate and name are always checked against the
// system's CA store; nothing relaxes that. Every failure ends the call with
// one line of text meant for the player. Calls block their thread; there are
// no retries.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace veskar2 {

struct FetchOptions {
    // An "Accept: " request header when not empty.
    std::string accept;
    std::string userAgent = "Veskar2PC";
    // The whole fetch, in milliseconds; 0 is no limit.
    std::uint32_t timeoutMs = 0;
    // The largest body accepted; 0 is no limit.
    std::uint64_t maxBytes = 0;
    // Caller-owned; when it reads true the fetch ends.
    const std::atomic<bool>* stop = nullptr;
    // After each block the sink accepted: (received so far, total or 0).
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    // The CA certificates the peer is checked against instead of the
    // system's store. Only tests set it.
    std::string caFile;
};

// Takes a block; false refuses it and ends the fetch.
using FetchSink = std::function<bool(const char* bytes, std::size_t count)>;

struct ParsedUrl {
    bool secure = false;
    std::string host;
    // Path and query; "/" when both are empty.
    std::string path;
    std::uint16_t port = 443;
    // The host with every byte above 127 shown as '?', for messages.
    std::string hostAscii;
};

// The address rule: https:// only.
bool parseFetchUrl(const std::string& url, const FetchOptions& options, ParsedUrl& out,
                   std::string& error);

// The shared worker: one GET, status 200 required, the body streamed to the
// sink in blocks.
bool httpFetch(const std::string& url, const FetchOptions& options, const FetchSink& sink,
               std::string& error);

// The body into memory, at most `limit` bytes. On failure `body` keeps what
// arrived.
bool httpGet(const std::string& url, std::string& body, std::string& error,
             const FetchOptions& options, std::size_t limit);

// Into `dest` through dest + ".part", which replaces `dest` in one step only
// when its SHA-256 equals `sha256` (64 lower-case hexadecimal digits). On any
// failure `dest` is as it was and no .part file is left.
bool httpDownload(const std::string& url, const std::filesystem::path& dest,
                  const std::string& sha256, std::string& error, const FetchOptions& options);

// The message for a failed libcurl call: the step, ": " and a detail chosen
// by libcurl's result code.
std::string describeFetchError(int curlCode, const std::string& what, const std::string& host);

} // namespace veskar2
