// The GS trace reader on traces as the program writes them and on damaged
// ones: every length is held against the file before it is read.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gs_trace_reader.h"
#include "temp_folder.h"

using namespace OrvexGs;

namespace {

void header(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint32_t value,
            std::uint32_t length) {
    for (const std::uint32_t w : {type, value, length}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
}

void record(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint32_t value,
            std::size_t length, std::uint8_t fill) {
    header(out, type, value, static_cast<std::uint32_t>(length));
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<std::uint8_t>(fill + i));
    }
}

// A packet of 32 bytes, a mark, a vsync with its block, then another packet.
std::vector<std::uint8_t> goodTrace() {
    std::vector<std::uint8_t> t;
    record(t, 1, 3, 32, 0x10);
    record(t, 3, 0, 24, 0x40);
    record(t, 2, 1, kGSTracePrivilegedBytes, 0x80);
    record(t, 1, 2, 48, 0x20);
    return t;
}

std::string write(const vxtest::TempFolder& folder, const char* name,
                  const std::vector<std::uint8_t>& bytes) {
    const std::string path = (folder.path() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    return path;
}

TEST(OrvexGsTraceReader, ReadsPacketsAndVsyncsAndSkipsMarks) {
    vxtest::TempFolder folder("gs_trace");
    GSTrace trace;
    ASSERT_TRUE(ReadGSTrace(write(folder, "good.gstrace", goodTrace()).c_str(), trace));
    ASSERT_EQ(trace.records.size(), 3u);
    EXPECT_EQ(trace.frames, 1u);
    EXPECT_EQ(trace.truncated, 0u);
    EXPECT_EQ(trace.records[0].type, 1u);
    EXPECT_EQ(trace.records[0].value, 3u);
    ASSERT_EQ(trace.records[0].bytes.size(), 4u);
    EXPECT_EQ(trace.records[0].bytes[0] & 0xFF, 0x10u);
    EXPECT_EQ(trace.records[1].type, 2u);
    EXPECT_EQ(trace.records[1].bytes.size(), kGSTracePrivilegedBytes / 8);
    EXPECT_EQ(trace.records[2].value, 2u);
    EXPECT_EQ(trace.records[2].bytes.size(), 6u);
}

// Each damaged trace is the good one with a last record whose length does
// not fit the file: the records before it are read, the rest is dropped, and
// nothing is read through a buffer the length did not size (a count whose
// rounding wraps 32 bits used to size it 0).
TEST(OrvexGsTraceReader, ALengthPastTheFileEndsTheReadingAndReadsNothingMore) {
    struct Damage {
        const char* name;
        std::uint32_t type;
        std::uint32_t length;
        std::size_t present; // bytes that follow the header
    };
    const Damage damages[] = {
        {"a packet of 4 GiB less one", 1, 0xFFFFFFFFu, 4096},
        {"a packet whose rounding wraps", 1, 0xFFFFFFF1u, 4096},
        {"a packet of 2 GiB", 1, 0x80000000u, 100},
        {"a packet one byte past the end", 1, 65, 64},
        {"a mark of 4 GiB less one", 3, 0xFFFFFFFFu, 64},
        {"a vsync cut short", 2, kGSTracePrivilegedBytes, 4000},
        {"a torn header", 1, 0, 0},
    };
    vxtest::TempFolder folder("gs_trace");
    for (const Damage& d : damages) {
        std::vector<std::uint8_t> t = goodTrace();
        if (d.length == 0) {
            t.insert(t.end(), {1, 0, 0, 0, 3, 0});
        } else {
            header(t, d.type, 3, d.length);
            t.insert(t.end(), d.present, 0xEE);
        }
        GSTrace trace;
        ASSERT_TRUE(ReadGSTrace(write(folder, "damaged.gstrace", t).c_str(), trace)) << d.name;
        EXPECT_EQ(trace.records.size(), 3u) << d.name;
        EXPECT_EQ(trace.frames, 1u) << d.name;
        EXPECT_EQ(trace.truncated, 1u) << d.name;
    }
}

TEST(OrvexGsTraceReader, AMissingFileIsRefused) {
    vxtest::TempFolder folder("gs_trace");
    GSTrace trace;
    EXPECT_FALSE(ReadGSTrace((folder.path() / "none.gstrace").string().c_str(), trace));
    EXPECT_TRUE(trace.records.empty());
}

} // namespace
