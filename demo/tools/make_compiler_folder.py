#!/usr/bin/env python3
"""Makes the demo's compiler folder as a player's would be: the tools, the
guest support sources and headers, clang's resource headers, the function
rows made from the demo ELF's symbols, rows/manifest.json with the digests
of the boot program, the overlays and the rows, recomp_overrides.json, and
manifest.txt with the digest of every file.

  make_compiler_folder.py --out <folder> --boot <SLUS_297.13> --archive <LINKDATA.BNS>
      --overlay-elf <overlay ELF> --nm <nm> --mipxlate <> --elfsift <> --clang <> --lld <>
      --resource-dir <clang resource folder> --include <guest headers> --guest <guest sources>
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

# The resource folder's place inside the compiler folder, as the build looks
# for it.
RESOURCE_SUBDIR = os.path.join("lib", "clang", "23")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def function_rows(nm, elf):
    """Name,Start,End,Size rows of an ELF's functions, from its symbols."""
    listing = subprocess.run([nm, "-S", "-n", "--defined-only", elf], check=True,
                             capture_output=True, text=True).stdout
    rows = ["Name,Start,End,Size"]
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) != 4 or fields[2] not in ("T", "t"):
            continue
        start, size = int(fields[0], 16), int(fields[1], 16)
        if size == 0:
            continue
        rows.append("%s,0x%08X,0x%08X,0x%X" % (fields[3], start, start + size, size))
    return "\r\n".join(rows) + "\r\n"


def overlays(archive):
    """The overlays of LINKDATA.BNS: (file name, bytes), by its headers."""
    data = open(archive, "rb").read()
    found = []
    for at in range(0, len(data) - 2047, 2048):
        if data[at:at + 4] != b"MWo3":
            continue
        number, _address, first, second = struct.unpack_from("<IIII", data, at + 4)
        name = data[at + 32:at + 64].split(b"\0")[0].decode("ascii")
        found.append(("%03u_%s" % (number, name), data[at:at + first + second]))
    return found


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    for name in ("out", "boot", "archive", "overlay-elf", "nm", "mipxlate", "elfsift", "clang",
                 "lld", "resource-dir", "include", "guest"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()

    out = a.out
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(os.path.join(out, "rows", "ovl"))

    for source, name in ((a.mipxlate, "mipxlate"), (a.elfsift, "elfsift"), (a.clang, "clang"),
                         (a.lld, "ld.lld")):
        shutil.copy2(os.path.realpath(source), os.path.join(out, name))
    shutil.copytree(a.include, os.path.join(out, "include"),
                    ignore=shutil.ignore_patterns("CMakeLists.txt"))
    os.makedirs(os.path.join(out, "guest"))
    for name in ("ps2_guest_dll_support.cpp", "ps2_guest_probe.cpp"):
        shutil.copy2(os.path.join(a.guest, name), os.path.join(out, "guest", name))
    shutil.copytree(os.path.join(a.resource_dir, "include"),
                    os.path.join(out, RESOURCE_SUBDIR, "include"))

    # The rows: every function of the boot program is resident; the audit
    # set is empty; the overlay's own functions form its set.
    write(os.path.join(out, "rows", "resident.csv"), function_rows(a.nm, a.boot))
    write(os.path.join(out, "rows", "audit.csv"), "Name,Start,End,Size\r\n")
    found = overlays(a.archive)
    if [name for name, _ in found] != ["001_app.bin"]:
        sys.exit("make_compiler_folder: LINKDATA.BNS holds %s" % [n for n, _ in found])
    write(os.path.join(out, "rows", "ovl", "001.csv"), function_rows(a.nm, a.overlay_elf))

    rows = ["resident.csv", "audit.csv", "ovl/001.csv"]
    manifest = {
        "boot_elf_sha256": sha256(a.boot),
        "overlay_files_sha256": {name: hashlib.sha256(body).hexdigest() for name, body in found},
        "rows_sha256": {row: sha256(os.path.join(out, "rows", row)) for row in rows},
    }
    write(os.path.join(out, "rows", "manifest.json"), json.dumps(manifest, indent=2) + "\n")
    write(os.path.join(out, "recomp_overrides.json"),
          json.dumps({"format": 1, "skip": [], "extra_stubs": [], "unbind": [], "patches": []},
                     indent=2) + "\n")

    # manifest.txt: the required entries first, then every other file.
    required = ["mipxlate", "elfsift", "clang", "ld.lld", "recomp_overrides.json",
                "rows/manifest.json", "rows/resident.csv", "rows/audit.csv",
                "guest/ps2_guest_dll_support.cpp", "guest/ps2_guest_probe.cpp",
                "include/ps2_guest_abi.h", "include/ps2_guest_context.h",
                "include/overlay_registry.h"]
    others = []
    for root, _dirs, files in os.walk(out):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), out).replace(os.sep, "/")
            if rel not in required and rel != "manifest.txt":
                others.append(rel)
    lines = ["# The demo's compiler folder: the SHA-256 of every file."]
    for rel in required + sorted(others):
        lines.append("%s %s" % (sha256(os.path.join(out, rel)), rel))
    write(os.path.join(out, "manifest.txt"), "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
