/*
 * Converts the kernel's parameter and status records between guest memory and host structs. Every
 * field is one 32-bit little-endian word, addressed by its index, so the layout does not depend on
 * how the host arranges a struct. Callers must pass a pointer to a complete record, since nothing
 * here checks the range.
 */
#include "runtime/syscalls/guest_records.h"

#include "runtime/syscalls/guest_memory.h"

#include <cstring>

namespace veskar2 {
namespace {

// The index counts words, not bytes: index 3 reads bytes 12 to 15.
uint32_t word(const uint8_t* p, unsigned index) {
    return loadLe32(p + 4 * index);
}

int32_t signedWord(const uint8_t* p, unsigned index) {
    return static_cast<int32_t>(loadLe32(p + 4 * index));
}

// N comes from the array itself, so the number of words written follows the initialiser list in
// each caller.
template <size_t N> void writeWords(uint8_t* p, const uint32_t (&words)[N]) {
    for (size_t i = 0; i < N; ++i)
        storeLe32(p + 4 * i, words[i]);
}

} // namespace

// The order of the indexes is the guest layout. A field moved here has to move in
// ThreadStatusBlock::write too, where the first nine words have the same order.
ThreadParam ThreadParam::read(const uint8_t* p) {
    ThreadParam t;
    t.status = word(p, 0);
    t.entry = word(p, 1);
    t.stack = word(p, 2);
    t.stackSize = signedWord(p, 3);
    t.gp = word(p, 4);
    t.initialPriority = signedWord(p, 5);
    t.currentPriority = signedWord(p, 6);
    t.attr = word(p, 7);
    t.option = word(p, 8);
    return t;
}

void ThreadStatusBlock::write(uint8_t* p) const {
    const uint32_t words[] = {status,
                              entry,
                              stack,
                              stackSize,
                              gp,
                              static_cast<uint32_t>(initialPriority),
                              static_cast<uint32_t>(currentPriority),
                              attr,
                              option,
                              waitType,
                              waitId,
                              wakeupCount};
    // Ties the twelve words, 48 bytes, to the size callers validate before writing; an added field
    // that is not matched in bytes fails to compile.
    static_assert(sizeof words == bytes);
    writeWords(p, words);
}

// The same six-word layout serves creation and status, so read and write must keep the same order.
SemaParam SemaParam::read(const uint8_t* p) {
    SemaParam s;
    s.count = signedWord(p, 0);
    s.maxCount = signedWord(p, 1);
    s.initialCount = signedWord(p, 2);
    s.waitThreads = word(p, 3);
    s.attr = word(p, 4);
    s.option = word(p, 5);
    return s;
}

void SemaParam::write(uint8_t* p) const {
    const uint32_t words[] = {static_cast<uint32_t>(count),
                              static_cast<uint32_t>(maxCount),
                              static_cast<uint32_t>(initialCount),
                              waitThreads,
                              attr,
                              option};
    static_assert(sizeof words == bytes);
    writeWords(p, words);
}

EventFlagParam EventFlagParam::read(const uint8_t* p) {
    EventFlagParam e;
    e.attr = word(p, 0);
    e.option = word(p, 1);
    e.initialBits = word(p, 2);
    return e;
}

void EventFlagStatusBlock::write(uint8_t* p) const {
    // The last two words are written as zero to fill the seven-word record, so the guest never
    // sees stale data there.
    const uint32_t words[] = {attr, option, initialBits, currentBits, waitThreads, 0, 0};
    static_assert(sizeof words == bytes);
    writeWords(p, words);
}

void ElfLoadRecord::write(uint8_t* p) const {
    // The fourth word has no field behind it and is written as zero.
    const uint32_t words[] = {entry, gp, sp, 0};
    static_assert(sizeof words == bytes);
    writeWords(p, words);
}

} // namespace veskar2
