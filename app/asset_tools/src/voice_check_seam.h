#pragma once

// The check tool's reads of the US image, which a test may replace to make
// one of them fail.

#include <cstddef>
#include <cstdint>

namespace veskar2 {

using VoiceCheckRead = bool (*)(int fd, std::uint64_t byteOffset, void* buffer, std::size_t length);
// Null: readImageAt.
void setVoiceCheckUsRead(VoiceCheckRead read);

} // namespace veskar2
