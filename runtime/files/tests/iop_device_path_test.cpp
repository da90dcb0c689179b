/*
 * Checks how IOP paths are split into a device kind, a lower-case device name and a cleaned rest,
 * and how a module key is drawn from the same path. One table drives both functions, and a last
 * test runs the cleaning step by itself.
 */
#include "runtime/files/iop_device_path.h"

#include <gtest/gtest.h>

namespace {

using plexo::iop::IopDeviceKind;

struct Case {
    const char* path;
    IopDeviceKind kind;
    const char* device;
    const char* rest;
    const char* key;
};

TEST(IopDevicePath, ClassifiesDevicesAndCanonicalisesTheRest) {
    // The key is the last path part in lower case without ".irx", but ".irx" alone is kept because
    // nothing would remain. A version suffix needs digits: "x;12" loses it, "x;" and "a;b" do not,
    // and "x;1;2" loses just the last one. A drive letter counts as native when a separator
    // follows, so "C:x" is refused, and native paths keep their rest unchanged. Without a colon
    // even "host0" is a plain name on cdrom0.
    const Case cases[] = {
        {"cdrom0:\\MODULES\\SIO2MAN.IRX;1", IopDeviceKind::cdrom, "cdrom0", "MODULES/SIO2MAN.IRX",
         "sio2man"},
        {"HOST0:Data\\x.bin", IopDeviceKind::host, "host0", "Data/x.bin", "x.bin"},
        {"host:foo", IopDeviceKind::host, "host", "foo", "foo"},
        {"CdRom:/a", IopDeviceKind::cdrom, "cdrom", "a", "a"},
        {"mc0:///save", IopDeviceKind::memoryCard, "mc0", "save", "save"},
        {"rom0:XMCSERV", IopDeviceKind::rom, "rom0", "XMCSERV", "xmcserv"},
        {"mc1:/save", IopDeviceKind::none, "", "", ""},
        {"abc:def", IopDeviceKind::none, "", "", ""},
        {"C:\\games\\file.irx", IopDeviceKind::native, "native", "C:\\games\\file.irx", "file"},
        {"c:/x", IopDeviceKind::native, "native", "c:/x", "x"},
        {"C:x", IopDeviceKind::none, "", "", ""},
        {"C:", IopDeviceKind::none, "", "", ""},
        {"libsd", IopDeviceKind::cdrom, "cdrom0", "libsd", "libsd"},
        {"\\DATA\\ITEM.BIN;1", IopDeviceKind::cdrom, "cdrom0", "DATA/ITEM.BIN", "item.bin"},
        {"a;b", IopDeviceKind::cdrom, "cdrom0", "a;b", "a;b"},
        {"x;", IopDeviceKind::cdrom, "cdrom0", "x;", "x;"},
        {"x;12", IopDeviceKind::cdrom, "cdrom0", "x", "x"},
        {"x;1;2", IopDeviceKind::cdrom, "cdrom0", "x;1", "x;1"},
        {".irx", IopDeviceKind::cdrom, "cdrom0", ".irx", ".irx"},
        {"LIBSD.IRX", IopDeviceKind::cdrom, "cdrom0", "LIBSD.IRX", "libsd"},
        {"//cdrom0:x", IopDeviceKind::none, "", "", ""},
        {"", IopDeviceKind::none, "", "", ""},
        {"host0", IopDeviceKind::cdrom, "cdrom0", "host0", "host0"},
        {"host0:", IopDeviceKind::host, "host0", "", ""},
    };
    for (const Case& c : cases) {
        const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(c.path);
        EXPECT_EQ(parsed.kind, c.kind) << c.path;
        EXPECT_EQ(parsed.device, c.device) << c.path;
        EXPECT_EQ(parsed.rest, c.rest) << c.path;
        EXPECT_EQ(plexo::iop::iopModuleKey(c.path), c.key) << c.path;
    }
}

TEST(IopDevicePath, NormalisesARestInPlace) {
    // Leading separators go, backslashes turn into slashes, and a suffix of several digits is
    // dropped whole.
    std::string text = "\\\\a\\b;007";
    plexo::iop::normalizeIopPathRest(text);
    EXPECT_EQ(text, "a/b");
}

} // namespace
