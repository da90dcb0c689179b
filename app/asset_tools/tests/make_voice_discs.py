#!/usr/bin/env python3
"""Writes a sparse pair of disc images (us.img, jp.img) laid out as the US and
the Japanese release lay out their voices: a primary volume descriptor at
sector 16, its terminator at 17, the root directory at 18 with LINKDATA.ANS
and LINKDATA.CNS (and SLPM_694.73 on the Japanese one), the voice clip table,
the seven speech groups, the speech area at the end of LINKDATA.ANS and the
81 story movies at their sectors. Clips, speeches and movies carry markers
that name the image, the item and the sector. Prints the layout as JSON.

usage: make_voice_discs.py OUTPUT_FOLDER
"""
import json
import os
import struct
import sys

SECTOR = 2048
GROUP_OFFSETS = [368, 812, 976, 1204, 1716, 2080, 2840]
GROUP_SIZES = [51, 17, 14, 57, 28, 69, 104]
CLIPS = 3016

# (in CNS, US offset, Japanese offset, US length, Japanese length)
MOVIES = [
    (False, 1545, 1233, 32945, 32945),
    (False, 34490, 34178, 9793, 9793),
    (False, 44283, 43971, 9705, 9705),
    (False, 53988, 53676, 10353, 10353),
    (False, 64341, 64029, 19497, 19497),
    (False, 83838, 83526, 9497, 9505),
    (False, 93335, 93031, 19577, 19577),
    (False, 112912, 112608, 16129, 16129),
    (False, 129041, 128737, 13649, 13649),
    (False, 142690, 142386, 19177, 19177),
    (False, 161867, 161563, 14793, 14793),
    (False, 176660, 176356, 18913, 18913),
    (False, 195573, 195269, 24473, 24473),
    (False, 220046, 219742, 19377, 19377),
    (False, 239423, 239119, 10641, 10641),
    (False, 250064, 249760, 7577, 7577),
    (False, 257641, 257337, 14129, 14129),
    (False, 271770, 271466, 92185, 92185),
    (False, 363955, 363651, 50833, 50833),
    (False, 414788, 414484, 5633, 5633),
    (False, 420421, 420117, 74001, 74001),
    (False, 494422, 494118, 34945, 34945),
    (False, 529367, 529063, 7553, 7553),
    (True, 24989, 29959, 19529, 19529),
    (True, 44518, 49488, 34417, 34417),
    (True, 78935, 83905, 31161, 31161),
    (True, 110096, 115066, 23049, 23049),
    (True, 133145, 138115, 29417, 29417),
    (True, 162562, 167532, 15681, 15681),
    (True, 178243, 183213, 22545, 22545),
    (True, 200788, 205758, 15881, 15881),
    (True, 216669, 221639, 38785, 38785),
    (True, 255454, 260424, 30849, 30849),
    (True, 286303, 291273, 32025, 32017),
    (True, 318328, 323290, 22505, 22505),
    (True, 340833, 345795, 29193, 29193),
    (True, 370026, 374988, 33337, 33337),
    (True, 403363, 408325, 3201, 3201),
    (True, 406564, 411526, 24041, 24041),
    (True, 430605, 435567, 18585, 18585),
    (True, 449190, 454152, 20337, 20337),
    (True, 469527, 474489, 14489, 14497),
    (True, 484016, 488986, 17825, 17825),
    (True, 501841, 506811, 41969, 41969),
    (True, 543810, 548780, 15857, 15857),
    (True, 559667, 564637, 17705, 17705),
    (True, 577372, 582342, 25617, 25617),
    (True, 602989, 607959, 44601, 44601),
    (True, 647590, 652560, 49185, 49185),
    (True, 696775, 701745, 31465, 31465),
    (True, 728240, 733210, 46473, 46473),
    (True, 774713, 779683, 2897, 2897),
    (True, 777610, 782580, 8585, 8585),
    (True, 786195, 791165, 14481, 14481),
    (True, 800676, 805646, 7241, 7241),
    (True, 807917, 812887, 6113, 6113),
    (True, 814030, 819000, 9393, 9393),
    (True, 823423, 828393, 6689, 6689),
    (True, 830112, 835082, 13537, 13537),
    (True, 843649, 848619, 4289, 4289),
    (True, 847938, 852908, 6841, 6841),
    (True, 854779, 859749, 7393, 7393),
    (True, 862172, 867142, 29865, 29865),
    (True, 892037, 897007, 5617, 5617),
    (True, 897654, 902624, 6585, 6585),
    (True, 904239, 909209, 14105, 14105),
    (True, 918344, 923314, 9809, 9809),
    (True, 928153, 933123, 8441, 8441),
    (True, 936594, 941564, 6537, 6537),
    (True, 943131, 948101, 17129, 17129),
    (True, 960260, 965230, 9177, 9177),
    (True, 969437, 974407, 12105, 12105),
    (True, 981542, 986512, 11361, 11361),
    (True, 992903, 997873, 20665, 20665),
    (True, 1013568, 1018538, 8489, 8489),
    (True, 1022057, 1027027, 4865, 4865),
    (True, 1026922, 1031892, 6353, 6353),
    (True, 1033275, 1038245, 2281, 2281),
    (True, 1035556, 1040526, 10489, 10489),
    (True, 1046045, 1051015, 9465, 9465),
    (True, 1055510, 1060480, 14137, 14137),
]

IMAGES = {
    "us": dict(japanese=False, ans=24, ans_length=540000, cns=540040, cns_length=1100000,
               boot="SLUS_297.13"),
    "jp": dict(japanese=True, ans=24, ans_length=539500, cns=539540, cns_length=1100000,
               boot="SLPM_694.73"),
}


def both_endian32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def dir_record(name, extent, length, folder=False):
    body = bytearray(33)
    body[2:10] = both_endian32(extent)
    body[10:18] = both_endian32(length)
    body[25] = 2 if folder else 0
    body[28:32] = struct.pack("<H", 1) + struct.pack(">H", 1)
    body[32] = len(name)
    body += name
    if len(body) % 2:
        body += b"\0"
    body[0] = len(body)
    return bytes(body)


def clip_entries(japanese):
    entries = []
    for i in range(CLIPS):
        if japanese:
            start = 2 + 4 * i
            units = 0 if i % 97 == 0 else (i * 37) % 500 + 1
            if i == CLIPS - 1:
                units = 40 * SECTOR // 16  # more than one 32 KiB chunk
        else:
            start = 3 * i
            units = (i * 53) % 300 + 1
        entries.append((start, units))
    return entries


def speech_groups(japanese):
    """Per group: its base and its entries (start, length)."""
    step = 4 if japanese else 3
    groups = []
    base = 0
    for k, count in enumerate(GROUP_SIZES):
        entries = []
        for j in range(count):
            if japanese:
                length = 200 + (k * 71 + j * 29) % 7000
            else:
                length = 100 + (k * 131 + j * 17) % 5000
            entries.append((step * j, length))
        groups.append((base, entries))
        base += step * count + (5 if japanese else 2)
    return groups


def write_image(path, name, spec):
    japanese = spec["japanese"]
    tag = b"JP" if japanese else b"US"
    ans, cns = spec["ans"], spec["cns"]
    ans_length, cns_length = spec["ans_length"], spec["cns_length"]
    pieces = []

    def put(sector, data, offset=0):
        pieces.append((sector * SECTOR + offset, data))

    def marker(kind, *numbers):
        return tag + kind + b"".join(struct.pack("<I", n) for n in numbers)

    pvd = bytearray(SECTOR)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[156:190] = dir_record(b"\0", 18, SECTOR, folder=True)
    put(16, bytes(pvd))
    terminator = bytearray(SECTOR)
    terminator[0] = 255
    terminator[1:6] = b"CD001"
    terminator[6] = 1
    put(17, bytes(terminator))
    root = (dir_record(b"\0", 18, SECTOR, True) + dir_record(b"\1", 18, SECTOR, True) +
            dir_record(b"LINKDATA.ANS", ans, ans_length * SECTOR - 100) +
            dir_record(b"LINKDATA.CNS", cns, cns_length * SECTOR) +
            dir_record(spec["boot"].encode(), 20, 1000))
    put(18, root)

    # The clip table and what follows it in its six sectors.
    clips = clip_entries(japanese)
    table = struct.pack("<HH", CLIPS, 16000) + b"".join(struct.pack("<HH", s, n) for s, n in clips)
    assert len(table) == 12068
    put(ans + 26, table + bytes([0x54 if not japanese else 0x4A]) * (6 * SECTOR - len(table)))
    clip_end = 0
    for i, (start, units) in enumerate(clips):
        sectors = (units * 16 + SECTOR - 1) // SECTOR
        clip_end = max(clip_end, start + sectors)
        if japanese:
            for s in range(sectors):
                put(cns + start + s, marker(b"CL", i, s))
    if not japanese:
        for s in range(0, 12200, 64):
            put(cns + s, marker(b"CN", s))

    # The speech tables, the speech area and the speeches.
    groups = speech_groups(japanese)
    tables = bytearray(bytes([0x55 if not japanese else 0x4A]) * 4096)
    for k, (base, entries) in enumerate(groups):
        struct.pack_into("<I", tables, 164 + 4 * k, max(length for _, length in entries))
        struct.pack_into("<I", tables, 192 + 4 * k, (0x2000 if japanese else 0x1000) + k)
        if k > 0:
            struct.pack_into("<I", tables, 240 + 4 * (k - 1), base)
        for j, (start, length) in enumerate(entries):
            struct.pack_into("<II", tables, GROUP_OFFSETS[k] + 8 * j, start, length)
    put(ans + 19, bytes(tables))
    base6, entries6 = groups[6]
    speech_length = base6 + max(s + (n + SECTOR - 1) // SECTOR for s, n in entries6)
    speech_start = ans_length - speech_length
    index = 0
    for k, (base, entries) in enumerate(groups):
        for start, length in entries:
            first = ans + speech_start + base + start
            for s in range((length + SECTOR - 1) // SECTOR):
                put(first + s, marker(b"SP", index, s), 16)
            index += 1
    if not japanese:
        put(ans + speech_start - 4096, marker(b"SO", 0))

    # The story movies: a pack header first, markers at their two ends.
    for row, (in_cns, us_offset, jp_offset, us_length, jp_length) in enumerate(MOVIES):
        first = (cns if in_cns else ans) + (jp_offset if japanese else us_offset)
        length = jp_length if japanese else us_length
        for idx in list(range(4)) + list(range(length - 16, length)):
            head = b"\x00\x00\x01\xba" if idx == 0 else b""
            put(first + idx, head + marker(b"MV", row, idx))

    end = (cns + cns_length) * SECTOR
    with open(path, "wb") as out:
        for offset, data in pieces:
            out.seek(offset)
            out.write(data)
        out.truncate(end)
    return dict(ans=ans, cns=cns, ans_length=ans_length, speech_length=speech_length,
                speech_start=speech_start, clip_end=clip_end, japanese=japanese,
                sectors=end // SECTOR)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    layout = {name: write_image(os.path.join(folder, name + ".img"), name, spec)
              for name, spec in IMAGES.items()}
    print(json.dumps(layout))


if __name__ == "__main__":
    main()
