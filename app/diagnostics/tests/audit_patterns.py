#!/usr/bin/env python3
"""The audit's memory patterns, worked out independently of the program.

  audit_patterns.py bytes SEED   the 16 KiB work-area bytes of a seed, as hex
  audit_patterns.py seed W       the seed of case number W
  audit_patterns.py vu0 V        the 4096 libvu0 input words of variant V, as hex
"""
import struct
import sys

MASK = 0xFFFFFFFF


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def work_area(seed):
    s = seed
    out = bytearray()
    for _ in range(16384):
        s = (s * 1103515245 + 12345) & MASK
        out.append((s >> 16) & 0xFF)
    return out.hex()


def vu0_words(v):
    s = (0x501B1683 - v * 0x7A143589) & MASK
    words = []
    for i in range(4096):
        s = (s * 1664525 + 1013904223) & MASK
        if (i * 4) & 0xF == 0xC:
            value = 1.0
        else:
            # Each step rounded to single precision, as the program does.
            value = f32(f32(f32((s >> 8) % 4001) / 1000.0) - 2.0)
        words.append(struct.pack("<f", value).hex())
    return "".join(words)


def main():
    kind, number = sys.argv[1], int(sys.argv[2], 0)
    if kind == "bytes":
        print(work_area(number))
    elif kind == "seed":
        print("%08x" % ((1 + number * 0x9E3779B1) & MASK))
    elif kind == "vu0":
        print(vu0_words(number))
    else:
        sys.exit("unknown pattern " + kind)


if __name__ == "__main__":
    main()
