#pragma once

// SHA-256 for the build checks, the built-game-code stamp and the download
// checks, over OpenSSL's libcrypto. A digest is given as 64 lowercase
// hexadecimal digits; the empty text is the one failure signal, and it never
// equals a stored digest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace veskar2 {

// One running hash. A failed step poisons it: finishHex then gives "".
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest, or "" when the hash could not be made, an update failed or
    // finishing fails. Finishes the hash: later calls give "".
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Two lowercase hexadecimal digits per byte, high half first.
std::string hexLower(const std::uint8_t* bytes, std::size_t size);

// The file's digest, read in 1 MiB pieces; "" when it cannot be opened or
// read. '\' in the path is taken as '/'.
std::string sha256OfFile(const std::filesystem::path& path);

// The digest of a buffer; an empty buffer gives the digest of no input.
std::string sha256OfBytes(std::string_view bytes);

} // namespace veskar2
