#pragma once

// The saved image of the VU1 engine at the start of a VIF1 send, and the
// small replay engine that runs one send again on the calling thread's qnvu
// VU1 and records every GIF packet it makes (XGKICK and DIRECT) in order.
// Both records cross the boundary between the program and libvx_engine2.so,
// so their layouts are fixed below to the byte; the version word the two
// sides exchange is built from their sizes.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace veskar2 {

// Storage of the memory copies: 32-byte aligned, so they compare and copy
// with whole vector loads.
template <typename T, std::size_t Alignment> struct AlignedAllocator {
    using value_type = T;
    template <typename U> struct rebind { using other = AlignedAllocator<U, Alignment>; };
    AlignedAllocator() noexcept = default;
    template <typename U> AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{Alignment}));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete (p, std::align_val_t{Alignment});
    }
    template <typename U> bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};
using AlignedBytes = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t, 32>>;

inline constexpr std::uint32_t kVu1MemoryBytes = 0x4000;

struct alignas(8) Vu1State {
    AlignedBytes data;
    AlignedBytes micro;
    std::vector<std::uint8_t> snapshot;
    std::uint8_t vf[32][16] = {};
    // By VU register number: VI1-VI15, status 16, MAC 17, clipping 18, R 20,
    // I 21, Q 22, P 23, TPC 26; the other words stay zero.
    std::uint32_t vi[32] = {};
    std::uint8_t acc[16] = {};
    // Bytes 0-63 of the KickCapture that saved it.
    std::uint8_t vif[64] = {};
    std::uint32_t pendingImage = 0;
    std::uint32_t padding = 0;

    Vu1State() : data(kVu1MemoryBytes, 0), micro(kVu1MemoryBytes, 0) {}
};

struct KickEntry {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t padding;
};

enum : std::uint8_t { kKickFromXgkick = 1, kKickFromDirect = 2 };
struct KickOrder {
    std::uint8_t kind;
    std::uint8_t padding[3];
    std::uint32_t index;
};

struct alignas(8) KickCapture {
    // VIF1 registers as the replay keeps them.
    std::uint32_t cycle = 0; // CL bits 0-7, WL bits 8-15
    std::uint32_t mode = 0;
    std::uint32_t mask = 0;
    std::int32_t row[4] = {};
    std::uint32_t col[4] = {};
    std::uint32_t offset = 0;
    std::uint32_t base = 0;
    std::uint32_t tops = 0;
    std::uint32_t itops = 0;
    std::uint8_t dbf = 0;
    std::uint8_t padding0[3] = {};
    // Quadwords still owed by an IMAGE packet that ran past a send's end.
    std::uint32_t pendingImage = 0;
    std::uint32_t padding1 = 0;

    std::uint8_t* dataMemory = nullptr;
    std::uint8_t* microMemory = nullptr;
    std::uint8_t microChanged = 1;
    std::uint8_t padding2[3] = {};
    std::uint32_t fbrst = 0;
    std::uint32_t mpgCount = 0;
    std::uint32_t reserved0 = 0;

    std::vector<std::uint8_t> kickBytes;
    std::vector<std::uint8_t> directBytes;
    std::vector<KickEntry> kickEntries;
    std::vector<KickEntry> directEntries;
    std::vector<std::uint32_t> kickStarts;
    std::vector<std::uint32_t> kickPrograms;
    std::vector<KickOrder> order;
    std::vector<std::uint32_t> kickReplayValues;
    std::uint32_t replayValue = 0xFFFFFFFFu;
    std::uint32_t padding3 = 0;
    void* reservedSlots[4] = {};
    // Set by another thread to stop the replay; only ever read and written
    // as an atomic byte.
    std::uint8_t* cancel = nullptr;
    std::uint32_t cycleSlice = 16777216;
    std::uint32_t cycleLimit = 16777216;
    std::uint8_t stopped = 0;
    std::uint8_t padding4[7] = {};
    std::uint64_t stepLimit = 0;
    std::uint64_t steps = 0;
    std::uint64_t programTicks = 0;
    std::uint64_t collectTicks = 0;
    std::uint32_t programsStarted = 0;
    std::uint32_t programsCut = 0;
    std::uint32_t unknownCommands = 0;
    std::uint32_t unpacks = 0;
    std::uint32_t unpacksIncomplete = 0;
    std::uint32_t mscnts = 0;
    std::uint32_t mscalfs = 0;
    std::uint32_t kicksOutside = 0;
    std::uint32_t kicksOutsideFit = 0;
    std::uint32_t reserved1 = 0;
    std::uint64_t microReloads = 0;
    std::uint8_t timing = 1;
    std::uint8_t reserved2 = 0;
    std::uint8_t padding5[6] = {};
    std::vector<std::uint64_t> callStarts;

    // Empties the nine vectors, keeping their storage.
    void clear();
    // Records one GIF packet that XGKICK delivered.
    void collect(const std::uint8_t* packet, std::uint32_t size, std::uint32_t startQuad);
    // The same as qnvu's packet sink, with the record as its context.
    static void collectSink(void* context, const std::uint8_t* packet, std::uint32_t size,
                            std::uint32_t startQuad);
    void saveState(Vu1State& state) const;
    // False when qnvu refused the snapshot; memories and VIF registers are
    // loaded all the same, and the caller must not replay.
    bool loadState(const Vu1State& state);
    // True when the send ran to its end (or to a command whose data is
    // missing), false when it was stopped.
    bool replaySend(const std::uint8_t* bytes, std::uint32_t size);
    void runProgram(std::uint32_t start, std::uint32_t top, std::uint32_t itop);
    struct UnpackResult {
        std::uint32_t consumed;
        bool cut;
    };
    UnpackResult unpack(std::uint32_t command, const std::uint8_t* data, std::uint32_t available);

    // Whether the cancel byte is set, the stop step limit reached.
    bool cancelAsked() const;
};

// The word both sides of libvx_engine2.so build from their own records.
inline constexpr std::uint64_t kReplayVersionWord = (std::uint64_t{1} << 48) |
                                                    (std::uint64_t{sizeof(KickCapture)} << 24) |
                                                    std::uint64_t{sizeof(Vu1State)};

// A layout change that keeps both sizes would pass the version word: every
// offset is held here, in the header both sides compile.
static_assert(std::is_standard_layout_v<Vu1State> && std::is_standard_layout_v<KickCapture>);
static_assert(sizeof(Vu1State) == 800 && alignof(Vu1State) == 8);
static_assert(sizeof(KickCapture) == 472 && alignof(KickCapture) == 8);
static_assert(sizeof(AlignedBytes) == 24 && sizeof(std::vector<std::uint8_t>) == 24);
static_assert(sizeof(KickEntry) == 16 && sizeof(KickOrder) == 8);
static_assert(offsetof(Vu1State, data) == 0 && offsetof(Vu1State, micro) == 24);
static_assert(offsetof(Vu1State, snapshot) == 48 && offsetof(Vu1State, vf) == 72);
static_assert(offsetof(Vu1State, vi) == 584 && offsetof(Vu1State, acc) == 712);
static_assert(offsetof(Vu1State, vif) == 728 && offsetof(Vu1State, pendingImage) == 792);
static_assert(offsetof(Vu1State, padding) == 796);
static_assert(offsetof(KickCapture, cycle) == 0 && offsetof(KickCapture, mode) == 4);
static_assert(offsetof(KickCapture, mask) == 8 && offsetof(KickCapture, row) == 12);
static_assert(offsetof(KickCapture, col) == 28 && offsetof(KickCapture, offset) == 44);
static_assert(offsetof(KickCapture, base) == 48 && offsetof(KickCapture, tops) == 52);
static_assert(offsetof(KickCapture, itops) == 56 && offsetof(KickCapture, dbf) == 60);
static_assert(offsetof(KickCapture, pendingImage) == 64);
static_assert(offsetof(KickCapture, dataMemory) == 72 && offsetof(KickCapture, microMemory) == 80);
static_assert(offsetof(KickCapture, microChanged) == 88 && offsetof(KickCapture, fbrst) == 92);
static_assert(offsetof(KickCapture, mpgCount) == 96 && offsetof(KickCapture, reserved0) == 100);
static_assert(offsetof(KickCapture, kickBytes) == 104 && offsetof(KickCapture, directBytes) == 128);
static_assert(offsetof(KickCapture, kickEntries) == 152);
static_assert(offsetof(KickCapture, directEntries) == 176);
static_assert(offsetof(KickCapture, kickStarts) == 200);
static_assert(offsetof(KickCapture, kickPrograms) == 224 && offsetof(KickCapture, order) == 248);
static_assert(offsetof(KickCapture, kickReplayValues) == 272);
static_assert(offsetof(KickCapture, replayValue) == 296);
static_assert(offsetof(KickCapture, reservedSlots) == 304 && offsetof(KickCapture, cancel) == 336);
static_assert(offsetof(KickCapture, cycleSlice) == 344 && offsetof(KickCapture, cycleLimit) == 348);
static_assert(offsetof(KickCapture, stopped) == 352 && offsetof(KickCapture, stepLimit) == 360);
static_assert(offsetof(KickCapture, steps) == 368 && offsetof(KickCapture, programTicks) == 376);
static_assert(offsetof(KickCapture, collectTicks) == 384);
static_assert(offsetof(KickCapture, programsStarted) == 392);
static_assert(offsetof(KickCapture, programsCut) == 396);
static_assert(offsetof(KickCapture, unknownCommands) == 400 &&
              offsetof(KickCapture, unpacks) == 404);
static_assert(offsetof(KickCapture, unpacksIncomplete) == 408);
static_assert(offsetof(KickCapture, mscnts) == 412 && offsetof(KickCapture, mscalfs) == 416);
static_assert(offsetof(KickCapture, kicksOutside) == 420);
static_assert(offsetof(KickCapture, kicksOutsideFit) == 424);
static_assert(offsetof(KickCapture, reserved1) == 428 &&
              offsetof(KickCapture, microReloads) == 432);
static_assert(offsetof(KickCapture, timing) == 440 && offsetof(KickCapture, reserved2) == 441);
static_assert(offsetof(KickCapture, callStarts) == 448);
static_assert(kReplayVersionWord == 0x10001D8000320ull);

// Bytes of one source vector of an UNPACK format (VL element size, VN
// components minus one).
std::uint32_t unpackVectorBytes(std::uint32_t vl, std::uint32_t vn);

// The 64-bit hash of kick and state comparisons: 8-byte words mixed by xor,
// a multiplication and a shift, tail bytes by FNV-1a steps.
inline constexpr std::uint64_t kKickHashSeed = 0x14650FB0739D0383ull;
std::uint64_t vu1Hash64(std::uint64_t seed, const void* bytes, std::size_t length);

} // namespace veskar2
