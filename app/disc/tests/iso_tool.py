#!/usr/bin/env python3
"""Makes the disc images the reader's tests need where mkisofs cannot.

  iso_tool.py patch IMAGE OFFSET WIDTH VALUE
      Writes VALUE little-endian in WIDTH bytes at OFFSET.
  iso_tool.py patch-record IMAGE NAME FIELD VALUE
      Sets the extent (FIELD "extent") or the data length (FIELD "size") of
      the root directory's record named NAME (version suffix ignored).
  iso_tool.py write OUT SPEC
      Writes an ISO 9660 image from a JSON spec: {"root": [ENTRY...]} where
      ENTRY is {"name": "ID", "data": "text"} or {"name": "ID", "file": PATH}
      or {"name": "ID", "dir": [ENTRY...]}; an entry {"break": true} starts
      the following records in the next sector (zero padding between).
"""
import json
import struct
import sys

BLOCK = 2048


def patch(image, offset, width, value):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(value.to_bytes(width, "little"))


def root_records(data):
    pvd = data[16 * BLOCK:17 * BLOCK]
    lba, size = struct.unpack_from("<I", pvd, 158)[0], struct.unpack_from("<I", pvd, 166)[0]
    start, o = lba * BLOCK, 0
    while o + 34 <= size:
        length = data[start + o]
        if length == 0:
            o = (o // BLOCK + 1) * BLOCK
            continue
        n = data[start + o + 32]
        yield start + o, data[start + o + 33:start + o + 33 + n]
        o += length


def patch_record(image, name, field, value):
    with open(image, "rb") as f:
        data = f.read()
    for at, ident in root_records(data):
        if ident.split(b";")[0] == name.encode():
            patch(image, at + (2 if field == "extent" else 10), 4, value)
            patch(image, at + (6 if field == "extent" else 14), 4,
                  int.from_bytes(value.to_bytes(4, "little"), "big"))
            return
    sys.exit("no record " + name)


def record(ident, lba, size, is_dir):
    rec = bytearray(33 + len(ident) + (1 - len(ident) % 2))
    rec[0] = len(rec)
    rec[2:10] = struct.pack("<I", lba) + struct.pack(">I", lba)
    rec[10:18] = struct.pack("<I", size) + struct.pack(">I", size)
    rec[25] = 2 if is_dir else 0
    rec[28:32] = struct.pack("<H", 1) + struct.pack(">H", 1)
    rec[32] = len(ident)
    rec[33:33 + len(ident)] = ident
    return bytes(rec)


class Writer:
    def __init__(self):
        self.blocks = {}
        self.next = 18

    def alloc(self, size):
        lba = self.next
        self.next += max(1, (size + BLOCK - 1) // BLOCK)
        return lba

    def content(self, entry):
        if "file" in entry:
            with open(entry["file"], "rb") as f:
                return f.read()
        return entry.get("data", "").encode()

    def directory(self, entries, parent_lba=None):
        # Sizes first: a directory's extent holds its records sector by sector.
        layout = []  # list of (record bytes placeholder, entry)
        sectors, used = 1, 68  # "." and ".." records of 34 bytes
        for e in entries:
            if e.get("break"):
                sectors, used = sectors + 1, 0
                continue
            length = 33 + len(e["name"].encode()) + (1 - len(e["name"].encode()) % 2)
            if used + length > BLOCK:
                sectors, used = sectors + 1, 0
            used += length
        lba = self.alloc(sectors * BLOCK)
        size = sectors * BLOCK
        parent = lba if parent_lba is None else parent_lba
        out = bytearray(record(b"\x00", lba, size, True) + record(b"\x01", parent, BLOCK, True))
        for e in entries:
            if e.get("break"):
                out += bytes(BLOCK - len(out) % BLOCK)
                continue
            ident = e["name"].encode()
            if "dir" in e:
                sub_lba, sub_size = self.directory(e["dir"], lba)
                rec = record(ident, sub_lba, sub_size, True)
            else:
                body = self.content(e)
                file_lba = self.alloc(len(body))
                self.blocks[file_lba] = body
                rec = record(ident, file_lba, len(body), False)
            if len(out) % BLOCK + len(rec) > BLOCK:
                out += bytes(BLOCK - len(out) % BLOCK)
            out += rec
        out += bytes(size - len(out))
        self.blocks[lba] = bytes(out)
        return lba, size


def write(out, spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    w = Writer()
    root_lba, root_size = w.directory(spec["root"])
    total = w.next
    pvd = bytearray(BLOCK)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[120:124] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[124:128] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[128:132] = struct.pack("<H", BLOCK) + struct.pack(">H", BLOCK)
    # A one-entry path table (the root) in either byte order.
    path_l, path_m = total, total + 1
    total += 2
    pvd[132:140] = struct.pack("<I", 10) + struct.pack(">I", 10)
    pvd[140:144] = struct.pack("<I", path_l)
    pvd[148:152] = struct.pack(">I", path_m)
    pvd[881] = 1
    w.blocks[path_l] = bytes([1, 0]) + struct.pack("<IH", root_lba, 1) + b"\x00\x00"
    w.blocks[path_m] = bytes([1, 0]) + struct.pack(">IH", root_lba, 1) + b"\x00\x00"
    pvd[80:88] = struct.pack("<I", total) + struct.pack(">I", total)
    pvd[156:190] = record(b"\x00", root_lba, root_size, True)
    term = bytearray(BLOCK)
    term[0] = 255
    term[1:6] = b"CD001"
    term[6] = 1
    image = bytearray(total * BLOCK)
    image[16 * BLOCK:17 * BLOCK] = pvd
    image[17 * BLOCK:18 * BLOCK] = term
    for lba, body in w.blocks.items():
        image[lba * BLOCK:lba * BLOCK + len(body)] = body
    with open(out, "wb") as f:
        f.write(image)


def main(argv):
    if argv[1] == "patch":
        patch(argv[2], int(argv[3], 0), int(argv[4]), int(argv[5], 0))
    elif argv[1] == "patch-record":
        patch_record(argv[2], argv[3], argv[4], int(argv[5], 0))
    elif argv[1] == "write":
        write(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
