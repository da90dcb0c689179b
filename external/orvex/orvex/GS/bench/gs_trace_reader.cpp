/*
 * Walks a trace file record by record, keeping packets and full-size vsyncs in memory and seeking
 * past the rest. A running position is checked against the file size before each step, so a
 * damaged length ends the walk instead of causing a huge allocation.
 */
#include "gs_trace_reader.h"

#include <cstdio>
#include <sys/stat.h>

namespace OrvexGs {

bool ReadGSTrace(const char* path, GSTrace& trace) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
        std::fclose(f);
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t position = 0;
    std::uint32_t header[3];
    while (position < fileSize) {
        if (fileSize - position < sizeof header || std::fread(header, sizeof header, 1, f) != 1) {
            // A tail shorter than a header counts as one truncated record; those read before it
            // stay in the trace, and the result is still true.
            ++trace.truncated;
            break;
        }
        position += sizeof header;
        // 64 bits: a count near 4 GiB must not wrap when it is rounded up.
        const std::uint64_t length = header[2];
        if (length > fileSize - position) {
            ++trace.truncated;
            break;
        }
        const bool wanted = header[0] == 1 || (header[0] == 2 && length == kGSTracePrivilegedBytes);
        if (!wanted) {
            if (std::fseek(f, static_cast<long>(length), SEEK_CUR) != 0) {
                break;
            }
            position += length;
            continue;
        }
        GSTraceRecord r;
        r.type = header[0];
        r.value = header[1];
        // Rounds up to whole quadwords of two words each: 20 bytes give (20 + 15) / 16 * 2 = 4
        // words, with the last 12 bytes left zero by resize.
        r.bytes.resize(static_cast<std::size_t>((length + 15) / 16 * 2));
        if (length != 0 && std::fread(r.bytes.data(), 1, static_cast<std::size_t>(length), f) !=
                               static_cast<std::size_t>(length)) {
            ++trace.truncated;
            break;
        }
        position += length;
        trace.frames += r.type == 2;
        trace.records.push_back(std::move(r));
    }
    std::fclose(f);
    return true;
}

} // namespace OrvexGs
