#pragma once

// The MD5 message digest of RFC 1321.

#include <cstdint>

class Md5Digest {
public:
    Md5Digest() { Reset(); }

    void Reset();
    void Update(const void* data, std::uint32_t count);
    // Pads the message and writes the 16-byte digest. Reset before reuse.
    void Final(std::uint8_t digest[16]);
    // One block of the compression function.
    void Transform(const std::uint8_t block[64]);

private:
    std::uint32_t m_state[4];
    // Message length in bits: low word, high word.
    std::uint32_t m_count[2];
    std::uint8_t m_buffer[64];
};
