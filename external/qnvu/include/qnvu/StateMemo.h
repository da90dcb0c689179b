#pragma once

// The VU1 state memo: which compiled program was in use at each start
// address, remembered per 16 KiB micro-memory image, so that an image that
// comes back finds its programs without a search of the program lists.
// Images are told apart by a 128-bit hash of the whole micro memory. The
// memo works on VU1 only and is driven by qnvuMicroMemoryChanged.

#include <cstddef>
#include <cstdint>

namespace qnvu {

struct ImageHash {
    std::uint64_t low;
    std::uint64_t high;
    bool operator==(const ImageHash&) const = default;
};

// The two hashes of a 16 KiB image. They give different values; a process
// uses one of them. The AES form needs the processor's AES round
// instruction (aesHashAvailable).
ImageHash hashImageScalar(const std::uint8_t* image);
ImageHash hashImageAes(const std::uint8_t* image);
bool aesHashAvailable();

struct StateMemoOptions {
    bool on;
    bool verify; // a restored program is first compared with micro memory
};
// The options from the values of QNVU_STATE_MEMO and QNVU_STATE_MEMO_VERIFY
// (null when unset).
StateMemoOptions stateMemoOptionsFrom(const char* memo, const char* verify);
// The options in force: read from the environment once, at start-up.
StateMemoOptions stateMemoOptions();
// The hash in use: the AES form when the processor has it and
// QN_VU_HASH_SCALAR does not start with "1"; decided on first use.
bool stateMemoUsesAes();

// VU1 micro memory has changed. With the memo off this is the recompiler's
// plain clear.
void stateMemoNotify();
// Forgets every image; needed whenever VU1's compiled programs are freed.
void stateMemoClear();

struct StateMemoStats {
    std::size_t images;
    std::size_t buckets;
};
StateMemoStats stateMemoStats();

// What the memo did on the calling thread (the thread that changes VU1
// micro memory): notifications with the memo on, images found with their
// list still valid, found with code compiled since, not found, quick
// references restored, and processor time-stamp cycles spent in the memo.
struct StateMemoThreadStats {
    std::uint64_t switches = 0;
    std::uint64_t hits = 0;
    std::uint64_t stale = 0;
    std::uint64_t fresh = 0;
    std::uint64_t restored = 0;
    std::uint64_t cycles = 0;
};
StateMemoThreadStats stateMemoThreadStats();

// For tests and benchmarks: other options, another hash, for this process.
void setStateMemoOptions(StateMemoOptions options);
void setStateMemoHash(bool aes);

} // namespace qnvu
