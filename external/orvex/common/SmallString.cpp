/*
 * Implements a growable, zero-terminated string that can start in storage it does not own and
 * moves to the heap when that is too small. Appending goes through growFor, which picks a new
 * capacity and lets reserve allocate it. Lengths and sizes are 32-bit, so sums are formed in 64
 * bits before they are compared.
 */
#include "orvex/common/SmallString.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "orvex/common/Assertions.h"

namespace {
constexpr const char* kSourcePath = "external/orvex/common/SmallString";
// The largest character count whose buffer (with the terminator) a 32-bit
// size can describe.
constexpr std::uint64_t kMaxCharacters = UINT32_MAX - 1u;
} // namespace

SmallStringBase::~SmallStringBase() {
    if (m_onHeap) {
        std::free(m_buffer);
    }
}

// The count n excludes the terminator. Existing text is kept, and the buffer does not shrink.
void SmallStringBase::reserve(std::uint32_t n) {
    if (static_cast<std::uint64_t>(m_bufferSize) >= static_cast<std::uint64_t>(n) + 1) {
        return;
    }
    char* grown = nullptr;
    if (n <= kMaxCharacters) {
        const std::size_t bytes = static_cast<std::size_t>(n) + 1;
        // Only a heap buffer may be passed to realloc; text in the initial storage has to be
        // copied out.
        if (m_onHeap) {
            grown = static_cast<char*>(std::realloc(m_buffer, bytes));
        } else {
            grown = static_cast<char*>(std::malloc(bytes));
            if (grown != nullptr) {
                if (m_length != 0) {
                    std::memcpy(grown, m_buffer, m_length);
                }
                grown[m_length] = '\0';
            }
        }
    }
    if (grown == nullptr) {
        assertionFailed(kSourcePath, __LINE__, "SmallStringBase::reserve",
                        "Memory allocation failed.");
        // The old buffer and its text remain valid here, since a failed realloc leaves its block
        // alone. growFor detects the failure from the unchanged size.
        return;
    }
    m_buffer = grown;
    m_bufferSize = n + 1;
    m_onHeap = true;
}

// At least doubles the size so that repeated appends stay cheap: a full 64-byte buffer needing 65
// bytes asks for 128 characters, hence 129 bytes. Returns false if the space could not be
// obtained, and callers then leave the text unchanged.
bool SmallStringBase::growFor(std::uint64_t neededBytes, std::uint64_t reserveChars) {
    if (m_bufferSize >= neededBytes) {
        return true;
    }
    std::uint64_t target = reserveChars;
    if (2ull * m_bufferSize > target) {
        target = 2ull * m_bufferSize;
    }
    if (target > kMaxCharacters) {
        // Doubling is capped at what a 32-bit size can hold; a text that
        // cannot fit at all is a failed allocation.
        target = neededBytes - 1 <= kMaxCharacters ? kMaxCharacters : UINT32_MAX;
    }
    reserve(static_cast<std::uint32_t>(target));
    return m_bufferSize >= neededBytes;
}

void SmallStringBase::push_back(char c) {
    const std::uint64_t length = m_length;
    // One byte for the new character and one for the terminator.
    if (!growFor(length + 2, length + 2)) {
        return;
    }
    m_buffer[m_length++] = c;
    m_buffer[m_length] = '\0';
}

void SmallStringBase::append(std::string_view text) {
    if (text.empty()) {
        return;
    }
    const std::uint64_t sum = static_cast<std::uint64_t>(m_length) + text.size() + 1;
    // A text taken from this string moves with the buffer when it grows.
    const std::less<const char*> before;
    // std::less orders unrelated pointers consistently, which the built-in < does not guarantee.
    const bool ownText = m_buffer != nullptr && !before(text.data(), m_buffer) &&
                         before(text.data(), m_buffer + m_bufferSize);
    const std::size_t ownOffset = ownText ? static_cast<std::size_t>(text.data() - m_buffer) : 0;
    if (!growFor(sum, sum)) {
        return;
    }
    if (ownText) {
        text = std::string_view(m_buffer + ownOffset, text.size());
    }
    // memmove, because text taken from this buffer may overlap the destination.
    std::memmove(m_buffer + m_length, text.data(), text.size());
    m_length += static_cast<std::uint32_t>(text.size());
    m_buffer[m_length] = '\0';
}
