// The recompiler in a second copy built into a shared library, beside this
// program's own copy, which has run first.

#include "vu_differential.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SharedLibraryCopy, RunsBranchesAndRegisterJumpsOnItsOwnEngine) {
    ASSERT_TRUE(vudiff::initOnce());
    qnvuSetOptions(vudiff::engines(true, true));
    vudiff::Setup own;
    own.pairs = {{vuasm::iaddiu(1, 1, 3), vuasm::nop() | vuasm::eBit},
                 {vuasm::nopLower(), vuasm::nop()}};
    vudiff::prepare(own);
    qnvuExecVu1(0, 1000);
    ASSERT_EQ(qnvu::vu1Block.VI[1].u, 3u);

    void* handle = ::dlopen(VX_MICROVU_SHARED_COPY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using RunFn = bool (*)(std::uint32_t*, std::uint32_t);
    auto run = reinterpret_cast<RunFn>(::dlsym(handle, "sharedCopyRun"));
    ASSERT_NE(run, nullptr);
    std::uint32_t vi[16] = {};
    ASSERT_TRUE(run(vi, 16));
    EXPECT_EQ(vi[1], 5u);
    EXPECT_EQ(vi[2], 7u);
    EXPECT_EQ(vi[3], 8u);
    EXPECT_EQ(vi[4], 9u);
    EXPECT_EQ(vi[5], 1u);
    EXPECT_EQ(vi[6], 0u); // the pair the jump passes over
    // This copy's state is its own.
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 3u);
    // Left loaded: its code cache is never freed, and the copy has no
    // shutdown of its own.
}

} // namespace
