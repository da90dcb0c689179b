#!/usr/bin/env python3
"""Disc images with planted textures for the HD-texture maker's tests.

make_texture_image.py <scenario> <image> <folder>

Writes a sparse image (the file is cut to its size first, then only the
planted bytes are written) and, in <folder>, the bytes each expected name is
hashed from, one file per hash, and manifest.txt: one line per texture the
finder is expected to produce, in finding order (maps, sheets, then ordinary
textures, each by place in the image):

    <kind> <width> <height> <bits or -> <hash file> [<hash file>] [<pixel 0> <pixel 1>]

kind is map, sheet, full or indexed; the pixels are 8 hexadecimal digits of
red, green, blue and alpha bytes when a line checks them.

The layouts follow the game's texture headers and GS image packets; the GS
block arrangement is a model of its own here, from the column formulas.
"""
import os
import random
import struct
import sys


def u16(v):
    return struct.pack('<H', v)


def word(x, y):
    return 16 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1)


def indexed_position(x, y, four):
    c, r = y >> 2, y & 3
    xs = (x + 4 * ((r >> 1) ^ (c & 1))) % 8
    if four:
        return 128 * c + 8 * word(xs, r & 1) + 2 * (x >> 3) + (r >> 1)
    return 64 * c + 4 * word(xs, r & 1) + 2 * (x >> 3) + (r >> 1)


def arrange32(pixels, w, h):
    out = bytearray(w * h * 4)
    block = 0
    for by in range(0, h, 8):
        for bx in range(0, w, 8):
            for y in range(8):
                for x in range(8):
                    src = ((by + y) * w + bx + x) * 4
                    dst = block * 256 + 4 * word(x, y)
                    out[dst:dst + 4] = pixels[src:src + 4]
            block += 1
    return bytes(out)


def arrange_indexed(indices, w, h, four):
    bw = 32 if four else 16
    out = bytearray(w * h // 2 if four else w * h)
    block = 0
    for by in range(0, h, 16):
        for bx in range(0, w, bw):
            for y in range(16):
                for x in range(bw):
                    v = indices[(by + y) * w + bx + x]
                    k = indexed_position(x, y, four)
                    if four:
                        out[block * 256 + k // 2] |= (v & 15) << (4 * (k & 1))
                    else:
                        out[block * 256 + k] = v
            block += 1
    return bytes(out)


def csm1(i):
    return (i & ~0x18) | ((i & 0x08) << 1) | ((i & 0x10) >> 1)


def pack4(indices):
    return bytes(indices[i] | (indices[i + 1] << 4) for i in range(0, len(indices), 2))


def expand(palette, n, sixteen):
    out = bytearray()
    for i in range(n):
        at = csm1(i) if n == 256 else i
        if sixteen:
            c = struct.unpack_from('<H', palette, 2 * at)[0]
            out += bytes([(c & 31) * 8, ((c >> 5) & 31) * 8, ((c >> 10) & 31) * 8,
                          128 if c else 0])
        else:
            out += palette[4 * at:4 * at + 4]
    return bytes(out)


def log2(n):
    return n.bit_length() - 1


def bits(psm, w, h):
    return '%08x' % (psm + 64 * log2(w) + 1024 * log2(h))


def image_tag(nloop):
    return struct.pack('<Q', nloop | (2 << 58)) + bytes(8)


class Image:
    def __init__(self, path, folder, size):
        self.file = open(path, 'wb')
        self.file.truncate(size)
        self.folder = folder
        self.rng = random.Random(7)
        self.entries = []
        self.files = 0

    def put(self, offset, data):
        self.file.seek(offset)
        self.file.write(data)

    def hashed(self, data):
        name = os.path.join(self.folder, 'h%d.bin' % self.files)
        self.files += 1
        with open(name, 'wb') as f:
            f.write(data)
        return name

    def expect(self, kind, offset, w, h, suffix, files, pixels=None):
        rank = {'map': 0, 'sheet': 1}.get(kind, 2)
        line = '%s %d %d %s %s' % (kind, w, h, suffix, ' '.join(files))
        if pixels:
            line += ' ' + ' '.join(p.hex() for p in pixels)
        self.entries.append((rank, offset, line))

    def random(self, n):
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    # A 32-bit palette whose second line does not pass for an image tag (the
    # line 32 bytes into its header, where the packet form's tag would be).
    def palette(self, n):
        data = bytearray(self.random(n))
        if data[23] == 8:
            data[23] = 9
        return bytes(data)

    def close(self):
        self.file.close()
        self.entries.sort(key=lambda e: (e[0], e[1]))
        with open(os.path.join(self.folder, 'manifest.txt'), 'w') as f:
            for _, _, line in self.entries:
                f.write(line + '\n')

    # The game's map header: 256 32-bit palette entries in CSM1 order, then
    # one index per pixel. Also a plain indexed texture when both sides are
    # powers of two.
    def map(self, at, w, h, indices=None, palette=None, expect=True):
        palette = palette if palette is not None else self.palette(1024)
        indices = indices if indices is not None else self.random(w * h)
        self.put(at, b'\xff\xff\x03\xff' + bytes(2) + u16(w) + u16(h) + bytes(2) + u16(256) +
                 u16(64) + palette + indices)
        if expect:
            ordered = expand(palette, 256, False)
            self.expect('map', at, w, h, '-', [self.hashed(indices), self.hashed(ordered)])
        return palette, indices

    def map_also_plain(self, at, palette, indices, w, h):
        self.expect('indexed', at, w, h, bits(0x13, w, h),
                    [self.hashed(arrange_indexed(indices, w, h, False)),
                     self.hashed(expand(palette, 256, False))])

    def sheet(self, at, rows, bands):
        data = bytearray()
        for band in range(rows // 128):
            indices = [self.rng.randrange(16) for _ in range(65536)]
            data += pack4(indices)
            if band in bands:
                self.expect('sheet', at + band, 512, 128, '-',
                            [self.hashed(arrange_indexed(indices, 512, 128, True))])
        self.put(at, b'\xff\xff\x04\xff' + bytes(2) + u16(512) + u16(rows) + bytes(2) + u16(16) +
                 u16(0) + bytes(32) + bytes(data))

    def full(self, at, w, h, pixels=None, expect=True):
        pixels = pixels if pixels is not None else self.random(w * h * 4)
        self.put(at, b'\xff\xff\x00\xff' + bytes(2) + u16(w) + u16(h) + bytes(6) + bytes(32) +
                 pixels)
        if expect:
            counted = h + 1 if (w, h) in ((256, 511), (512, 255)) else h
            hashed = pixels if counted != h else arrange32(pixels, w, h)
            self.expect('full', at, w, counted, bits(0, w, counted), [self.hashed(hashed)])
        return at + 48 + len(pixels)

    def _indexed_expect(self, at, w, h, four, indices, palette, sixteen, pixels):
        n = 16 if four else 256
        blocks = h >= 16 and w >= (32 if four else 16)
        hashed = arrange_indexed(indices, w, h, four) if blocks else bytes(indices)
        self.expect('indexed', at, w, h, bits(0x14 if four else 0x13, w, h),
                    [self.hashed(hashed), self.hashed(expand(palette, n, sixteen))], pixels)

    def _indexed_data(self, w, h, four, indices, sixteen, palette):
        n = 16 if four else 256
        if indices is None:
            indices = [self.rng.randrange(n) for _ in range(w * h)]
        if palette is None:
            palette = self.palette(n * (2 if sixteen else 4))
        data = pack4(indices) if four else bytes(indices)
        return indices, palette, data

    # The plain form: palette at +16, pixels after it.
    def indexed(self, at, w, h, four, sixteen=False, indices=None, palette=None, expect=True,
                pixels=None):
        n = 16 if four else 256
        indices, palette, data = self._indexed_data(w, h, four, indices, sixteen, palette)
        self.put(at, b'\xff\xff' + bytes([4 if four else 3, 0]) + bytes(2) + u16(w) + u16(h) +
                 bytes(2) + u16(n) + u16(len(palette) // 16) + palette + data)
        if expect:
            self._indexed_expect(at, w, h, four, indices, palette, sixteen, pixels)
        return at + 16 + len(palette) + len(data)

    # The packet form: the palette and the pixels each behind an image tag.
    def indexed_packet(self, at, w, h, four):
        n = 16 if four else 256
        indices, palette, data = self._indexed_data(w, h, four, None, False, None)
        p = len(palette)
        head = (b'\xff\xff' + bytes([4 if four else 3, 0]) + bytes(2) + u16(w) + u16(h) +
                bytes(2) + u16(n) + u16(p // 16))
        self.put(at, head)
        self.put(at + 32, image_tag(p // 16))
        self.put(at + 48, palette)
        self.put(at + 96 + p, image_tag((len(data) + 15) // 16))
        self.put(at + 112 + p, data)
        self._indexed_expect(at, w, h, four, indices, palette, False, None)
        return at + 112 + p + len(data)

    # A raw GS image packet: TEX0 written `back` lines before the image tag,
    # the pixels, then the palette's own image tag.
    def raw_packet(self, at, w, h, four, sixteen, back, expect=True):
        n = 16 if four else 256
        indices, palette, data = self._indexed_data(w, h, four, None, sixteen, None)
        tag = at + 16 * 9
        tex0 = ((0x14 if four else 0x13) << 20) | (log2(w) << 26) | (log2(h) << 30)
        if sixteen:
            tex0 |= 2 << 51
        self.put(tag - 16 * back, struct.pack('<QQ', tex0, 6))
        self.put(tag, image_tag(len(data) // 16))
        self.put(tag + 16, data)
        end = tag + 16 + len(data)
        self.put(end, image_tag(len(palette) // 16))
        self.put(end + 16, palette)
        if expect:
            self._indexed_expect(tag, w, h, four, indices, palette, sixteen, None)
        return end + 16 + len(palette)


def edges(image):
    at = 4096
    # A texture stored twice is produced once.
    pixels = image.random(32 * 32 * 4)
    at = image.full(at, 32, 32, pixels) + 64
    at = image.full(at, 32, 32, pixels, expect=False) + 64
    # 4-bit textures 16 and 32 wide: unpacked indices, then PSMT4 blocks.
    at = image.indexed(at, 16, 16, True) + 64
    at = image.indexed(at, 32, 16, True) + 64
    at = image.indexed(at, 64, 64, False) + 64
    # 16-bit palette entries 0x8000 (black, alpha 128) and 0 (alpha 0).
    palette = bytearray(32)
    palette[0:2] = u16(0x8000)
    palette[2:4] = u16(0)
    palette[4:6] = u16(0x7c1f)
    at = image.indexed(at, 16, 16, True, sixteen=True,
                       indices=[i % 3 for i in range(256)], palette=bytes(palette),
                       pixels=[bytes([0, 0, 0, 128]), bytes([0, 0, 0, 0])]) + 64
    at = image.indexed(at, 16, 16, False, sixteen=True) + 64
    # 512 x 255 counts as 512 x 256 and hashes its stored pixels.
    at = (image.full(at, 512, 255) + 255) & ~255
    at = image.indexed_packet(at, 32, 32, False) + 64
    at = image.indexed_packet(at, 64, 32, True) + 64
    # TEX0 one to eight lines back is taken, nine back is not.
    for back in range(1, 10):
        at = image.raw_packet(at, 16, 16, False, back % 2 == 0, back, expect=back <= 8) + 64
    at = image.raw_packet(at, 32, 16, True, False, 3) + 64
    at = image.raw_packet(at, 32, 32, True, True, 5) + 64
    # A flat texture, one of 512 x 128 and one 8 wide are not taken.
    at = image.full(at, 64, 64, bytes([9, 8, 7, 128]) * (64 * 64), expect=False) + 64
    at = image.full(at, 512, 128, expect=False) + 64
    at = image.indexed(at, 8, 64, False, expect=False) + 64
    # A map of 1024 x 512 is also an ordinary 8-bit texture.
    at = (at + 4095) & ~4095
    palette, indices = image.map(at, 1024, 512)
    image.map_also_plain(at, palette, indices, 1024, 512)
    at += 1040 + len(indices) + 64
    image.map(at, 640, 512, expect=False, palette=palette, indices=indices[:640 * 512])
    at += 1040 + 640 * 512 + 64
    image.expect('map', at - 1040 - 640 * 512 - 64, 640, 512, '-',
                 [image.hashed(indices[:640 * 512]), image.hashed(expand(palette, 256, False))])
    # The same map again.
    image.map(at, 640, 512, expect=False, palette=palette, indices=indices[:640 * 512])
    at += 1040 + 640 * 512 + 64
    at = (at + 15) & ~15
    image.sheet(at, 256, {0, 1})
    at += 48 + 2 * 32768 + 64
    return at


def budget(image, over):
    at = 0
    sizes = [(1024, 1024)] * 128
    if over:
        sizes = [(1024, 1024)] * 126 + [(1023, 1023), (640, 512), (706, 1024)]
    # Maps told apart by one index each; the rest of the file stays a hole.
    for i, (w, h) in enumerate(sizes):
        image.put(at, b'\xff\xff\x03\xff' + bytes(2) + u16(w) + u16(h) + bytes(2) + u16(256) +
                  u16(64))
        image.put(at + 1040 + i, bytes([i + 1]))
        at += (1040 + w * h + 15) & ~15
    # None of these count.
    at = image.full(at, 64, 64, bytes([1, 2, 3, 4]) * 4096, expect=False)
    at = image.full(at, 512, 128, expect=False)
    at = image.indexed(at, 8, 16, True, expect=False)


def main():
    scenario, path, folder = sys.argv[1:4]
    os.makedirs(folder, exist_ok=True)
    if scenario == 'edges':
        image = Image(path, folder, 4 << 20)
        edges(image)
    elif scenario in ('budget', 'over-budget'):
        image = Image(path, folder, 140 << 20)
        budget(image, scenario == 'over-budget')
    elif scenario == 'large':
        image = Image(path, folder, 3 << 30)
        image.full(5 << 20, 64, 64)
        image.sheet(((5 << 29) + 16) & ~15, 128, {0})
        image.indexed((3 << 30) - (64 * 64 + 1024 + 16), 64, 64, False)
        image.map((3 << 30) - 4 * 1024 * 1024, 700, 600)
    elif scenario == 'hud':
        # A map, two sheet bands and one ordinary texture.
        image = Image(path, folder, 2 << 20)
        image.map(4096, 640, 512)
        at = (4096 + 1040 + 640 * 512 + 64 + 15) & ~15
        image.sheet(at, 256, {0, 1})
        image.full(at + 48 + 2 * 32768 + 64, 32, 32)
    elif scenario.startswith('maker:'):
        # maker:<pictures>:<paletted>[:<maps>]: ordinary full-colour and
        # 4-bit textures of 16 x 16 and maps of 640 x 512.
        counts = [int(c) for c in scenario.split(':')[1:]]
        pictures, paletted = counts[0], counts[1]
        maps = counts[2] if len(counts) > 2 else 0
        image = Image(path, folder, 8 << 20)
        at = 4096
        for _ in range(pictures):
            at = image.full(at, 16, 16) + 64
        for _ in range(paletted):
            at = image.indexed(at, 32, 16, True) + 64
        for _ in range(maps):
            at = (at + 15) & ~15
            image.map(at, 640, 512)
            at += 1040 + 640 * 512 + 64
    else:
        sys.exit('unknown scenario ' + scenario)
    image.close()


if __name__ == '__main__':
    main()
