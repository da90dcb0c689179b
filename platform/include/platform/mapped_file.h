#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace veskar2 {

// A whole file mapped read-only for one pass from start to end (the system
// is told the reads go in order), in the place of a Windows file mapping.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False when the file cannot be opened or mapped. A file of 0 bytes is
    // opened with no mapping: data() is null and size() 0.
    bool open(const std::filesystem::path& path);
    void close();
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace veskar2
