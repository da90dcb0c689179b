#!/usr/bin/env python3
"""Reads where a disc image keeps its voices: LINKDATA.ANS and LINKDATA.CNS
from the root directory, the speech area's length from the speech tables'
seventh group and its start at the end of LINKDATA.ANS. Prints JSON.

usage: read_voice_disc.py IMAGE
"""
import json
import struct
import sys

SECTOR = 2048


def main():
    with open(sys.argv[1], "rb") as image:
        def read(sector, size):
            image.seek(sector * SECTOR)
            return image.read(size)

        pvd = read(16, SECTOR)
        assert pvd[1:6] == b"CD001"
        root_sector, = struct.unpack_from("<I", pvd, 158)
        root_size, = struct.unpack_from("<I", pvd, 166)
        root = read(root_sector, root_size)
        files = {}
        at = 0
        while at < len(root):
            length = root[at]
            if length == 0:
                at = (at // SECTOR + 1) * SECTOR
                continue
            name = root[at + 33:at + 33 + root[at + 32]].split(b";")[0].decode()
            extent, size = struct.unpack_from("<I", root, at + 2)[0], struct.unpack_from(
                "<I", root, at + 10)[0]
            files[name] = (extent, size)
            at += length
        ans, ans_bytes = files["LINKDATA.ANS"]
        cns = files["LINKDATA.CNS"][0]
        ans_length = -(-ans_bytes // SECTOR)
        tables = read(ans + 19, 4096)
        base6, = struct.unpack_from("<I", tables, 240 + 4 * 5)
        last = 0
        for j in range(104):
            start, length = struct.unpack_from("<II", tables, 2840 + 8 * j)
            last = max(last, start + -(-length // SECTOR))
        speech_length = base6 + last
        print(json.dumps(dict(ans=ans, cns=cns, speech_length=speech_length,
                              speech_start=ans_length - speech_length,
                              japanese="SLPM_694.73" in files)))


if __name__ == "__main__":
    main()
