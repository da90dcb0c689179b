/*
 * Checks the path parser against a table: each row holds a path and the kind, device, rest and
 * module key expected from it, and one loop runs both functions over the rows. A second test runs
 * the clean-up of the rest by itself, on a string changed in place.
 */
#include "runtime/iop/iop_device_path.h"

#include <gtest/gtest.h>

namespace {

using plexo::iop::IopDeviceKind;

struct PathCase {
    const char* path;
    IopDeviceKind kind;
    const char* device;
    const char* rest;
    const char* key;
};

// Device names are matched without case and returned in lower case, while the rest keeps its case.
// A path without a device belongs to cdrom0, an unknown device gives none, and a drive letter
// leaves the path untouched, even its slashes and ;1. The key is the last part of the path in
// lower case without .irx; a bare ".irx" keeps its name, as nothing would be left.
const PathCase pathCases[] = {
    {"cdrom0:\\MODULES\\SIO2MAN.IRX;1", IopDeviceKind::cdrom, "cdrom0", "MODULES/SIO2MAN.IRX",
     "sio2man"},
    {"HOST0:Data\\x.bin", IopDeviceKind::host, "host0", "Data/x.bin", "x.bin"},
    {"host:foo", IopDeviceKind::host, "host", "foo", "foo"},
    {"CdRom:\\a.irx", IopDeviceKind::cdrom, "cdrom", "a.irx", "a"},
    {"mc0:/save", IopDeviceKind::memoryCard, "mc0", "save", "save"},
    {"rom0:XMCSERV", IopDeviceKind::rom, "rom0", "XMCSERV", "xmcserv"},
    {"mc1:/save", IopDeviceKind::none, "", "", ""},
    {"pfs0:x", IopDeviceKind::none, "", "", ""},
    {"C:\\games\\file.irx", IopDeviceKind::native, "native", "C:\\games\\file.irx", "file"},
    {"d:/x;1", IopDeviceKind::native, "native", "d:/x;1", "x;1"},
    {"libsd", IopDeviceKind::cdrom, "cdrom0", "libsd", "libsd"},
    {"a;b", IopDeviceKind::cdrom, "cdrom0", "a;b", "a;b"},
    {"x;", IopDeviceKind::cdrom, "cdrom0", "x;", "x;"},
    {"x;12", IopDeviceKind::cdrom, "cdrom0", "x", "x"},
    {"y;1;2", IopDeviceKind::cdrom, "cdrom0", "y;1", "y;1"},
    {".irx", IopDeviceKind::cdrom, "cdrom0", ".irx", ".irx"},
    {"LIBSD.IRX", IopDeviceKind::cdrom, "cdrom0", "LIBSD.IRX", "libsd"},
    {"//cdrom0:x", IopDeviceKind::none, "", "", ""},
    {"", IopDeviceKind::none, "", "", ""},
    {"host0:", IopDeviceKind::host, "host0", "", ""},
    {"cdrom0:///\\\\A\\B", IopDeviceKind::cdrom, "cdrom0", "A/B", "b"},
    // Bytes above 0x7F are folded as unsigned values and stay as they are.
    {"\xC3\x89.IRX", IopDeviceKind::cdrom, "cdrom0", "\xC3\x89.IRX", "\xC3\x89"},
    {"\xFFhost0:x", IopDeviceKind::none, "", "", ""},
};

TEST(IopDevicePath, ParsesEveryFormOfPath) {
    for (const PathCase& c : pathCases) {
        SCOPED_TRACE(c.path);
        const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(c.path);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.rest, c.rest);
        EXPECT_EQ(plexo::iop::iopModuleKey(c.path), c.key);
    }
}

TEST(IopDevicePath, NormalizesTheRestInPlace) {
    // A version is cut only if digits alone follow the semicolon, so "a;" and "a;1x" stay. Leading
    // slashes go, and both kinds become "/".
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\a\\b;3", "a/b"}, {"////", ""}, {"a;", "a;"}, {"a;1x", "a;1x"}, {";7", ""}};
    for (const auto& [in, out] : cases) {
        std::string text = in;
        plexo::iop::normalizeIopPathRest(text);
        EXPECT_EQ(text, out) << in;
    }
}

} // namespace
