/*
 * Pins the exact text and kind that Error produces from Win32 codes, HRESULTs, errno values and
 * plain messages. The static setters take a pointer to the error and accept null, while the From
 * functions return a new one. An optional prefix goes in front of the generated text, and
 * PrependText adds to a message that is already there.
 */
#include "orvex/common/Error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(ErrorTest, NewErrorIsEmpty) {
    Error error;
    EXPECT_EQ(error.kind, ErrorKind::None);
    EXPECT_TRUE(error.message.empty());
}

TEST(ErrorTest, Win32MessageCarriesPrefixCodeAndText) {
    Error error;
    Error::SetWin32(&error, "CreateDirectoryW() failed: ", 5);
    EXPECT_EQ(error.kind, ErrorKind::Win32);
    EXPECT_EQ(error.message, "CreateDirectoryW() failed: Win32 Error 5: Access is denied.");

    // 0xDEAD is 57005 in decimal. A code without a known text still yields a message with its
    // number.
    const Error unknown = Error::FromWin32(0xDEADu);
    EXPECT_EQ(unknown.message, "Win32 Error 57005: <Could not resolve system error ID>");
    // The code is printed as unsigned, so all bits set gives 4294967295 and not -1.
    const Error big = Error::FromWin32(0xFFFFFFFFu);
    EXPECT_EQ(big.message, "Win32 Error 4294967295: <Could not resolve system error ID>");
}

TEST(ErrorTest, HResultMessages) {
    struct Case {
        std::uint32_t hresult;
        const char* message;
    };
    // HRESULTs appear as eight hex digits without 0x. In 0x8007007A the low 16 bits hold the Win32
    // code 0x7A, which is 122.
    const Case cases[] = {
        {0x80004005u, "HRESULT 80004005: Unspecified error"},
        {0x12345678u, "HRESULT 12345678: <Could not resolve system error ID>"},
        // A Win32 code wrapped as an HRESULT has that code's text.
        {0x80070005u, "HRESULT 80070005: Access is denied."},
        {0x8007007Au, "HRESULT 8007007A: The data area passed to a system call is too small."},
    };
    for (const Case& c : cases) {
        // The table keeps unsigned values because 0x80004005 does not fit a signed 32-bit literal;
        // the cast keeps the bits.
        const Error error = Error::FromHResult(static_cast<std::int32_t>(c.hresult));
        EXPECT_EQ(error.kind, ErrorKind::HResult);
        EXPECT_EQ(error.message, c.message);
    }
    Error prefixed;
    Error::SetHResult(&prefixed, "D3D: ", static_cast<std::int32_t>(0x80004005u));
    EXPECT_EQ(prefixed.message, "D3D: HRESULT 80004005: Unspecified error");
}

TEST(ErrorTest, ErrnoMessageHasSignedValueAndSystemText) {
    Error error;
    Error::SetErrno(&error, ENOENT);
    EXPECT_EQ(error.kind, ErrorKind::Errno);
    EXPECT_EQ(error.message, "errno 2: No such file or directory");
    error.FillFromErrno("open: ", -7);
    // Only the start is compared, as the system's text for an unknown errno differs between C
    // libraries. A match at position 0 also shows that the earlier message was replaced.
    EXPECT_EQ(error.message.rfind("open: errno -7: ", 0), 0u) << error.message;
}

// There is nothing to expect here: the test passes when none of the calls writes through the null
// pointer.
TEST(ErrorTest, NullErrorIsIgnoredEverywhere) {
    Error::SetMessage(nullptr, "x");
    Error::SetErrno(nullptr, EIO);
    Error::SetWin32(nullptr, "p", 5);
    Error::SetHResult(nullptr, "p", 1);
    Error::PrependText(nullptr, "y");
}

TEST(ErrorTest, PrependKeepsTheKind) {
    Error error;
    Error::SetMessage(&error, "x");
    EXPECT_EQ(error.kind, ErrorKind::Message);
    Error::PrependText(&error, "y: ");
    EXPECT_EQ(error.message, "y: x");
    EXPECT_EQ(error.kind, ErrorKind::Message);
}
