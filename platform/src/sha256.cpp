#include "platform/sha256.h"

#include "platform/fs_path.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

namespace veskar2 {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return;
    }
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return;
    }
    state_->context = context;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
}

void Sha256::update(const void* data, std::size_t size) {
    if (state_->context == nullptr || state_->failed || size == 0) {
        return;
    }
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        state_->failed = true;
    }
}

std::string Sha256::finishHex() {
    if (state_->context == nullptr || state_->failed) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_DigestFinal_ex(state_->context, digest, &length) == 1 && length == 32;
    // A finished context cannot take more input.
    state_->failed = true;
    return ok ? hexLower(digest, length) : std::string();
}

std::string hexLower(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string sha256OfFile(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(fsPathText(path.native()).c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    Sha256 hash;
    // The tool executables run to hundreds of MiB: read in pieces, never whole.
    std::vector<unsigned char> buffer(0x100000);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got == 0) {
            break;
        }
        hash.update(buffer.data(), got);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    return readError ? std::string() : hash.finishHex();
}

std::string sha256OfBytes(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finishHex();
}

} // namespace veskar2
