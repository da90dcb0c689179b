#pragma once

// The error value the common helpers and the Orvex engines hand back beside a
// success flag. Operations that fill one take it by pointer and do nothing
// when the pointer is null.

#include <cstdint>
#include <string>
#include <string_view>

enum class ErrorKind : std::int32_t {
    None = 0,
    Errno = 1,
    Message = 3,
    Win32 = 4,
    HResult = 5,
};

class Error {
public:
    Error() = default;

    ErrorKind kind = ErrorKind::None;
    std::string message;

    static void SetMessage(Error* error, std::string_view text);
    static void SetErrno(Error* error, int errnoValue);
    static void SetWin32(Error* error, std::string_view prefix, std::uint32_t code);
    static void SetHResult(Error* error, std::string_view prefix, std::int32_t hresult);
    static Error FromWin32(std::uint32_t code);
    static Error FromHResult(std::int32_t hresult);
    static void PrependText(Error* error, std::string_view text);

    // "{prefix}errno {value}: {text}".
    void FillFromErrno(std::string_view prefix, int errnoValue);
    // "{prefix}Win32 Error {code}: {text}".
    void FillFromWin32(std::string_view prefix, std::uint32_t code);
    // "{prefix}HRESULT {code:08X}: {text}".
    void FillFromHResult(std::string_view prefix, std::int32_t hresult);
};

// The error record of a failed system call, from its errno value (the Linux
// form of the Windows error-code text the GS core reports).
Error win32ErrorText(int errnoValue);

// Windows error codes that the Linux stand-ins of the helpers report, with the
// texts of our own table.
namespace win32 {
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorWriteProtect = 19;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorModNotFound = 126;
constexpr std::uint32_t kErrorProcNotFound = 127;
constexpr std::uint32_t kErrorDirNotEmpty = 145;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorDirectory = 267;
constexpr std::uint32_t kErrorCantResolveFilename = 1921;

// The system text of a Win32 code, or an empty view when the table has none.
std::string_view errorText(std::uint32_t code);
// The system text of an HRESULT (including the Win32 codes wrapped as
// 0x8007xxxx), or an empty view.
std::string_view hresultText(std::int32_t hresult);
// The Win32 code a Windows file call would have reported for an errno value.
std::uint32_t codeFromErrno(int errnoValue);
} // namespace win32
