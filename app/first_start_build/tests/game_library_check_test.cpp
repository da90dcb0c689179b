// The check of a linked code-set library: libraries made by clang and
// ld.lld, one for each reason, each cross-checked with readelf, and hostile
// byte images.
#include "build_fixture.h"

#include "abi/code_sets.h"
#include "veskar2/game_code_build.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;
using vxtest::readFile;
using vxtest::writeFile;

// Each value tells the check what kind of symbol to expect: true for a function, false for data.
// The kind matters as much as the name, since a vxOverlaySets that is code is refused although it
// is exported.
const std::map<std::string, bool> gameExports = {{"vxRegisterResident", true},
                                                 {"vx_guest_probe", true}};
const std::map<std::string, bool> overlayExports = {{"vxOverlaySets", false},
                                                    {"vxRegisterOvl005", true}};
const std::map<std::string, bool> auditExports = {{"vxRegisterAudit", true}};

// compile() puts this in front of each source. The C linkage keeps the names unmangled, so they
// match the keys of the maps above. It also gives a const table such as vxOverlaySets external
// linkage, which a const at namespace scope lacks by default.
const char* const exportMacro =
    "#define EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n";

// One library to build, the answer expected from the check, and a mark in readelf's output that
// shows the library really has the property under test.
struct Library {
    const char* what;
    std::string source;
    // Serves twice: the whole map goes to the check, and its keys become the version script,
    // unless the loop of the test changes that list of names.
    std::map<std::string, bool> exports;
    // Link arguments: "" keeps the code-set flags, else these replace them.
    std::vector<std::string> linkFlags;
    // Added after the link flags in either case, so a case can add one argument, such as an entry
    // point, and keep the code-set flags.
    std::vector<std::string> extraLink;
    // The exact text the check must return; empty means that the library is accepted.
    std::string reason;
    // What readelf -d --dyn-syms -lW shows (or does not show) for it.
    std::string readelfMark;
    // False turns the mark round: readelf must not print it. The entry point case uses this, as
    // "Entry point 0x0" has to be gone once an entry is set.
    bool markPresent;
};

class LibraryFixtures : public ::testing::Test {
protected:
    // Writes the source, compiles it with the flags of a code set plus those of its support
    // object, and returns the object's path. A failed compile is reported with the compiler's
    // output but does not stop the test, because the fatal gtest macros cannot be used in a
    // function that returns a value.
    fs::path compile(const std::string& name, const std::string& source) {
        const fs::path src = dir_.path() / (name + ".cpp");
        const fs::path obj = dir_.path() / (name + ".o");
        writeFile(src, exportMacro + source);
        std::vector<std::string> args = {VX_CLANGXX};
        for (const std::string& flag : veskar2::codeSetClangFlags(VX_CODE_SET_RESOURCE_DIR)) {
            args.push_back(flag);
        }
        // As the support object, which every code-set library holds, so that
        // each library has an unwind table unless its link leaves it out.
        for (const std::string& flag : veskar2::codeSetSupportFlags()) {
            args.push_back(flag);
        }
        args.insert(args.end(), {"-c", src.string(), "-o", obj.string()});
        std::string out;
        EXPECT_EQ(vxtest::runProgram(args, &out, true), 0) << out;
        return obj;
    }

    // Links the objects into name.so and returns its path. The names in exports go through the
    // version script, so they decide what is exported together with the visibility in the source.
    // flags is taken by value because an empty list is filled in here.
    fs::path link(const std::string& name, const std::vector<fs::path>& objects,
                  const std::vector<std::string>& exports, std::vector<std::string> flags,
                  const std::vector<std::string>& extra) {
        const fs::path script = dir_.path() / (name + ".ver");
        writeFile(script, veskar2::codeSetVersionScript(exports));
        const fs::path out = dir_.path() / (name + ".so");
        if (flags.empty()) {
            flags = veskar2::codeSetLinkFlags();
        }
        std::vector<std::string> args = {VX_CODE_SET_LLD};
        args.insert(args.end(), flags.begin(), flags.end());
        // Comes after the flags, so a case that replaces them still gets its version script.
        args.push_back("--version-script=" + script.string());
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-o", out.string()});
        for (const fs::path& o : objects) {
            args.push_back(o.string());
        }
        std::string text;
        EXPECT_EQ(vxtest::runProgram(args, &text, true), 0) << text;
        return out;
    }

    // Shared by compile() and link() within one test. The files are named after the name argument
    // alone, so a name used twice in a test overwrites the earlier files.
    vxtest::TempFolder dir_;
};

// Fits gameExports exactly. The probe calls only through the pointer it is given, so the pair
// links with nothing undefined and needs no import.
const std::string residentPair = "EXPORT int vxRegisterResident(const void*, void*) { return 0; }\n"
                                 "EXPORT int vx_guest_probe(void (*f)(void*), void* a, int v) { "
                                 "f(a); return v + 1; }\n";

// Builds each library with the real tools, compares the check's reason, and then asks readelf
// whether the property is there. The second step keeps a case from passing when the toolchain did
// not make what the case describes.
TEST_F(LibraryFixtures, EachReasonFromARealLibrary) {
    // A shared object for the library that imports from it.
    const fs::path helper =
        link("helper", {compile("helper", "EXPORT int vx_helper(int x) { return x + 1; }\n")},
             {"vx_helper"}, {}, {});
    // Leaves out --no-undefined so that a call to a missing function still links, and keeps
    // --eh-frame-hdr so that a missing unwind table is not a second fault in that library.
    const std::vector<std::string> plain = {"-shared", "-nostdlib", "--eh-frame-hdr"};
    // Each faulty case departs from a good library in the point its reason names. The table in
    // .bss, for instance, is four zeroed rows: they have an address in memory but no bytes in the
    // file, hence "points outside the file". The table placed in .text does have bytes, but they
    // lie among the code, hence "does not point at data".
    const std::vector<Library> cases = {
        {"a good game library", residentPair, gameExports, {}, {}, "", "(NEEDED)", false},
        {"a good overlay library",
         "struct Row { unsigned i; const char* n; };\n"
         "EXPORT const Row vxOverlaySets[] = {{5u, \"five\"}, {0u, nullptr}};\n"
         "EXPORT int vxRegisterOvl005(const void*, void*) { return 0; }\n",
         overlayExports,
         {},
         {},
         "",
         "OBJECT  GLOBAL DEFAULT",
         true},
        {"a good audit library",
         "EXPORT int vxRegisterAudit(const void*, void*) { return 0; }\n",
         auditExports,
         {},
         {},
         "",
         "GNU_EH_FRAME",
         true},
        {"an entry point",
         residentPair,
         gameExports,
         {},
         {"-e", "vxRegisterResident"},
         "has an entry point",
         "Entry point 0x0\n",
         false},
        {"linked against a library",
         "extern \"C\" int vx_helper(int);\n"
         "EXPORT int vxRegisterResident(const void*, void*) { return vx_helper(1); }\n"
         "EXPORT int vx_guest_probe(void (*f)(void*), void* a, int v) { f(a); return v; }\n",
         gameExports,
         {},
         {helper.string()},
         "has imports",
         "(NEEDED)",
         true},
        {"thread_local",
         "__attribute__((tls_model(\"initial-exec\"))) thread_local int vx_count;\n" +
             residentPair +
             "EXPORT int vxRegisterAudit(const void*, void*) { return ++vx_count; }\n",
         auditExports,
         {},
         {},
         "has TLS",
         "TLS ",
         true},
        {"a static constructor",
         "extern \"C\" int vx_seed(int x) { return x * 3; }\n"
         "static volatile int vx_start = vx_seed(7);\n"
         "EXPORT int vxRegisterAudit(const void*, void*) { return vx_start; }\n",
         auditExports,
         {},
         {},
         "has initialisers (run at load)",
         "(INIT_ARRAY)",
         true},
        {"an undefined call without --no-undefined",
         "extern \"C\" int vx_elsewhere(int);\n"
         "EXPORT int vxRegisterAudit(const void*, void*) { return vx_elsewhere(2); }\n",
         auditExports,
         plain,
         {},
         "has an import table",
         "(JMPREL)",
         true},
        {"nothing exported",
         "extern \"C\" int vx_hidden(int x) { return x; }\n",
         auditExports,
         {},
         {},
         "exports nothing",
         "vx_hidden",
         false},
        {"no --eh-frame-hdr",
         "EXPORT int vxRegisterAudit(const void*, void*) { return 0; }\n",
         auditExports,
         {"-shared", "-nostdlib", "--no-undefined"},
         {},
         "has no unwind table (PT_GNU_EH_FRAME)",
         "GNU_EH_FRAME",
         false},
        {"an extra export",
         residentPair + "EXPORT int vx_more(int x) { return x; }\n",
         gameExports,
         {},
         {},
         "unexpected exports",
         "vx_more",
         true},
        {"another export in place of one",
         "EXPORT int vxRegisterResident(const void*, void*) { return 0; }\n"
         "EXPORT int vx_guest_prob(int x) { return x; }\n",
         gameExports,
         {},
         {},
         "does not export vx_guest_probe",
         "vx_guest_prob",
         true},
        {"an export resolved at load",
         "extern \"C\" int vx_real(const void*, void*) { return 0; }\n"
         "extern \"C\" void* vx_pick() { return (void*)&vx_real; }\n"
         "EXPORT int vxRegisterAudit(const void*, void*) __attribute__((ifunc(\"vx_pick\")));\n",
         auditExports,
         {},
         {},
         "vxRegisterAudit is a forwarder",
         "OS specific>: 10",
         true},
        {"the table in .bss",
         "struct Row { unsigned i; const char* n; };\n"
         "EXPORT Row vxOverlaySets[4] = {};\n"
         "EXPORT int vxRegisterOvl005(const void*, void*) { return 0; }\n",
         overlayExports,
         {},
         {},
         "vxOverlaySets points outside the file",
         "vxOverlaySets",
         true},
        {"vxOverlaySets placed in .text",
         "struct Row { unsigned i; const char* n; };\n"
         "EXPORT __attribute__((section(\".text\"))) const Row vxOverlaySets[] = {{0u, nullptr}};\n"
         "EXPORT int vxRegisterOvl005(const void*, void*) { return 0; }\n",
         overlayExports,
         {},
         {},
         "vxOverlaySets does not point at data",
         "vxOverlaySets",
         true},
        {"a function expected as data",
         "EXPORT int vxOverlaySets(int x) { return x; }\n"
         "EXPORT int vxRegisterOvl005(const void*, void*) { return 0; }\n",
         overlayExports,
         {},
         {},
         "vxOverlaySets does not point at data",
         "FUNC    GLOBAL",
         true},
    };
    // Numbers the libraries lib0, lib1 and so on, so that the cases do not overwrite each other in
    // the shared folder.
    int index = 0;
    for (const Library& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "lib" + std::to_string(index++);
        std::vector<std::string> names;
        for (const auto& e : c.exports) {
            names.push_back(e.first);
        }
        // The version script must let vx_more out while c.exports stays without it; otherwise the
        // linker would hide the symbol and there would be nothing unexpected to find. The case is
        // picked by its text, so a change to that text must be made here too.
        if (std::string(c.what) == "an extra export") {
            names.push_back("vx_more");
        }
        // The library still exports two names, as many as gameExports holds, and one differs by
        // its last letter. Comparing the counts would not notice; each expected name has to be
        // looked up.
        if (std::string(c.what) == "another export in place of one") {
            names = {"vxRegisterResident", "vx_guest_prob"};
        }
        const fs::path library =
            link(name, {compile(name, c.source)}, names, c.linkFlags, c.extraLink);
        EXPECT_EQ(veskar2::checkGameDll(library, c.exports), c.reason);
        std::string readelf;
        // A failed readelf ends the whole test here, so the cases after it are not run.
        ASSERT_EQ(
            vxtest::runProgram({VX_READELF_TOOL, "-h", "-d", "--dyn-syms", "-lW", library.string()},
                               &readelf),
            0);
        // The marks rely on readelf's wide layout, including the padding between columns as in
        // "FUNC    GLOBAL", so the options above and the marks belong together.
        EXPECT_EQ(readelf.find(c.readelfMark) != std::string::npos, c.markPresent) << readelf;
    }
}

// Looks at single objects before any link. Going by the cases, the name of the section decides and
// not its content: a .ctors section holding one null pointer is found, while .init_arrayz is not,
// so a plain prefix match on .init_array would be wrong.
TEST_F(LibraryFixtures, ObjectsWithSectionsRunAtLoadAreFound) {
    struct Case {
        const char* what;
        std::string source;
        bool found;
    };
    const std::vector<Case> cases = {
        {"plain code", "EXPORT int vx_f(int x) { return x; }\n", false},
        {"a static constructor",
         "extern \"C\" int vx_g(int x) { return x; }\nstatic volatile int v = vx_g(1);\n", true},
        {"a constructor attribute",
         "volatile int vx_seen;\n__attribute__((constructor)) static void vx_c() { vx_seen = 1; "
         "}\n",
         true},
        {"a .ctors section", "__attribute__((section(\".ctors\"), used)) static void* p = 0;\n",
         true},
        {"a name that only starts alike",
         "__attribute__((section(\".init_arrayz\"), used)) static int p = 0;\n", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path object = compile("obj" + std::to_string(index++), c.source);
        EXPECT_EQ(veskar2::objectHasStaticInitialiser(readFile(object)), c.found);
    }
    // Input that is no ELF object gives false rather than an error. The 64 bytes are as long as an
    // ELF64 header and begin with the right first byte, 0x7f, but the letters ELF do not follow.
    EXPECT_FALSE(veskar2::objectHasStaticInitialiser(""));
    EXPECT_FALSE(veskar2::objectHasStaticInitialiser(std::string(64, '\x7f')));
}

// A good library's bytes, changed the way a damaged or hostile file might be.
TEST_F(LibraryFixtures, HostileBytes) {
    const fs::path good = link("good", {compile("good", residentPair)},
                               {"vxRegisterResident", "vx_guest_probe"}, {}, {});
    const std::string bytes = readFile(good);
    // The unchanged bytes must pass first; only then can a refusal below be put down to the change
    // that was made.
    ASSERT_EQ(veskar2::checkGameDllBytes(bytes, gameExports), "");

    // Finds the first dynamic entry with the tag and returns a pointer into image, so a caller can
    // change it in place; null if there is none. The pointer holds only while the string is
    // neither resized nor reassigned. It expects the bytes of a whole library, because it follows
    // the offsets in the headers as they stand.
    auto dynamicEntry = [](std::string& image, std::int64_t tag) -> Elf64_Dyn* {
        Elf64_Ehdr header;
        std::memcpy(&header, image.data(), sizeof header);
        for (int i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, image.data() + header.e_phoff + i * sizeof ph, sizeof ph);
            if (ph.p_type != PT_DYNAMIC) {
                continue;
            }
            // Goes on only while a whole 16-byte entry fits into the segment, and does not stop at
            // DT_NULL.
            for (std::size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
                 at += sizeof(Elf64_Dyn)) {
                auto* entry = reinterpret_cast<Elf64_Dyn*>(image.data() + at);
                if (entry->d_tag == tag) {
                    return entry;
                }
            }
        }
        return nullptr;
    };
    struct Case {
        const char* what;
        // Builds the image when its case runs, from a new copy of the good bytes, so that no
        // change carries over into the next case.
        std::function<std::string()> make;
        const char* reason;
    };
    // The first two cases sit on either side of the 64-byte ELF64 header: 63 bytes cannot hold one
    // and are "unreadable", while 64 zero bytes can but lack the magic number.
    const std::vector<Case> cases = {
        {"63 bytes", [&] { return bytes.substr(0, 63); }, "unreadable"},
        {"64 zero bytes", [] { return std::string(64, '\0'); }, "not an ELF shared object"},
        {"an executable",
         [&] {
             std::string b = bytes;
             // Offset 16 is the low byte of e_type. ET_DYN is 3 and ET_EXEC is 2, so changing this
             // one byte is enough in a little-endian file.
             b[16] = ET_EXEC;
             return b;
         },
         "not an ELF shared object"},
        {"ELF32",
         [&] {
             std::string b = bytes;
             b[EI_CLASS] = ELFCLASS32;
             return b;
         },
         "not x86-64 ELF64"},
        {"another machine",
         [&] {
             std::string b = bytes;
             // Offset 18 is the low byte of e_machine. Both x86-64 (62) and AArch64 (183) fit into
             // one byte, so the high byte stays zero.
             b[18] = static_cast<char>(EM_AARCH64);
             return b;
         },
         "not x86-64 ELF64"},
        {"program headers past the end",
         [&] {
             std::string b = bytes;
             // Offset 32 holds e_phoff. The new table starts inside the file, but only 8 bytes are
             // left there and one program header takes 56, so a test of the start alone would let
             // it through.
             const std::uint64_t far = b.size() - 8;
             std::memcpy(b.data() + 32, &far, 8);
             return b;
         },
         "truncated ELF headers"},
        {"the file cut after its headers", [&] { return bytes.substr(0, 0x200); },
         "truncated ELF headers"},
        {"a string table that runs past the file",
         [&] {
             std::string b = bytes;
             dynamicEntry(b, DT_STRSZ)->d_un.d_val = 0xFFFFFFFFu;
             return b;
         },
         "bad dynamic symbol table"},
        {"no symbol count",
         [&] {
             std::string b = bytes;
             // The dynamic section has no symbol count of its own; it has to be worked out from
             // one of the hash tables, so whichever is present must go. Changing the tag to
             // DT_DEBUG keeps the entries behind it in view, where DT_NULL would end the list
             // early.
             for (std::int64_t tag : {DT_HASH, DT_GNU_HASH}) {
                 if (Elf64_Dyn* e = dynamicEntry(b, tag)) {
                     e->d_tag = DT_DEBUG;
                 }
             }
             return b;
         },
         "bad dynamic symbol table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(veskar2::checkGameDllBytes(c.make(), gameExports), c.reason);
    }
    // Any prefix of the file is read without going past it (the sanitizer
    // builds tell); one without the dynamic section is refused.
    for (std::size_t size = 0; size < bytes.size(); size += 7) {
        // A copy of exactly this length, so that a read past its end leaves the string's own
        // bytes. Steps of 7 make the cuts fall at changing places within 8-byte fields.
        const std::string prefix = bytes.substr(0, size);
        const std::string reason = veskar2::checkGameDllBytes(prefix, gameExports);
        // Below 512 bytes the prefix must be refused, for whatever reason. For longer ones no
        // answer is asked for, only that the call returns.
        if (size < 0x200) {
            EXPECT_NE(reason, "") << size;
        }
    }
    EXPECT_EQ(veskar2::checkGameDll(dir_.path() / "missing.so", gameExports), "unreadable");
}

} // namespace
