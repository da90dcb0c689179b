/*
 * Owns a dlopen handle: Load obtains it, FindSymbol looks names up in it and Close releases it. A
 * null handle means nothing is loaded, and both FindSymbol and Close accept that state.
 */
#include "orvex/common/SharedLibrary.h"

#include <cstring>

#include <fmt/format.h>

#include "orvex/common/Error.h"
#include "orvex/common/SmallString.h"
#include "platform/fs_path.h"

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // The current library is released before the handle is taken over, and the source is
        // cleared so that two objects do not close the same handle.
        Close();
        m_handle = other.m_handle;
        other.m_handle = nullptr;
    }
    return *this;
}

bool SharedLibrary::Load(const char* name, Error* error, int flags) {
    const char* shownName = name != nullptr ? name : "";
    // dlopen of a null or empty name would hand back the program itself. The
    // name may be in the Windows form every fs* call accepts.
    void* handle =
        shownName[0] != '\0' ? dlopen(veskar2::fsPathText(shownName).c_str(), flags) : nullptr;
    if (handle != nullptr) {
        m_handle = handle;
        return true;
    }
    if (error != nullptr) {
        InlineSmallString<64> prefix;
        prefix.append("Loading ");
        prefix.append(shownName);
        prefix.append(" failed: ");
        // dlerror is consulted only if dlopen was really called; otherwise it could report an
        // unrelated earlier failure.
        const char* reason = shownName[0] != '\0' ? dlerror() : nullptr;
        Error::SetMessage(error, prefix.view());
        error->message.append(reason != nullptr ? reason : "no library name given");
    }
    return false;
}

void* SharedLibrary::FindSymbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(m_handle, name);
}

void SharedLibrary::Close() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

// A negative major drops both numbers, a negative minor just itself: "foo", 1, 2 gives
// "libfoo.so.1.2", while "libfoo", 1, -1 gives "libfoo.so.1".
std::string SharedLibrary::VersionedFileName(const char* baseName, int major, int minor) {
    const char* base = baseName != nullptr ? baseName : "";
    const char* prefix = std::strncmp(base, "lib", 3) == 0 ? "" : "lib";
    if (major < 0) {
        return fmt::format("{}{}.so", prefix, base);
    }
    if (minor < 0) {
        return fmt::format("{}{}.so.{}", prefix, base, major);
    }
    return fmt::format("{}{}.so.{}.{}", prefix, base, major, minor);
}
