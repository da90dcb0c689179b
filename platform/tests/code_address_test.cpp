// Which module and symbol hold a code address: an exported routine of the C
// library (one no sanitizer stands in for) by its own name, a place inside
// it by the same name, and memory that no module maps by nothing.
#include "platform/code_address.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <sys/mman.h>

#include <filesystem>
#include <string>

namespace veskar2 {
namespace {

TEST(CodeAddressOwner, ModulesAndSymbolsOfAddresses) {
    const auto routine = reinterpret_cast<std::uint64_t>(&gnu_get_libc_version);
    void* anonymous =
        mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    struct Case {
        const char* name;
        std::uint64_t address;
        bool found;
        const char* symbol;
        const char* modulePrefix;
    };
    const Case cases[] = {
        {"exported routine", routine, true, "gnu_get_libc_version", "libc.so"},
        {"inside it", routine + 1, true, "gnu_get_libc_version", "libc.so"},
        {"anonymous mapping", reinterpret_cast<std::uint64_t>(anonymous) + 16, false, "", ""},
        {"address 0", 0, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeAddressOwner owner;
        ASSERT_EQ(findCodeAddressOwner(c.address, owner), c.found);
        if (c.found) {
            EXPECT_EQ(owner.symbol, c.symbol);
            EXPECT_EQ(std::filesystem::path(owner.moduleFile)
                          .filename()
                          .string()
                          .rfind(c.modulePrefix, 0),
                      0u)
                << owner.moduleFile;
        }
    }
    munmap(anonymous, 4096);
}

} // namespace
} // namespace veskar2
