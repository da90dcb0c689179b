#!/usr/bin/env python3
"""Makes a small disc image and compiler folder for the game-code build.

The disc holds a boot program SLUS_297.13 built by the MIPS cross compiler,
LINKDATA.BNS with the overlays 001_app, 005 and 012 behind "MWo3" headers and
filler sectors, SYSTEM.CNF and a MODULES folder. The compiler folder links
to the built mipxlate and elfsift and to clang and ld.lld, holds the guest
sources, the function rows of the programs (from nm -S), the rows manifest,
the overrides with one entry of each kind, manifest.txt and expected_dlls.txt.

Variant discs for the failure cases are written beside fixture.iso:
other_boot.iso (another boot program), no_linkdata.iso (no overlay archive)
and overlay_differs.iso (overlay 005 changed by one byte).
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

SECTOR = 2048
MIPS_FLAGS = ["-march=r5900", "-msingle-float", "-O2", "-G0", "-mno-abicalls", "-fno-pic",
              "-static", "-nostdlib", "-Wl,--build-id=none"]
SDK_FUNCTIONS = 230


def run(args, **kw):
    return subprocess.run([str(a) for a in args], check=True, **kw)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def function_rows(nm, elf, only=None):
    """Name,Start,End,Size rows (CR LF) of the program's functions."""
    out = run([nm, "-S", "-n", "--defined-only", elf], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in ("T", "t"):
            continue
        start, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
        if only is not None and name not in only:
            continue
        rows.append((name, start, size))
    return rows


def rows_text(rows):
    text = "Name,Start,End,Size\r\n"
    for name, start, size in rows:
        text += "%s,0x%08X,0x%08X,0x%X\r\n" % (name, start, start + size, size)
    return text.encode()


def elf_word(elf_bytes, address):
    """The little-endian word at a guest address in a loadable segment."""
    phoff, = struct.unpack_from("<I", elf_bytes, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf_bytes, 42)
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(
            "<IIIII", elf_bytes, phoff + i * phentsize)
        if p_type == 1 and p_vaddr <= address < p_vaddr + p_filesz:
            return struct.unpack_from("<I", elf_bytes, p_offset + address - p_vaddr)[0]
    raise SystemExit("no word at 0x%x" % address)


def overlay_bytes(number, load_address, name, body):
    total = 128 + len(body)
    end = (load_address + total + 127) & ~127
    header = bytearray(128)
    header[0:4] = b"MWo3"
    struct.pack_into("<IIII", header, 4, number, load_address, total, 0)
    struct.pack_into("<II", header, 24, end, end)
    header[32:32 + len(name)] = name.encode()
    return bytes(header) + body


def filler(sectors):
    data = b""
    for s in range(sectors):
        sector = bytearray([0x5A + s] * SECTOR)
        sector[17:21] = b"MWo3"
        data += bytes(sector)
    return data


def pad(data):
    return data + b"\0" * ((SECTOR - len(data) % SECTOR) % SECTOR)


def archive(overlays):
    data = filler(3)
    for i, ovl in enumerate(overlays):
        data += pad(ovl) + filler(1 + i)
    return data


def make_iso(xorriso, staging, iso):
    if iso.exists():
        iso.unlink()
    run([xorriso, "-as", "mkisofs", "-quiet", "-o", iso, staging])


def write_disc(xorriso, out, name, boot, linkdata):
    staging = out / ("staging_" + name)
    if staging.exists():
        shutil.rmtree(staging)
    (staging / "MODULES").mkdir(parents=True)
    (staging / "SLUS_297.13").write_bytes(boot)
    (staging / "SYSTEM.CNF").write_text("BOOT2 = cdrom0:\\SLUS_297.13;1\nVER = 1.00\nVMODE = NTSC\n")
    (staging / "MODULES" / "SIO2MAN.IRX").write_bytes(b"\x7fELF fixture module\n")
    if linkdata is not None:
        (staging / "LINKDATA.BNS").write_bytes(linkdata)
    make_iso(xorriso, staging, out / (name + ".iso"))
    shutil.rmtree(staging)


def link(target, path):
    if path.is_symlink() or path.exists():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--sources", required=True, type=Path)
    ap.add_argument("--stub-names", required=True, type=Path, help="file of handler names")
    ap.add_argument("--mips-gcc", required=True)
    ap.add_argument("--mips-objcopy", required=True)
    ap.add_argument("--mips-nm", required=True)
    ap.add_argument("--xorriso", required=True)
    ap.add_argument("--mipxlate", required=True)
    ap.add_argument("--elfsift", required=True)
    ap.add_argument("--clang", required=True)
    ap.add_argument("--lld", required=True)
    ap.add_argument("--resource-dir", required=True)
    ap.add_argument("--guest", required=True, type=Path)
    ap.add_argument("--include", required=True, type=Path)
    ap.add_argument("--extra-sources", nargs="*", default=[], type=Path,
                    help="more C files for the boot program (the benchmark's large program)")
    ap.add_argument("--no-variants", action="store_true", help="only fixture.iso")
    a = ap.parse_args()

    out = a.out
    build = out / "programs"
    build.mkdir(parents=True, exist_ok=True)

    # The boot program, with one function for each of the first SDK names.
    names = [n for n in a.stub_names.read_text().split() if n.startswith("sce")]
    unique = list(dict.fromkeys(names))
    sdk = unique[:SDK_FUNCTIONS]
    extra_stub = unique[SDK_FUNCTIONS]
    sdk_c = build / "sdk_names.c"
    sdk_c.write_text("".join("__attribute__((noipa)) int %s(int x) { return x + %d; }\n" % (n, k)
                             for k, n in enumerate(sdk)) +
                     ("volatile int sink;\nvolatile float fsink;\n" if a.extra_sources else ""))
    # The extra sources compile in parallel, one job per processor.
    extra_objects = []
    if a.extra_sources:
        from concurrent.futures import ThreadPoolExecutor
        jobs = []
        for source in a.extra_sources:
            obj = build / (source.stem + ".o")
            jobs.append([a.mips_gcc] + MIPS_FLAGS + ["-c", source, "-o", obj])
            extra_objects.append(obj)
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            list(pool.map(run, jobs))
    boot_elf = build / "boot.elf"
    other_elf = build / "other_boot.elf"
    for elf, defines in ((boot_elf, []), (other_elf, ["-DVX_OTHER_BOOT"])):
        if defines and a.no_variants:
            continue
        run([a.mips_gcc] + MIPS_FLAGS + defines + ["-T", a.sources / "boot.ld", "-o", elf,
                                                   a.sources / "boot.c", sdk_c] + extra_objects)

    # The overlays: code linked at the load address + 0x80, as raw bytes.
    overlay_specs = [(1, 0x800000, "app.bin", "app"), (5, 0x900000, "five.bin", "005"),
                     (12, 0x900000, "twelve.bin", "012")]
    overlays = []
    overlay_elves = {}
    for number, address, name, which in overlay_specs:
        elf = build / ("overlay_%s.elf" % which)
        code = build / ("overlay_%s.code" % which)
        run([a.mips_gcc] + MIPS_FLAGS + ["-T", a.sources / "overlay.ld",
                                         "-Wl,--section-start=.text=0x%x" % (address + 0x80),
                                         "-o", elf, a.sources / ("overlay_%s.c" % which)])
        run([a.mips_objcopy, "-O", "binary", "-j", ".text", elf, code])
        overlays.append(("%03u_%s" % (number, name),
                         overlay_bytes(number, address, name, code.read_bytes())))
        overlay_elves[which] = elf

    boot = boot_elf.read_bytes()
    overlay_data = [data for _, data in overlays]
    write_disc(a.xorriso, out, "fixture", boot, archive(overlay_data))
    variants = not a.no_variants
    if variants:
        write_disc(a.xorriso, out, "other_boot", other_elf.read_bytes(), archive(overlay_data))
        write_disc(a.xorriso, out, "no_linkdata", boot, None)
        changed = bytearray(overlay_data[1])
        changed[-4] ^= 0x01
        write_disc(a.xorriso, out, "overlay_differs", boot,
                   archive([overlay_data[0], bytes(changed), overlay_data[2]]))

    # The compiler folder.
    compiler = out / "compiler"
    if compiler.exists():
        shutil.rmtree(compiler)
    compiler.mkdir()
    link(a.mipxlate, compiler / "mipxlate")
    link(a.elfsift, compiler / "elfsift")
    link(a.clang, compiler / "clang")
    link(a.lld, compiler / "ld.lld")
    link(a.resource_dir, compiler / "lib" / "clang" / "23")
    for sub, source, files in (("guest", a.guest, ["ps2_guest_dll_support.cpp",
                                                   "ps2_guest_probe.cpp"]),
                               ("include", a.include, ["ps2_guest_abi.h", "ps2_guest_context.h",
                                                       "overlay_registry.h"])):
        (compiler / sub).mkdir()
        for f in files:
            shutil.copyfile(source / f, compiler / sub / f)

    # Rows: the resident set is the boot program and the app overlay.
    boot_rows = function_rows(a.mips_nm, boot_elf)
    resident_rows = boot_rows + function_rows(a.mips_nm, overlay_elves["app"])
    rows = compiler / "rows"
    (rows / "ovl").mkdir(parents=True)
    row_files = {
        "resident.csv": rows_text(resident_rows),
        "audit.csv": rows_text(function_rows(a.mips_nm, boot_elf, only={"vx_boot_twice",
                                                                           sdk[0], sdk[1]})),
        "ovl/005.csv": rows_text(function_rows(a.mips_nm, overlay_elves["005"])),
        "ovl/012.csv": rows_text(function_rows(a.mips_nm, overlay_elves["012"])),
    }
    for name, data in row_files.items():
        (rows / name).write_bytes(data)
    manifest = {
        "boot_elf_sha256": sha256(boot),
        "overlay_files_sha256": {name: sha256(data) for name, data in overlays},
        "rows_sha256": {name: sha256(data) for name, data in row_files.items()},
    }
    (rows / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")

    # One override of each kind.
    starts = {name: start for name, start, _ in boot_rows}
    twice = starts["vx_boot_twice"]
    word = elf_word(boot, twice)
    overrides = {
        "format": 1,
        "skip": [{"entry": "@0x%08x" % starts["vx_left_out"], "why": "not needed"}],
        "extra_stubs": [{"entry": "%s@0x%08x" % (extra_stub, starts["vx_hand_bound"]),
                         "why": "the host routine stands in"}],
        "unbind": [{"entry": "%s@0x%08x" % (sdk[2], starts[sdk[2]]),
                    "why": "the game's own copy runs"}],
        "patches": [{"address": "0x%08x" % twice, "original": "0x%08x" % word,
                     "value": "0x%08x" % word, "why": "the same word again"}],
    }
    (compiler / "recomp_overrides.json").write_text(json.dumps(overrides, indent=2) + "\n")

    # manifest.txt: the digests sha256sum gives, one space before each path.
    listed = sorted(str(p.relative_to(compiler)) for p in compiler.rglob("*")
                    if p.is_file() and not str(p.relative_to(compiler)).startswith("lib/"))
    sums = run(["sha256sum", "--"] + listed, cwd=compiler, capture_output=True,
               text=True).stdout
    lines = []
    for line in sums.splitlines():
        digest, path = line.split(None, 1)
        lines.append("%s %s" % (digest, path.lstrip("*").strip()))
    (compiler / "manifest.txt").write_text("\n".join(lines) + "\n")

    # Not yet known: the developer build's digests are filled in by the test
    # that wants the identical line.
    (compiler / "expected_dlls.txt").write_text(
        "".join("%s veskar2_%s.so\n" % ("0" * 64, n) for n in ("game", "overlays", "audit")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
