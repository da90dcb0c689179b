#include "orvex/common/Error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace {

struct CodeText {
    std::uint32_t code;
    std::string_view text;
};

// The texts Windows gives for the codes the helpers report.
constexpr CodeText kWin32Texts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {win32::kErrorFileNotFound, "The system cannot find the file specified."},
    {win32::kErrorPathNotFound, "The system cannot find the path specified."},
    {win32::kErrorAccessDenied, "Access is denied."},
    {6, "The handle is invalid."},
    {win32::kErrorNotEnoughMemory,
     "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {win32::kErrorWriteProtect, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {win32::kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {win32::kErrorFileExists, "The file exists."},
    {win32::kErrorInvalidParameter, "The parameter is incorrect."},
    {win32::kErrorDiskFull, "There is not enough space on the disk."},
    {win32::kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {win32::kErrorModNotFound, "The specified module could not be found."},
    {win32::kErrorProcNotFound, "The specified procedure could not be found."},
    {win32::kErrorDirNotEmpty, "The directory is not empty."},
    {win32::kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {win32::kErrorFilenameTooLong, "The filename or extension is too long."},
    {win32::kErrorDirectory, "The directory name is invalid."},
    {1117, "The request could not be performed because of an I/O device error."},
    {win32::kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

struct HResultText {
    std::uint32_t hresult;
    std::string_view text;
};

constexpr HResultText kHResultTexts[] = {
    {0x80004001u, "Not implemented"},   {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},   {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"}, {0x8000FFFFu, "Catastrophic failure"},
};

constexpr std::size_t kStrerrorBufferBytes = 128;

// The XSI strerror_r is chosen with a feature-test macro that C++ headers do
// not honour, so both glibc forms are accepted here.
[[maybe_unused]] const char* strerrorResult(int result, char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorResult(const char* result, char*) {
    return result;
}

} // namespace

namespace win32 {

std::string_view errorText(std::uint32_t code) {
    for (const CodeText& entry : kWin32Texts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return {};
}

std::string_view hresultText(std::int32_t hresult) {
    const auto value = static_cast<std::uint32_t>(hresult);
    for (const HResultText& entry : kHResultTexts) {
        if (entry.hresult == value) {
            return entry.text;
        }
    }
    // FACILITY_WIN32 with the failure bit: the text of the wrapped code.
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        return errorText(value & 0xFFFFu);
    }
    if (value == 0) {
        return errorText(0);
    }
    return {};
}

std::uint32_t codeFromErrno(int errnoValue) {
    switch (errnoValue) {
    case 0:
        return 0;
    case ENOENT:
        return kErrorFileNotFound;
    case ENOTDIR:
        return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return kErrorAccessDenied;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EROFS:
        return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
        return kErrorSharingViolation;
    case EEXIST:
        return kErrorAlreadyExists;
    case EINVAL:
        return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
        return kErrorDiskFull;
    case ENOTEMPTY:
        return kErrorDirNotEmpty;
    case ENAMETOOLONG:
        return kErrorFilenameTooLong;
    case ELOOP:
        return kErrorCantResolveFilename;
    case EIO:
        return 1117;
    default:
        return 31;
    }
}

} // namespace win32

void Error::SetMessage(Error* error, std::string_view text) {
    if (error == nullptr) {
        return;
    }
    error->kind = ErrorKind::Message;
    error->message.assign(text);
}

void Error::SetErrno(Error* error, int errnoValue) {
    if (error == nullptr) {
        return;
    }
    error->FillFromErrno({}, errnoValue);
}

void Error::SetWin32(Error* error, std::string_view prefix, std::uint32_t code) {
    if (error == nullptr) {
        return;
    }
    error->FillFromWin32(prefix, code);
}

void Error::SetHResult(Error* error, std::string_view prefix, std::int32_t hresult) {
    if (error == nullptr) {
        return;
    }
    error->FillFromHResult(prefix, hresult);
}

Error Error::FromWin32(std::uint32_t code) {
    Error error;
    error.FillFromWin32({}, code);
    return error;
}

Error Error::FromHResult(std::int32_t hresult) {
    Error error;
    error.FillFromHResult({}, hresult);
    return error;
}

void Error::PrependText(Error* error, std::string_view text) {
    if (error == nullptr) {
        return;
    }
    error->message.insert(0, text);
}

void Error::FillFromErrno(std::string_view prefix, int errnoValue) {
    kind = ErrorKind::Errno;
    char buffer[kStrerrorBufferBytes];
    buffer[0] = '\0';
    const char* text = strerrorResult(strerror_r(errnoValue, buffer, sizeof(buffer)), buffer);
    if (text != nullptr && text[0] != '\0') {
        message = fmt::format("{}errno {}: {}", prefix, errnoValue, text);
    } else {
        message = fmt::format("{}errno {}: <Could not get error message>", prefix, errnoValue);
    }
}

void Error::FillFromWin32(std::string_view prefix, std::uint32_t code) {
    kind = ErrorKind::Win32;
    const std::string_view text = win32::errorText(code);
    if (!text.empty()) {
        message = fmt::format("{}Win32 Error {}: {}", prefix, code, text);
    } else {
        message =
            fmt::format("{}Win32 Error {}: <Could not resolve system error ID>", prefix, code);
    }
}

void Error::FillFromHResult(std::string_view prefix, std::int32_t hresult) {
    kind = ErrorKind::HResult;
    const auto code = static_cast<std::uint32_t>(hresult);
    const std::string_view text = win32::hresultText(hresult);
    if (!text.empty()) {
        message = fmt::format("{}HRESULT {:08X}: {}", prefix, code, text);
    } else {
        message =
            fmt::format("{}HRESULT {:08X}: <Could not resolve system error ID>", prefix, code);
    }
}

Error win32ErrorText(int errnoValue) {
    Error error;
    error.FillFromErrno({}, errnoValue);
    return error;
}
