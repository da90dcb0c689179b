/*
 * Drives SharedLibrary with a real module, found through TEST_MODULE_PATH, and with names that
 * cannot load. The normal path is Load, then FindSymbol, then a call through the cast pointer. A
 * move hands the open library over to the new object, and after Close no symbol is found.
 */
#include "orvex/common/SharedLibrary.h"

#include "orvex/common/Error.h"
#include "orvex/common/FileSystem.h"

#include <string>

#include <gtest/gtest.h>

TEST(SharedLibraryTest, LoadsAModuleAndFindsItsSymbol) {
    SharedLibrary library;
    Error error;
    ASSERT_TRUE(library.Load(TEST_MODULE_PATH, &error)) << error.message;
    EXPECT_TRUE(library.IsOpen());
    using AnswerFunction = int (*)();
    // The lookup gives an untyped address, so this type must match the module's function. That
    // function is extern "C", which keeps its name unmangled and findable.
    auto answer = reinterpret_cast<AnswerFunction>(library.FindSymbol("orvexTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.FindSymbol("orvexTestModuleMissing"), nullptr);

    SharedLibrary moved(std::move(library));
    // The source must give up the library, or two objects would close the same one.
    EXPECT_FALSE(library.IsOpen());
    EXPECT_NE(moved.FindSymbol("orvexTestModuleAnswer"), nullptr);
    moved.Close();
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_EQ(moved.FindSymbol("orvexTestModuleAnswer"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryFailsWithTheLoadersReason) {
    SharedLibrary library;
    Error error;
    EXPECT_FALSE(library.Load("libvx_no_such_library.so.7", &error));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(error.kind, ErrorKind::Message);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(error.message.rfind("Loading libvx_no_such_library.so.7 failed: ", 0), 0u)
        << error.message;
    EXPECT_NE(error.message.find("cannot open shared object file"), std::string::npos)
        << error.message;
    // A caller that does not want the reason may pass null.
    EXPECT_FALSE(library.Load("libvx_no_such_library.so.7", nullptr));
}

TEST(SharedLibraryTest, AnEmptyNameDoesNotOpenTheProgramItself) {
    SharedLibrary library;
    Error error;
    // The system loader answers a null name with a handle to the running program, so such names
    // have to be refused before they reach it.
    EXPECT_FALSE(library.Load("", &error));
    EXPECT_FALSE(library.Load(nullptr, &error));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(error.message, "Loading  failed: no library name given");
}

TEST(SharedLibraryTest, VersionedFileNames) {
    struct Case {
        const char* base;
        int major;
        int minor;
        const char* name;
    };
    // Without a major version the minor is ignored: major -1 and minor 3 give "libavcodec.so". A
    // base that already begins with "lib" gets no second prefix.
    const Case cases[] = {
        {"avcodec", 61, -1, "libavcodec.so.61"}, {"avcodec", -1, 3, "libavcodec.so"},
        {"avcodec", -1, -1, "libavcodec.so"},    {"avutil", 59, 2, "libavutil.so.59.2"},
        {"libvulkan", 1, -1, "libvulkan.so.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SharedLibrary::VersionedFileName(c.base, c.major, c.minor), c.name);
    }
}

TEST(SharedLibraryTest, APathJoinedWithBackslashesLoads) {
    // pathCombine joins with backslashes, as every fs* call accepts.
    const std::string module = TEST_MODULE_PATH;
    const std::string joined = pathCombine(fsGetDirectory(module), fsGetFileName(module));
    // Makes sure the path really holds a backslash; otherwise the load below would prove nothing
    // about separators.
    ASSERT_NE(joined.find('\\'), std::string::npos);
    SharedLibrary library;
    Error error;
    ASSERT_TRUE(library.Load(joined.c_str(), &error)) << error.message;
    EXPECT_NE(library.FindSymbol("orvexTestModuleAnswer"), nullptr);
}
