#pragma once

// A string that starts in a caller-sized buffer inside the object and moves
// to the heap when it grows. Texts are always terminated once written.

#include <cstdint>
#include <string_view>

class SmallStringBase {
public:
    SmallStringBase() = default;
    ~SmallStringBase();
    SmallStringBase(const SmallStringBase&) = delete;
    SmallStringBase& operator=(const SmallStringBase&) = delete;

    // Room for n characters and the terminator. A failed allocation ends in
    // the assertion handler; if that returns, the string is left as it was.
    void reserve(std::uint32_t n);
    // Appends one character (dropped if the buffer could not grow).
    void push_back(char c);
    // Appends the text (dropped if the buffer could not grow).
    void append(std::string_view text);

    // The text; a null pointer with length 0 when nothing is held.
    std::string_view view() const {
        return m_length != 0 ? std::string_view(m_buffer, m_length) : std::string_view();
    }
    // The terminated text, or null when nothing was ever written.
    const char* data() const { return m_buffer; }
    std::uint32_t length() const { return m_length; }
    std::uint32_t bufferSize() const { return m_bufferSize; }
    bool onHeap() const { return m_onHeap; }

protected:
    void useInlineBuffer(char* buffer, std::uint32_t size) {
        m_buffer = buffer;
        m_bufferSize = size;
    }

private:
    // Makes the buffer at least `neededBytes` long by reserving the larger of
    // `reserveChars` and twice the buffer size; false when it could not grow.
    bool growFor(std::uint64_t neededBytes, std::uint64_t reserveChars);

    char* m_buffer = nullptr;
    std::uint32_t m_length = 0;
    std::uint32_t m_bufferSize = 0;
    bool m_onHeap = false;
};

// A SmallStringBase with room for N characters (and the terminator) inline.
template <std::uint32_t N> class InlineSmallString : public SmallStringBase {
public:
    InlineSmallString() {
        m_inline[0] = '\0';
        useInlineBuffer(m_inline, N + 1);
    }

private:
    char m_inline[N + 1];
};
