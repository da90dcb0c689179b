// Executable memory near an image: the region lies within rel32 reach of the
// image that holds the anchor, for the program and for a loaded module, and
// runs code that calls back into that image.

#include "orvex/common/ExecutableMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

namespace {

// Address range of a loaded image, from low up to but not including high. Both stay 0 when the
// image cannot be found.
struct Extent {
    std::uintptr_t anchor, low = 0, high = 0;
};

// The loaded image's extent, read independently through dladdr and its
// program headers.
Extent imageOf(const void* anchor) {
    Extent e{reinterpret_cast<std::uintptr_t>(anchor)};
    Dl_info info{};
    link_map* map = nullptr;
    // The extent then stays 0 to 0, so withinReach measures from address 0 and refuses a region
    // that ends at 2 GiB or above.
    if (dladdr1(anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
        return e;
    const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
    // The ELF header sits at the start of the mapped image, and e_phoff is a byte offset from
    // there, hence the char pointer.
    const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(static_cast<const char*>(info.dli_fbase) +
                                                         header->e_phoff);
    // Starts at the largest address so that the first loadable segment replaces it.
    e.low = UINTPTR_MAX;
    for (int i = 0; i < header->e_phnum; ++i)
        if (ph[i].p_type == PT_LOAD) {
            // p_vaddr is the address chosen at link time and l_addr is what the loader added to
            // it.
            const std::uintptr_t start = map->l_addr + ph[i].p_vaddr;
            e.low = std::min(e.low, start);
            // p_memsz also counts zero-filled data that takes no room in the file, which p_filesz
            // would leave out.
            e.high = std::max(e.high, start + ph[i].p_memsz);
        }
    return e;
}

// Measures the whole span that covers image and region, not the gap between them. Below 2 GiB, a
// rel32 displacement can join any byte of one to any byte of the other, in both directions.
bool withinReach(const Extent& image, const void* region, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t lowest = std::min(start, image.low);
    const std::uintptr_t highest = std::max(start + size, image.high);
    return highest - lowest < (std::uintptr_t{2} << 30);
}

using AnswerFn = int (*)();

// mov rax, target; jmp rax would reach anywhere; a rel32 JMP proves reach.
bool jumpBackRuns(void* region, const void* target, int expected) {
    auto* code = static_cast<std::uint8_t*>(region);
    // The displacement counts from the end of the five-byte JMP. With code at 0x1000 and the
    // target at 0x3000 it is 0x3000 - 0x1005 = 0x1FFB.
    const std::int64_t rel =
        reinterpret_cast<std::intptr_t>(target) - (reinterpret_cast<std::intptr_t>(code) + 5);
    // Checked before the value is narrowed to 32 bits, where a larger distance would turn into a
    // jump to some other address.
    if (rel < INT32_MIN || rel > INT32_MAX)
        return false;
    // The bytes are stored at an offset from the address they run at. The displacement and the
    // call must keep using the running address, not this one.
    std::uint8_t* const written = code + ExecutableWriteOffset(code);
    written[0] = 0xE9;
    const auto rel32 = static_cast<std::int32_t>(rel);
    // The operand starts one byte in and is not aligned, so it is copied and not stored through an
    // int pointer.
    std::memcpy(written + 1, &rel32, 4);
    // A JMP pushes no return address, so the target returns straight to this call with its answer.
    return reinterpret_cast<AnswerFn>(region)() == expected;
}

int programAnswer() {
    return 7;
}

TEST(ExecutableMemory, MapsNearTheProgram) {
    const void* anchor = reinterpret_cast<const void*>(&programAnswer);
    for (std::size_t size : {std::size_t{4096}, std::size_t{68} << 20, std::size_t{320} << 20}) {
        void* region = MapExecutableNearImage(anchor, size);
        ASSERT_NE(region, nullptr) << size << " " << std::strerror(errno);
        EXPECT_TRUE(withinReach(imageOf(anchor), region, size)) << size;
        // The jump goes into the last 4096 bytes, so the end of the region is shown to run as
        // well. For the smallest size that is offset 0.
        EXPECT_TRUE(jumpBackRuns(static_cast<char*>(region) + size - 4096, anchor, 7)) << size;
        ::munmap(region, size);
    }
}

TEST(ExecutableMemory, MapsNearALoadedModule) {
    void* module = ::dlopen(TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    void* answer = ::dlsym(module, "orvexTestModuleAnswer");
    ASSERT_NE(answer, nullptr);
    void* region = MapExecutableNearImage(answer, std::size_t{128} << 20);
    ASSERT_NE(region, nullptr) << std::strerror(errno);
    EXPECT_TRUE(withinReach(imageOf(answer), region, std::size_t{128} << 20));
    EXPECT_TRUE(jumpBackRuns(region, answer, 42));
    ::munmap(region, std::size_t{128} << 20);
    ::dlclose(module);
}

TEST(ExecutableMemory, SizesOutOfReachAreRefused) {
    const void* anchor = reinterpret_cast<const void*>(&programAnswer);
    // An empty region, one larger than the 2 GiB reach, and the largest value, which would
    // overflow if anything were added to it.
    for (std::size_t size : {std::size_t{0}, std::size_t{3} << 30, SIZE_MAX}) {
        // Cleared so that EINVAL can only come from this call.
        errno = 0;
        EXPECT_EQ(MapExecutableNearImage(anchor, size), nullptr) << size;
        EXPECT_EQ(errno, EINVAL) << size;
    }
}

} // namespace
