#pragma once

// A shared object loaded at run time by name, and its symbols.

#include <string>

#include <dlfcn.h>

class Error;

class SharedLibrary {
public:
    // Resolve everything at load, keep the library's symbols to itself.
    static constexpr int kDefaultFlags = RTLD_NOW | RTLD_LOCAL;

    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept : m_handle(other.m_handle) {
        other.m_handle = nullptr;
    }
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;

    // dlopen of the name (a path, or a file name looked up the system's way).
    // On failure fills the error with "Loading {name} failed: " and the
    // loader's reason and returns false. A library loaded before stays loaded
    // (its symbols may still be in use) but is no longer held by this object.
    bool Load(const char* name, Error* error, int flags = kDefaultFlags);
    bool IsOpen() const { return m_handle != nullptr; }
    // The symbol's address, or null when it is missing or nothing is loaded.
    void* FindSymbol(const char* name) const;
    // Unloads the library (if any).
    void Close();

    // The Linux file name of a versioned library: "lib{base}.so" when major
    // is negative, "lib{base}.so.{major}" when only minor is negative, else
    // "lib{base}.so.{major}.{minor}". A base that already starts with "lib"
    // gets no second prefix.
    static std::string VersionedFileName(const char* baseName, int major, int minor);

private:
    void* m_handle = nullptr;
};
