// Writes the demo's SDK: one header per library and one C file of bodies,
// under every name of the guest ABI's two handler lists. On the console
// these bodies would be the SDK itself; here the analyzer finds them by
// name and the recompiler binds each one to its host handler, so a body
// that runs as guest code is a binding that went missing, and says so.
//
// Routines the demo calls carry the SDK's signatures; every other name is
// declared without a prototype.
//
//   vx_demo_sdk_source <output folder>
#include "abi_names/abi_names.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One generated header, from its file name and include guard down to the text placed ahead of its
// declarations. A new entry here is enough for the file to be written and for the bodies file to
// include it, but it receives routines only once headerOf returns its name.
struct Library {
    // Doubles as the file name under the output folder and as the key matched against an entry's
    // header, so its spelling must equal the string headerOf returns. A name sent to a header
    // absent from this table would get a body but no declaration.
    const char* header;
    const char* guard;
    // Raw C text copied in before the declarations, so a record has to be defined here, or in a
    // header included here, before a signature can use it. It may be empty: libvu0.h still gets
    // its guard and its declarations.
    const char* types; // the records of the library's signatures
};

// The libraries, by the header that declares them.
const Library kLibraries[] = {
    {"eekernel.h", "DEMO_EEKERNEL_H",
     "struct ThreadParam {\n"
     "    int status;\n"
     "    void (*entry)(void*);\n"
     "    void* stack;\n"
     "    int stackSize;\n"
     "    void* gpReg;\n"
     "    int initPriority;\n"
     "    int currentPriority;\n"
     "    unsigned int attr;\n"
     "    unsigned int option;\n"
     "};\n"
     "struct SemaParam {\n"
     "    int count;\n"
     "    int maxCount;\n"
     "    int initCount;\n"
     "    int numWaitThreads;\n"
     "    unsigned int attr;\n"
     "    unsigned int option;\n"
     "};\n"
     "#define INTC_VBLANK_S 2\n"},
    {"sdk_libc.h", "DEMO_SDK_LIBC_H",
     "typedef __SIZE_TYPE__ size_t;\n"
     "#define O_RDONLY 0x0001\n"},
    {"libgraph.h", "DEMO_LIBGRAPH_H",
     "typedef unsigned long long u_long;\n"
     "typedef unsigned int u_long128 __attribute__((mode(TI)));\n"
     "/* The double buffer records (560 bytes; 816 with both contexts, whose\n"
     "   two halves draw into two frame buffers) and the image transfer\n"
     "   record. */\n"
     "typedef struct {\n"
     "    u_long words[70];\n"
     "} __attribute__((aligned(16))) sceGsDBuff;\n"
     "typedef struct {\n"
     "    u_long words[102];\n"
     "} __attribute__((aligned(16))) sceGsDBuffDc;\n"
     "typedef struct {\n"
     "    u_long words[12];\n"
     "} __attribute__((aligned(16))) sceGsLoadImage;\n"
     "#define SCE_GS_PSMCT32 0\n"
     "#define SCE_GS_NOINTERLACE 0\n"
     "#define SCE_GS_NTSC 2\n"
     "#define SCE_GS_FRAME 1\n"
     "#define SCE_GS_ZNOUSE 0\n"},
    {"libdma.h", "DEMO_LIBDMA_H",
     "typedef struct {\n"
     "    volatile unsigned int chcr, p0[3], madr, p1[3], qwc, p2[3], tadr, p3[3];\n"
     "} sceDmaChan;\n"
     "#define SCE_DMA_VIF1 1\n"
     "#define SCE_DMA_GIF 2\n"},
    {"libpkt.h", "DEMO_LIBPKT_H",
     "#include \"libgraph.h\"\n"
     "/* Packet headers: the cursor, the base, the open DMA tag and the open\n"
     "   GIF tag (for VIF1: the open DIRECT code, then the open GIF tag). */\n"
     "typedef struct {\n"
     "    unsigned int current, base, dmaTag, gifTag;\n"
     "} __attribute__((aligned(16))) sceGifPacket;\n"
     "typedef struct {\n"
     "    unsigned int current, base, dmaTag, code, reserved, gifTag, pad[2];\n"
     "} __attribute__((aligned(16))) sceVif1Packet;\n"},
    {"libvu0.h", "DEMO_LIBVU0_H", ""},
    {"libpad.h", "DEMO_LIBPAD_H",
     "#define SCE_PAD_DMA_BUFFER_MAX 16\n"
     "#define SCE_PADLright 0x2000\n"
     "#define SCE_PADLleft 0x8000\n"
     "#define SCE_PADLup 0x1000\n"
     "#define SCE_PADLdown 0x4000\n"},
    {"libcdvd.h", "DEMO_LIBCDVD_H",
     "typedef struct {\n"
     "    unsigned int lsn;\n"
     "    unsigned int size;\n"
     "    char name[16];\n"
     "    unsigned char date[8];\n"
     "} sceCdlFILE;\n"
     "typedef struct {\n"
     "    unsigned char trycount;\n"
     "    unsigned char spindlctrl;\n"
     "    unsigned char datapattern;\n"
     "    unsigned char pad;\n"
     "} sceCdRMode;\n"
     "#define SCECdSpinNom 1\n"},
    {"libmc.h", "DEMO_LIBMC_H",
     "#define SCE_RDONLY 0x0001\n"
     "#define SCE_WRONLY 0x0002\n"
     "#define SCE_CREAT 0x0200\n"
     "#define SCE_TRUNC 0x0400\n"},
    {"sifrpc.h", "DEMO_SIFRPC_H",
     "/* The client record of a bound server (the SDK's layout): the RPC\n"
     "   data, command, buffers, end function and its argument, then the\n"
     "   server the bind found (0 while the server is not there). */\n"
     "typedef struct {\n"
     "    unsigned int rpcd[4];\n"
     "    unsigned int command;\n"
     "    void* buff;\n"
     "    void* cbuff;\n"
     "    void (*func)(void*);\n"
     "    void* para;\n"
     "    void* serve;\n"
     "} __attribute__((aligned(16))) sceSifClientData;\n"},
    {"libsdr.h", "DEMO_LIBSDR_H", ""},
    {"libmpeg.h", "DEMO_LIBMPEG_H",
     "/* The movie record (its address is the decoder's handle) and a\n"
     "   macroblock of a picture: 16 x 16 pixels of R, G, B, A. */\n"
     "typedef struct {\n"
     "    int width, height, frameCount, reserved;\n"
     "    long long pts, dts;\n"
     "    unsigned long long flags;\n"
     "    long long pts2nd, dts2nd;\n"
     "    unsigned long long flags2nd;\n"
     "    void* sys;\n"
     "} __attribute__((aligned(16))) sceMpeg;\n"
     "typedef struct {\n"
     "    unsigned int pixels[256];\n"
     "} sceIpuRGB32;\n"},
    {"sceefont.h", "DEMO_SCEEFONT_H", ""},
    {"sdk_other.h", "DEMO_SDK_OTHER_H", ""},
};

// The header of a name: by the library prefix the SDK gives its routines.
const char* headerOf(std::string_view name, bool kernel) {
    // One rule of the lookup: a name that starts with prefix belongs to header.
    struct Prefix {
        std::string_view prefix;
        const char* header;
    };
    // The first match wins, so order matters. "sce" also begins nearly all the other prefixes and
    // must stay last, or it would take their names: sceGsSyncV stops at "sceGs" and lands in
    // libgraph.h, while a sce name with no closer prefix falls through to sdk_other.h. A new sce
    // prefix goes above that last entry.
    static const Prefix prefixes[] = {
        {"sceGifPk", "libpkt.h"},   {"sceVif1Pk", "libpkt.h"}, {"sceGs", "libgraph.h"},
        {"sceDma", "libdma.h"},     {"sceVu0", "libvu0.h"},    {"sceVpu0", "libvu0.h"},
        {"scePad", "libpad.h"},     {"sceVib", "libpad.h"},    {"sceCd", "libcdvd.h"},
        {"sceMc", "libmc.h"},       {"mc", "libmc.h"},         {"sceSif", "sifrpc.h"},
        {"isceSif", "sifrpc.h"},    {"sceSd", "libsdr.h"},     {"sceSSyn", "libsdr.h"},
        {"sceSynth", "libsdr.h"},   {"sceMpeg", "libmpeg.h"},  {"sceIpu", "libmpeg.h"},
        {"sceeFont", "sceefont.h"}, {"sce", "sdk_other.h"},
    };
    // The kernel's own routines; its SIF calls go with the SIF library.
    if (kernel && name.substr(0, 3) != "sce") {
        // This test has to come before the table, whose fallback would otherwise claim these
        // names: CreateThread matches no prefix and would end up in sdk_libc.h. Kernel names that
        // do start with "sce" go on to the table and are placed by prefix like the rest.
        return "eekernel.h";
    }
    for (const Prefix& p : prefixes) {
        // substr stops at the end of the name, so a name shorter than the prefix compares unequal
        // instead of reading past its end.
        if (name.substr(0, p.prefix.size()) == p.prefix) {
            return p.header;
        }
    }
    // What remains are stub names with no known prefix, such as printf or memcpy, which are taken
    // as C library routines. The comparison is case sensitive, and memcpy does not match "mc"
    // because its second letter is e.
    return "sdk_libc.h";
}

// The C text on either side of a routine's name. declaration pastes both parts in unchanged, so
// nothing checks them until the generated C is compiled.
struct Signature {
    // Must read correctly when placed directly before the name, which suits plain and pointer
    // types. The exact text "void" also decides whether the body gets a return statement.
    const char* result; // the result type
    // The same text heads both the prototype and the function definition, so parameters need names
    // as well as types. A routine without parameters is written "void", since empty parentheses
    // would leave the arguments unchecked in older C.
    const char* params; // the parameter list
};

// The SDK's signatures of the routines the demo calls.
const std::map<std::string_view, Signature> kSignatures = {
    // kernel
    {"CreateThread", {"int", "struct ThreadParam* param"}},
    {"StartThread", {"int", "int thread, void* arg"}},
    {"ExitThread", {"void", "void"}},
    {"GetThreadId", {"int", "void"}},
    {"ChangeThreadPriority", {"int", "int thread, int priority"}},
    {"CreateSema", {"int", "struct SemaParam* param"}},
    {"DeleteSema", {"int", "int sema"}},
    {"SignalSema", {"int", "int sema"}},
    {"iSignalSema", {"int", "int sema"}},
    {"WaitSema", {"int", "int sema"}},
    {"PollSema", {"int", "int sema"}},
    {"AddIntcHandler", {"int", "int cause, int (*handler)(int), int next"}},
    {"RemoveIntcHandler", {"int", "int cause, int handler"}},
    {"EnableIntc", {"int", "int cause"}},
    {"DisableIntc", {"int", "int cause"}},
    {"FlushCache", {"void", "int mode"}},
    // C library
    {"printf", {"int", "const char* format, ..."}},
    {"sprintf", {"int", "char* out, const char* format, ..."}},
    {"puts", {"int", "const char* s"}},
    {"memcpy", {"void*", "void* to, const void* from, size_t n"}},
    {"memset", {"void*", "void* to, int c, size_t n"}},
    {"memcmp", {"int", "const void* a, const void* b, size_t n"}},
    {"strlen", {"size_t", "const char* s"}},
    {"exit", {"void", "int code"}},
    {"open", {"int", "const char* name, int flags, ..."}},
    {"read", {"int", "int fd, void* buffer, int size"}},
    {"close", {"int", "int fd"}},
    // libgraph
    {"sceGsResetGraph", {"int", "short mode, short inter, short omode, short ffmode"}},
    {"sceGsResetPath", {"int", "void"}},
    {"sceGsSetDefDBuff",
     {"int", "sceGsDBuff* db, short psm, short w, short h, short ztest, short zpsm, short clear"}},
    {"sceGsSwapDBuff", {"int", "sceGsDBuff* db, int id"}},
    {"sceGsSetDefDBuffDc",
     {"int",
      "sceGsDBuffDc* db, short psm, short w, short h, short ztest, short zpsm, short clear"}},
    {"sceGsSwapDBuffDc", {"int", "sceGsDBuffDc* db, int id"}},
    {"sceGsSyncV", {"int", "int mode"}},
    {"sceGsSyncPath", {"int", "int mode, unsigned short timeout"}},
    {"sceGsSetDefLoadImage",
     {"int", "sceGsLoadImage* lp, short dbp, short dbw, short dpsm, short x, short y, short w, "
             "short h"}},
    {"sceGsExecLoadImage", {"int", "sceGsLoadImage* lp, u_long128* src"}},
    // libdma
    {"sceDmaReset", {"int", "int mode"}},
    {"sceDmaGetChan", {"sceDmaChan*", "int id"}},
    {"sceDmaSend", {"void", "sceDmaChan* d, void* tag"}},
    {"sceDmaSync", {"int", "sceDmaChan* d, int mode, int timeout"}},
    // packets
    {"sceGifPkInit", {"void", "sceGifPacket* pkt, u_long128* base"}},
    {"sceGifPkReset", {"void", "sceGifPacket* pkt"}},
    {"sceGifPkCnt",
     {"void", "sceGifPacket* pkt, unsigned int opt1, unsigned int opt2, "
              "unsigned int flag"}},
    {"sceGifPkEnd",
     {"void", "sceGifPacket* pkt, unsigned int opt1, unsigned int opt2, "
              "unsigned int flag"}},
    {"sceGifPkOpenGifTag", {"void", "sceGifPacket* pkt, u_long128 tag"}},
    {"sceGifPkCloseGifTag", {"void", "sceGifPacket* pkt"}},
    {"sceGifPkAddGsAD", {"void", "sceGifPacket* pkt, int addr, u_long data"}},
    {"sceGifPkAddGsData", {"void", "sceGifPacket* pkt, u_long data"}},
    {"sceGifPkReserve", {"unsigned int*", "sceGifPacket* pkt, unsigned int count"}},
    {"sceGifPkTerminate", {"u_long128*", "sceGifPacket* pkt"}},
    {"sceVif1PkInit", {"void", "sceVif1Packet* pkt, u_long128* base"}},
    {"sceVif1PkReset", {"void", "sceVif1Packet* pkt"}},
    {"sceVif1PkCnt", {"void", "sceVif1Packet* pkt, unsigned int flag"}},
    {"sceVif1PkEnd", {"void", "sceVif1Packet* pkt, unsigned int flag"}},
    {"sceVif1PkReserve", {"unsigned int*", "sceVif1Packet* pkt, unsigned int count"}},
    {"sceVif1PkTerminate", {"u_long128*", "sceVif1Packet* pkt"}},
    {"sceVif1PkAlign", {"void", "sceVif1Packet* pkt, int bit, int pos"}},
    // font
    {"sceeFontInit", {"int", "int vramBase, int width, int height, int yShift"}},
    {"sceeFontLoadFont", {"int", "void* font, int index, int spaceAdvance, int texBase"}},
    {"sceeFontPrintfAt", {"int", "void* packet, int x, int y, const char* format, ..."}},
    {"sceeFontSetColour", {"void", "unsigned int colour"}},
    {"sceeFontSetFont", {"void", "int index"}},
    {"sceeFontSetScale", {"void", "float x, float y"}},
    {"sceeFontClose", {"int", "int index"}},
    // libpad
    {"scePadInit", {"int", "int mode"}},
    {"scePadPortOpen", {"int", "int port, int slot, unsigned long long* dmaBuffer"}},
    {"scePadGetState", {"int", "int port, int slot"}},
    {"scePadRead", {"int", "int port, int slot, unsigned char* data"}},
    {"scePadSetMainMode", {"int", "int port, int slot, int offs, int lock"}},
    // libcdvd
    {"sceCdInit", {"int", "int mode"}},
    {"sceCdSearchFile", {"int", "sceCdlFILE* file, const char* name"}},
    {"sceCdRead",
     {"int", "unsigned int lbn, unsigned int sectors, void* buffer, sceCdRMode* mode"}},
    {"sceCdSync", {"int", "int mode"}},
    {"sceCdStInit", {"int", "unsigned int bufmax, unsigned int bankmax, unsigned int iopbuf"}},
    {"sceCdStStart", {"int", "unsigned int lbn, sceCdRMode* mode"}},
    {"sceCdStRead",
     {"int", "unsigned int sectors, unsigned int* buffer, unsigned int mode, "
             "unsigned int* error"}},
    {"sceCdStStop", {"int", "void"}},
    // libmc
    {"sceMcInit", {"int", "void"}},
    {"sceMcMkdir", {"int", "int port, int slot, const char* name"}},
    {"sceMcOpen", {"int", "int port, int slot, const char* name, int mode"}},
    {"sceMcWrite", {"int", "int fd, const void* buffer, int size"}},
    {"sceMcRead", {"int", "int fd, void* buffer, int size"}},
    {"sceMcClose", {"int", "int fd"}},
    {"sceMcSync", {"int", "int mode, int* cmd, int* result"}},
    // SIF
    {"sceSifInitRpc", {"void", "unsigned int mode"}},
    {"sceSifBindRpc", {"int", "sceSifClientData* client, unsigned int server, unsigned int mode"}},
    {"sceSifCallRpc",
     {"int", "sceSifClientData* client, unsigned int function, unsigned int mode, void* send, "
             "int sendSize, void* receive, int receiveSize, void (*end)(void*), void* endArg"}},
    {"sceSifLoadModule", {"int", "const char* name, int argSize, const char* args"}},
    // libsd
    {"sceSdRemoteInit", {"int", "void"}},
    // libmpeg and libipu
    {"sceMpegInit", {"int", "void"}},
    {"sceMpegCreate", {"void*", "sceMpeg* mp, unsigned char* work, int size"}},
    {"sceMpegDelete", {"int", "sceMpeg* mp"}},
    {"sceMpegDemuxPssRing",
     {"int", "sceMpeg* mp, unsigned char* addr, int size, unsigned char* ring, int ringSize"}},
    {"sceMpegGetPicture", {"int", "sceMpeg* mp, sceIpuRGB32* rgb32, int mbcount"}},
    {"sceMpegIsEnd", {"int", "sceMpeg* mp"}},
    {"sceMpegIsRefBuffEmpty", {"int", "sceMpeg* mp"}},
    {"sceIpuInit", {"void", "void"}},
    {"sceIpuSync", {"int", "int mode, unsigned short timeout"}},
};

// Builds the head of a routine without a semicolon or brace, so the headers can add ";" and the
// bodies file " {" to identical text. SignalSema gives "int SignalSema(int sema)".
std::string declaration(std::string_view name) {
    const auto it = kSignatures.find(name);
    if (it == kSignatures.end()) {
        // Before C23, empty parentheses leave the parameters unspecified, so callers may pass any
        // arguments without a compile error. The int result matches the "return 0;" that such a
        // body receives.
        return "int " + std::string(name) + "()";
    }
    return std::string(it->second.result) + " " + std::string(name) + "(" + it->second.params + ")";
}

// Tells the body writer whether to leave out the return. A name without a signature is declared
// int and so yields false; "void*" is different text from "void", so sceDmaGetChan and
// sceMpegCreate style results still return 0, a null pointer.
bool returnsVoid(std::string_view name) {
    const auto it = kSignatures.find(name);
    return it != kSignatures.end() && std::string_view(it->second.result) == "void";
}

} // namespace

// Runs in a fixed order: collect the names, check the signatures against them, then write the
// headers and last the bodies. Exit code 2 means wrong usage, 1 an unknown signature name or a
// failed write, and 0 success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vx_demo_sdk_source <output folder>\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, and an existing
    // folder is no error. The code is not read here: if the folder is not there, the streams below
    // fail to open and that clears ok.
    fs::create_directories(out, ec);

    // The names in list order, each once, with the header that holds it.
    struct Entry {
        // An owned copy, which the text output below can use as a string.
        std::string name;
        // Points at one of headerOf's string literals, which live for the whole run.
        const char* header;
    };
    // The position in this vector is the routine's index in the generated C, so the order must not
    // change between the loop that writes the bodies and the loop that writes the name table.
    std::vector<Entry> entries;
    // Holds views of the lists' own characters, not of the strings in entries, whose short
    // contents may move when the vector grows.
    std::set<std::string_view> seen;
    // The syscall list goes first, so a name found in both lists is kept once, as a kernel name,
    // and its header is chosen under the kernel rule. A second entry would define the same C
    // function twice.
    for (std::string_view name : veskar2::syscallHandlerNames) {
        if (seen.insert(name).second) {
            entries.push_back({std::string(name), headerOf(name, true)});
        }
    }
    for (std::string_view name : veskar2::stubHandlerNames) {
        if (seen.insert(name).second) {
            entries.push_back({std::string(name), headerOf(name, false)});
        }
    }
    // Guards against a misspelt or dropped name in kSignatures. Without this check the entry would
    // simply never be used, and the real routine would be declared without a prototype. It stops
    // at the first such name, before a file is opened.
    for (const auto& [name, signature] : kSignatures) {
        if (seen.count(name) == 0) {
            // A string_view need not end in a null character, so the length is passed explicitly
            // through %.*s.
            std::fprintf(stderr, "vx_demo_sdk_source: %.*s is in neither handler list\n",
                         static_cast<int>(name.size()), name.data());
            return 1;
        }
    }

    bool ok = true;
    // Writes each header whole, replacing what an earlier run left: guard, shared types, the
    // library's own records, then its routines.
    for (const Library& library : kLibraries) {
        std::ofstream h(out / library.header, std::ios::trunc);
        h << "/* Generated by vx_demo_sdk_source from the guest ABI's handler lists. */\n"
          << "#ifndef " << library.guard << "\n#define " << library.guard << "\n\n"
          << "#include \"sdk_libc_types.h\"\n"
          << library.types << "\n";
        // Goes through all entries for each library, which keeps the declarations of a header in
        // list order without sorting or grouping them first.
        for (const Entry& e : entries) {
            // Compares the text. Both sides are const char*, and equal literals are not guaranteed
            // to share one address.
            if (std::string_view(e.header) == library.header) {
                h << declaration(e.name) << ";\n";
            }
        }
        h << "\n#endif\n";
        // A failed open or write leaves the stream in a failed state, so one test after the last
        // write covers the whole file. ok only ever goes from true to false, and the remaining
        // files are still attempted.
        ok = ok && static_cast<bool>(h);
    }
    {
        // The types that signatures of several libraries share. Every library header includes this
        // one first, so size_t, u_long and u_long128 are known before any record or prototype that
        // uses them, whichever header a source includes first.
        std::ofstream t(out / "sdk_libc_types.h", std::ios::trunc);
        t << "/* Generated by vx_demo_sdk_source. */\n"
          << "#ifndef DEMO_SDK_LIBC_TYPES_H\n#define DEMO_SDK_LIBC_TYPES_H\n"
          << "typedef __SIZE_TYPE__ size_t;\n"
          << "typedef unsigned long long u_long;\n"
          << "typedef unsigned int u_long128 __attribute__((mode(TI)));\n"
          << "#endif\n";
        ok = ok && static_cast<bool>(t);
    }

    // The bodies. Each has code of its own (no two may fold into one), and
    // notes its index where the demo looks for routines that ran unbound.
    std::ofstream c(out / "sdk_bodies.c", std::ios::trunc);
    c << "/* Generated by vx_demo_sdk_source: the SDK routines' bodies. */\n";
    // With every header included, all record types are known to the bodies, and the compiler
    // checks each definition against its own declaration. The guards make it harmless that
    // libpkt.h includes libgraph.h again.
    for (const Library& library : kLibraries) {
        c << "#include \"" << library.header << "\"\n";
    }
    // Indices start at 0, so -1 means that no body has run. volatile keeps the compiler from
    // dropping the stores, and as each body overwrites the value, it names the latest one to run.
    c << "\nvolatile int vx_sdk_unbound = -1;\n\n";
    int k = 0;
    for (const Entry& e : entries) {
        // noipa is GCC's attribute against optimisation across functions: the body is not inlined,
        // cloned or merged, and callers assume nothing from its contents. Each routine therefore
        // stays a real function that is called under its own name.
        c << "__attribute__((noipa)) " << declaration(e.name) << " {\n"
          << "    vx_sdk_unbound = " << k << ";\n";
        // For the third entry, if it returns int, the body is "vx_sdk_unbound = 2; return 0;". The
        // constant differs in every body, which is what keeps their code distinct.
        if (!returnsVoid(e.name)) {
            c << "    return 0;\n";
        }
        c << "}\n";
        ++k;
    }
    // k now equals the number of entries, so the array has exactly one slot per body, and
    // vx_sdk_names[vx_sdk_unbound] gives the routine's name once the index is no longer -1. In C,
    // a const object at file scope is still visible to other source files.
    c << "\nconst char* const vx_sdk_names[" << k << "] = {\n";
    for (const Entry& e : entries) {
        c << "    \"" << e.name << "\",\n";
    }
    c << "};\n";
    ok = ok && static_cast<bool>(c);
    // A failure in any one file makes the exit code nonzero, so a build step that runs this tool
    // can stop there.
    return ok ? 0 : 1;
}
