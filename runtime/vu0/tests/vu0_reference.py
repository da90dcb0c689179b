#!/usr/bin/env python3
"""The float32 reference of the libvu0 routines.

Each routine's operation order is written out again here, every operation
rounded to float32 with ctypes.c_float (exact for +, -, *, / and sqrt: a
double carries more than 2 * 24 + 2 bits, so rounding twice gives the
float32 result), with sinf and cosf from glibc's libm. Random and edge-case
calls run through the reference driver (the host handlers behind the stub
table); the raw bits of guest memory, f0 and v0 must match. Any NaN matches
any NaN in float results; integer results match exactly.

usage: vu0_reference.py <reference driver> [random cases per routine]
"""

import ctypes
import ctypes.util
import math
import random
import struct
import subprocess
import sys

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("sinf", "cosf"):
    getattr(libm, _name).argtypes = [ctypes.c_float]
    getattr(libm, _name).restype = ctypes.c_float


def f32(x):
    return ctypes.c_float(x).value


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        sign = math.copysign(1.0, a) * math.copysign(1.0, b)
        return math.copysign(math.inf, sign)
    if math.isinf(a) and math.isinf(b):
        return math.nan
    return f32(a / b)


def sqrt(a):
    if math.isnan(a) or a < 0.0:
        return math.nan
    return f32(math.sqrt(a))


def neg(a):
    return -a


def sinf(a):
    return libm.sinf(a)


def cosf(a):
    return libm.cosf(a)


def bits(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def from_bits(u):
    return struct.unpack("<f", struct.pack("<I", u & 0xFFFFFFFF))[0]


def is_nan_bits(u):
    return (u & 0x7F800000) == 0x7F800000 and (u & 0x007FFFFF) != 0


def trunc(v):
    if not (-2147483648.0 <= v < 2147483648.0):
        return -2147483648
    return int(v)


MIN_LENGTH = f32(1e-6)


# ---- Guest memory, mapped byte by byte like the runtime's address rule ----


def phys(address):
    address &= 0xFFFFFFFF
    if (address & 0x7FFFC000) == 0x70000000:
        return ("s", address & 0x3FFF)
    if address <= 0x1FFFFFFF:
        offset = address
    elif 0x20000000 <= address <= 0x3FFFFFFF or 0x80000000 <= address <= 0xBFFFFFFF:
        offset = address & 0x1FFFFFFF
    else:
        offset = 0
    return ("r", offset & 0x1FFFFFF)


class Memory:
    def __init__(self):
        self.bytes = {}

    def read(self, address, n):
        return bytes(self.bytes.get(phys(address + i), 0) for i in range(n))

    def write(self, address, data):
        for i, b in enumerate(data):
            self.bytes[phys(address + i)] = b

    def vec(self, address):
        return list(struct.unpack("<4f", self.read(address, 16)))

    def ivec(self, address):
        return list(struct.unpack("<4i", self.read(address, 16)))

    def mat(self, address):
        return [self.vec(address + 16 * i) for i in range(4)]

    def put_vec(self, address, v):
        self.write(address, b"".join(struct.pack("<I", bits(x)) for x in v))

    def put_ivec(self, address, v):
        self.write(address, struct.pack("<4I", *[x & 0xFFFFFFFF for x in v]))

    def put_mat(self, address, m):
        for i in range(4):
            self.put_vec(address + 16 * i, m[i])


# ---- The routines' operation orders ----


def apply_matrix(m, v):
    return [
        add(add(add(mul(m[0][j], v[0]), mul(m[1][j], v[1])), mul(m[2][j], v[2])), mul(m[3][j], v[3]))
        for j in range(4)
    ]


def multiply(a, b):
    p = [[0.0] * 4 for _ in range(4)]
    for i in range(4):
        for j in range(4):
            s = 0.0
            for k in range(4):
                s = add(s, mul(a[i][k], b[k][j]))
            p[i][j] = s
    return p


def identity():
    return [[1.0 if i == j else 0.0 for j in range(4)] for i in range(4)]


def rot_x(angle):
    c, s = cosf(angle), sinf(angle)
    r = identity()
    r[1][1], r[1][2], r[2][1], r[2][2] = c, s, neg(s), c
    return r


def rot_y(angle):
    c, s = cosf(angle), sinf(angle)
    r = identity()
    r[0][0], r[0][2], r[2][0], r[2][2] = c, neg(s), s, c
    return r


def rot_z(angle):
    c, s = cosf(angle), sinf(angle)
    r = identity()
    r[0][0], r[0][1], r[1][0], r[1][1] = c, s, neg(s), c
    return r


def dot3(a, b):
    return add(add(mul(a[0], b[0]), mul(a[1], b[1])), mul(a[2], b[2]))


def scale_of(v):
    length = sqrt(dot3(v, v))
    return div(1.0, length) if length > MIN_LENGTH else 0.0


def cross(a, b):
    return [
        sub(mul(a[1], b[2]), mul(a[2], b[1])),
        sub(mul(a[2], b[0]), mul(a[0], b[2])),
        sub(mul(a[0], b[1]), mul(a[1], b[0])),
        0.0,
    ]


def recip(q):
    return 0.0 if q == 0.0 else div(1.0, q)


def rot_trans_pers(m, v, mode):
    x, y, z, w = apply_matrix(m, v)
    q = 0.0 if w == 0.0 else div(1.0, w)
    out = [trunc(mul(mul(x, q), 16.0)), trunc(mul(mul(y, q), 16.0))]
    if mode == 0:
        out += [trunc(mul(mul(z, q), 16.0)), trunc(mul(w, 16.0))]
    else:
        out += [trunc(mul(z, q)), trunc(w)]
    return out


def screen_bits(v):
    b = 0
    if math.copysign(1.0, v) < 0:
        b |= 0x80
    if v == 0.0:
        b |= 0x40
    return b


def screen_test(v):
    r = 0
    for value in (v[0], v[1], v[3], sub(4096.0, v[0]), sub(4096.0, v[1])):
        r |= screen_bits(value)
    return r


def passes(d):
    return math.copysign(1.0, d) > 0 and d != 0.0 and not math.isnan(d)


def s32(u):
    u &= 0xFFFFFFFF
    return u - (1 << 32) if u & 0x80000000 else u


class Call:
    """Registers of one call and what the reference expects of it."""

    def __init__(self, mem, a=(0, 0, 0, 0, 0), sp=0, f=None):
        self.mem = mem
        self.a = list(a)
        self.sp = sp
        self.f = list(f or [0.0] * 8)
        self.v0 = 0
        self.f0 = None  # None: f0 left alone


def r_ecossin(c):
    t = c.f[0]
    c.mem.put_vec(c.a[0], [cosf(t), sinf(t), 0.0, 0.0])


def r_reset(c):
    pass


def binary(op):
    def run(c):
        a, b = c.mem.vec(c.a[1]), c.mem.vec(c.a[2])
        c.mem.put_vec(c.a[0], [op(a[i], b[i]) for i in range(4)])

    return run


def r_apply(c):
    m, v = c.mem.mat(c.a[1]), c.mem.vec(c.a[2])
    c.mem.put_vec(c.a[0], apply_matrix(m, v))


def r_camera(c):
    p, zd, yd = c.mem.vec(c.a[1]), c.mem.vec(c.a[2]), c.mem.vec(c.a[3])
    xd = cross(yd, zd)
    s = scale_of(xd)
    xd = [mul(xd[i], s) for i in range(3)] + [xd[3]]
    s = scale_of(zd)
    zd = [mul(zd[i], s) for i in range(3)] + [zd[3]]
    yv = cross(zd, xd)
    out = [[xd[i], yv[i], zd[i], 0.0] for i in range(3)]
    out.append([neg(dot3(xd, p)), neg(dot3(yv, p)), neg(dot3(zd, p)), 1.0])
    c.mem.put_mat(c.a[0], out)


def r_clamp(c):
    a = c.mem.vec(c.a[1])
    lo, hi = c.f[0], c.f[1]
    out = []
    for x in a:
        x = lo if lo > x else x
        x = hi if hi < x else x
        out.append(x)
    c.mem.put_vec(c.a[0], out)


def r_clip_all(c):
    lo, hi, m = c.mem.vec(c.a[0]), c.mem.vec(c.a[1]), c.mem.mat(c.a[2])
    result = 1
    for i in range(max(0, s32(c.a[4]))):
        v = c.mem.vec(c.a[3] + 16 * i)
        x, y, _, w = apply_matrix(m, v)
        ds = [
            sub(x, mul(lo[0], w)),
            sub(y, mul(lo[1], w)),
            sub(w, lo[3]),
            sub(mul(hi[0], w), x),
            sub(mul(hi[1], w), y),
            sub(hi[3], w),
        ]
        if all(passes(d) for d in ds):
            result = 0
            break
    c.v0 = result


def r_clip_screen(c):
    c.v0 = screen_test(c.mem.vec(c.a[0]))


def r_clip_screen3(c):
    c.v0 = screen_test(c.mem.vec(c.a[0])) | screen_test(c.mem.vec(c.a[1])) | screen_test(c.mem.vec(c.a[2]))


def r_copy_matrix(c):
    for i in range(4):
        c.mem.write(c.a[0] + 16 * i, c.mem.read(c.a[1] + 16 * i, 16))


def r_copy_vector(c):
    c.mem.write(c.a[0], c.mem.read(c.a[1], 16))


def r_copy_xyz(c):
    c.mem.write(c.a[0], c.mem.read(c.a[1], 12))


def scaled(divide, all_four):
    def run(c):
        a = c.mem.vec(c.a[1])
        t = recip(c.f[0]) if divide else c.f[0]
        n = 4 if all_four else 3
        c.mem.put_vec(c.a[0], [mul(a[i], t) for i in range(n)] + a[n:])

    return run


def r_drop_shadow(c):
    lp = c.mem.vec(c.a[1])
    a, b, cc = c.f[0], c.f[1], c.f[2]
    x, y, z = lp[0], lp[1], lp[2]
    pa, pb, pc = mul(x, a), mul(y, b), mul(z, cc)
    d = add(add(pb, pa), pc)
    if c.a[2] & 0xFFFFFFFF == 0:
        k = 0.0 if d == 0.0 else div(-1.0, d)
        out = [
            [mul(sub(pa, d), k), mul(mul(y, a), k), mul(mul(z, a), k), 0.0],
            [mul(mul(x, b), k), mul(sub(pb, d), k), mul(mul(z, b), k), 0.0],
            [mul(mul(x, cc), k), mul(mul(y, cc), k), mul(sub(pc, d), k), 0.0],
            [mul(neg(x), k), mul(neg(y), k), mul(neg(z), k), 1.0],
        ]
    else:
        e = sub(1.0, d)
        out = [
            [add(e, pa), mul(y, a), mul(z, a), a],
            [mul(x, b), add(e, pb), mul(z, b), b],
            [mul(x, cc), mul(y, cc), add(e, pc), cc],
            [neg(x), neg(y), neg(z), neg(d)],
        ]
    c.mem.put_mat(c.a[0], out)


def r_ftoi(scale):
    def run(c):
        a = c.mem.vec(c.a[1])
        c.mem.put_ivec(c.a[0], [trunc(mul(x, scale) if scale != 1.0 else x) for x in a])

    return run


def r_itof(scale):
    def run(c):
        a = c.mem.ivec(c.a[1])
        c.mem.put_vec(c.a[0], [mul(f32(float(x)), scale) if scale != 1.0 else f32(float(x)) for x in a])

    return run


def r_inner(c):
    a, b = c.mem.vec(c.a[0]), c.mem.vec(c.a[1])
    p = dot3(a, b)
    c.f0 = p
    c.v0 = s32(bits(p))


def inter(all_four):
    def run(c):
        a, b = c.mem.vec(c.a[1]), c.mem.vec(c.a[2])
        t = c.f[0]
        u = sub(1.0, t)
        n = 4 if all_four else 3
        c.mem.put_vec(c.a[0], [add(mul(u, b[i]), mul(t, a[i])) for i in range(n)] + a[n:])

    return run


def r_invers(c):
    m = c.mem.mat(c.a[1])
    t = m[3]
    out = [[m[0][i], m[1][i], m[2][i], 0.0] for i in range(3)]
    out.append([neg(dot3(m[0], t)), neg(dot3(m[1], t)), neg(dot3(m[2], t)), m[3][3]])
    c.mem.put_mat(c.a[0], out)


def r_light_color(c):
    rows = [c.mem.read(c.a[i], 16) for i in (1, 2, 3, 4)]
    c.mem.write(c.a[0], b"".join(rows))


def r_mul_matrix(c):
    m1, m2 = c.mem.mat(c.a[1]), c.mem.mat(c.a[2])
    c.mem.put_mat(c.a[0], multiply(m2, m1))


def r_normal_light(c):
    ls = [c.mem.vec(c.a[i]) for i in (1, 2, 3)]
    ss = [scale_of(v) for v in ls]
    out = [[mul(neg(ls[k][row]), ss[k]) for k in range(3)] + [0.0] for row in range(3)]
    out.append([0.0, 0.0, 0.0, 1.0])
    c.mem.put_mat(c.a[0], out)


def r_normalize(c):
    a = c.mem.vec(c.a[1])
    s = scale_of(a)
    c.mem.put_vec(c.a[0], [mul(s, a[0]), mul(s, a[1]), mul(s, a[2]), 0.0])


def r_outer(c):
    a, b = c.mem.vec(c.a[1]), c.mem.vec(c.a[2])
    c.mem.put_vec(
        c.a[0],
        [
            sub(mul(a[1], b[2]), mul(b[1], a[2])),
            sub(mul(b[0], a[2]), mul(a[0], b[2])),
            sub(mul(a[0], b[1]), mul(b[0], a[1])),
            0.0,
        ],
    )


def r_rot_matrix(c):
    m, ang = c.mem.mat(c.a[1]), c.mem.vec(c.a[2])
    r = multiply(multiply(multiply(m, rot_z(ang[2])), rot_y(ang[1])), rot_x(ang[0]))
    c.mem.put_mat(c.a[0], r)


def rot_one(rotation):
    def run(c):
        c.mem.put_mat(c.a[0], multiply(c.mem.mat(c.a[1]), rotation(c.f[0])))

    return run


def r_rtp(c):
    m, v = c.mem.mat(c.a[1]), c.mem.vec(c.a[2])
    c.mem.put_ivec(c.a[0], rot_trans_pers(m, v, c.a[3] & 0xFFFFFFFF))


def r_rtpn(c):
    m = c.mem.mat(c.a[1])
    for i in range(max(0, s32(c.a[3]))):
        v = c.mem.vec(c.a[2] + 16 * i)
        c.mem.put_ivec(c.a[0] + 16 * i, rot_trans_pers(m, v, c.a[4] & 0xFFFFFFFF))


def r_trans(c):
    m, t = c.mem.mat(c.a[1]), c.mem.vec(c.a[2])
    m[3] = [add(m[3][i], t[i]) for i in range(3)] + [m[3][3]]
    c.mem.put_mat(c.a[0], m)


def r_transpose(c):
    m = c.mem.mat(c.a[1])
    c.mem.put_mat(c.a[0], [[m[j][i] for j in range(4)] for i in range(4)])


def r_unit(c):
    c.mem.put_mat(c.a[0], identity())


def r_view_screen(c):
    scrz, ax, ay, cx, cy, zmin, zmax, nearz = c.f
    farz = c.mem.vec(c.sp)[0]
    d = sub(farz, nearz)
    az = cz = 0.0
    if d != 0.0:
        az = div(mul(mul(farz, nearz), sub(zmax, zmin)), d)
        cz = div(sub(mul(farz, zmin), mul(nearz, zmax)), d)
    p = identity()
    p[0][0] = p[1][1] = scrz
    p[2][2], p[2][3], p[3][2], p[3][3] = 0.0, 1.0, 1.0, 0.0
    m = identity()
    m[0][0], m[1][1], m[2][2] = ax, ay, az
    m[3][0], m[3][1], m[3][2] = cx, cy, cz
    c.mem.put_mat(c.a[0], multiply(p, m))


# (slot, name, reference, inputs as (register index, bytes), output bytes,
#  float arguments used, integer output)
VEC, MAT = 16, 64
ROUTINES = [
    (100, "sceVu0ecossin", r_ecossin, [], VEC, 1, False),
    (509, "sceVpu0Reset", r_reset, [], 0, 0, False),
    (512, "sceVu0AddVector", binary(add), [(1, VEC), (2, VEC)], VEC, 0, False),
    (513, "sceVu0ApplyMatrix", r_apply, [(1, MAT), (2, VEC)], VEC, 0, False),
    (514, "sceVu0CameraMatrix", r_camera, [(1, VEC), (2, VEC), (3, VEC)], MAT, 0, False),
    (515, "sceVu0ClampVector", r_clamp, [(1, VEC)], VEC, 2, False),
    (516, "sceVu0ClipAll", r_clip_all, [(0, VEC), (1, VEC), (2, MAT), (3, "vertices")], 0, 0, False),
    (517, "sceVu0ClipScreen", r_clip_screen, [(0, VEC)], 0, 0, False),
    (518, "sceVu0ClipScreen3", r_clip_screen3, [(0, VEC), (1, VEC), (2, VEC)], 0, 0, False),
    (519, "sceVu0CopyMatrix", r_copy_matrix, [(1, MAT)], MAT, 0, False),
    (520, "sceVu0CopyVector", r_copy_vector, [(1, VEC)], VEC, 0, False),
    (521, "sceVu0CopyVectorXYZ", r_copy_xyz, [(1, VEC)], VEC, 0, False),
    (522, "sceVu0DivVector", scaled(True, True), [(1, VEC)], VEC, 1, False),
    (523, "sceVu0DivVectorXYZ", scaled(True, False), [(1, VEC)], VEC, 1, False),
    (524, "sceVu0DropShadowMatrix", r_drop_shadow, [(1, VEC), (2, "mode")], MAT, 3, False),
    (525, "sceVu0FTOI0Vector", r_ftoi(1.0), [(1, VEC)], VEC, 0, True),
    (526, "sceVu0FTOI4Vector", r_ftoi(16.0), [(1, VEC)], VEC, 0, True),
    (527, "sceVu0ITOF0Vector", r_itof(1.0), [(1, "ints")], VEC, 0, False),
    (528, "sceVu0ITOF12Vector", r_itof(0.000244140625), [(1, "ints")], VEC, 0, False),
    (529, "sceVu0ITOF4Vector", r_itof(0.0625), [(1, "ints")], VEC, 0, False),
    (530, "sceVu0InnerProduct", r_inner, [(0, VEC), (1, VEC)], 0, 0, False),
    (531, "sceVu0InterVector", inter(True), [(1, VEC), (2, VEC)], VEC, 1, False),
    (532, "sceVu0InterVectorXYZ", inter(False), [(1, VEC), (2, VEC)], VEC, 1, False),
    (533, "sceVu0InversMatrix", r_invers, [(1, MAT)], MAT, 0, False),
    (534, "sceVu0LightColorMatrix", r_light_color, [(1, VEC), (2, VEC), (3, VEC), (4, VEC)], MAT, 0, False),
    (535, "sceVu0MulMatrix", r_mul_matrix, [(1, MAT), (2, MAT)], MAT, 0, False),
    (536, "sceVu0MulVector", binary(mul), [(1, VEC), (2, VEC)], VEC, 0, False),
    (537, "sceVu0NormalLightMatrix", r_normal_light, [(1, VEC), (2, VEC), (3, VEC)], MAT, 0, False),
    (538, "sceVu0Normalize", r_normalize, [(1, VEC)], VEC, 0, False),
    (539, "sceVu0OuterProduct", r_outer, [(1, VEC), (2, VEC)], VEC, 0, False),
    (540, "sceVu0RotMatrix", r_rot_matrix, [(1, MAT), (2, "angles")], MAT, 0, False),
    (541, "sceVu0RotMatrixX", rot_one(rot_x), [(1, MAT)], MAT, "angle", False),
    (542, "sceVu0RotMatrixY", rot_one(rot_y), [(1, MAT)], MAT, "angle", False),
    (543, "sceVu0RotMatrixZ", rot_one(rot_z), [(1, MAT)], MAT, "angle", False),
    (544, "sceVu0RotTransPers", r_rtp, [(1, MAT), (2, VEC), (3, "mode")], VEC, 0, True),
    (545, "sceVu0RotTransPersN", r_rtpn, [(1, MAT), (2, "array"), (3, "count"), (4, "mode")], "array", 0, True),
    (546, "sceVu0ScaleVector", scaled(False, True), [(1, VEC)], VEC, 1, False),
    (547, "sceVu0ScaleVectorXYZ", scaled(False, False), [(1, VEC)], VEC, 1, False),
    (548, "sceVu0SubVector", binary(sub), [(1, VEC), (2, VEC)], VEC, 0, False),
    (549, "sceVu0TransMatrix", r_trans, [(1, MAT), (2, VEC)], MAT, 0, False),
    (550, "sceVu0TransposeMatrix", r_transpose, [(1, MAT)], MAT, 0, False),
    (551, "sceVu0UnitMatrix", r_unit, [], MAT, 0, False),
    (552, "sceVu0ViewScreenMatrix", r_view_screen, [("sp", 4)], MAT, 8, False),
]

# ---- Inputs ----

SPECIAL_BITS = [
    0x00000000, 0x80000000,  # +-0
    0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00400000,  # subnormals
    0x00800000, 0x80800000,  # smallest normals
    0x7F800000, 0xFF800000,  # +-inf
    0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF812345, 0x7FFFFFFF,  # NaNs of both signs
    0x7F7FFFFF, 0xFF7FFFFF,  # largest
    bits(f32(1e-6)), bits(f32(1e-6)) + 1, bits(f32(1e-6)) - 1,  # the length limit
    0x3F800000, 0xBF800000, 0x45800000,  # 1, -1, 4096
    bits(f32(1e20)), bits(f32(-3e25)), bits(f32(1e-25)),  # products that overflow or vanish
]


def random_float_bits(rng):
    kind = rng.random()
    if kind < 0.12:
        return rng.choice(SPECIAL_BITS)
    if kind < 0.2:
        return rng.getrandbits(32)
    if kind < 0.27:
        return bits(f32(rng.choice([-1, 1]) * rng.uniform(1, 2) * 2.0 ** rng.randint(60, 127)))
    if kind < 0.32:
        return bits(f32(rng.choice([-1, 1]) * rng.uniform(1, 2) * 2.0 ** rng.randint(-149, -100)))
    if kind < 0.4:
        return bits(f32(rng.randint(-8, 8)))
    return bits(f32(rng.choice([-1, 1]) * rng.uniform(1, 2) * 2.0 ** rng.randint(-24, 24)))


def random_floats(rng, n):
    return b"".join(struct.pack("<I", random_float_bits(rng)) for _ in range(n))


def random_int_word(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice([0, 1, -1, 0x7FFFFFFF, -0x80000000, 0x1000000, 0x1000001, 4096, -4096])
    if kind < 0.6:
        return rng.randint(-100000, 100000)
    return s32(rng.getrandbits(32))


def random_angle(rng):
    if rng.random() < 0.1:
        return from_bits(rng.choice(SPECIAL_BITS))
    return f32(rng.uniform(-10, 10) if rng.random() < 0.9 else rng.uniform(-1e6, 1e6))


# Guest regions the random calls place their operands in: RDRAM, its KSEG0 and
# KSEG1 views, the scratchpad, and addresses whose low bits are not zero.
def random_address(rng, size):
    kind = rng.random()
    if kind < 0.55:
        return 0x200000 + 16 * rng.randint(0, 4000) + (rng.randint(1, 15) if rng.random() < 0.2 else 0)
    if kind < 0.7:
        return 0x80000000 | (0x300000 + 16 * rng.randint(0, 4000))
    if kind < 0.8:
        return 0xA0000000 | (0x340000 + 16 * rng.randint(0, 4000))
    return 0x70000000 + 16 * rng.randint(0, (0x4000 - size) // 16)


def encode(slot, call, writes, reads):
    words = [slot] + [x & 0xFFFFFFFF for x in call.a] + [call.sp & 0xFFFFFFFF]
    words += list(call.fbits)
    parts = ["%x" % w for w in words]
    parts.append("%x" % len(writes))
    for address, data in writes:
        parts += ["%x" % (address & 0xFFFFFFFF), data.hex() or "-"]
    parts.append("%x" % len(reads))
    for address, length in reads:
        parts += ["%x" % (address & 0xFFFFFFFF), "%x" % length]
    return " ".join(parts)


class Case:
    def __init__(self, routine, a, sp, fbits, writes, reads):
        self.routine = routine
        self.a = a
        self.sp = sp
        self.fbits = fbits
        self.writes = writes
        self.reads = reads


def make_case(routine, rng, alias=False, overrides=None):
    slot, name, _, inputs, out_size, fcount, _ = routine
    a = [0, 0, 0, 0, 0]
    sp = 0
    writes = []
    taken = []

    def place(size):
        while True:
            address = random_address(rng, size)
            block, start = phys(address)
            if all(block != b or start + size + 16 <= s or s + n + 16 <= start for b, s, n in taken):
                taken.append((block, start, size))
                return address

    count = 0
    for reg, kind in inputs:
        if kind in (VEC, MAT):
            address = place(kind)
            a[reg] = address
            writes.append((address, random_floats(rng, kind // 4)))
        elif kind == "ints":
            address = place(16)
            a[reg] = address
            writes.append((address, struct.pack("<4i", *[random_int_word(rng) for _ in range(4)])))
        elif kind == "angles":
            address = place(16)
            a[reg] = address
            writes.append((address, struct.pack("<4f", *[random_angle(rng) for _ in range(4)])))
        elif kind == "mode":
            a[reg] = rng.choice([0, 0, 1, 2, 0xFFFFFFFF])
        elif kind == "count":
            count = rng.choice([0, 1, 2, 5, 17, -1])
            a[reg] = count & 0xFFFFFFFF
        elif kind == "vertices":
            n = rng.choice([0, 1, 2, 3, 8, -2])
            a[4] = n & 0xFFFFFFFF
            address = place(16 * 8)
            a[reg] = address
            writes.append((address, random_floats(rng, 4 * max(n, 0))))
        elif kind == "array":
            pass
        elif reg == "sp":
            sp = place(16)
            writes.append((sp, random_floats(rng, 1)))
    if name == "sceVu0RotTransPersN":
        address = place(16 * 17)
        a[2] = address
        writes.append((address, random_floats(rng, 4 * max(count, 0))))
    reads = []
    if out_size == "array":
        address = a[2] if alias else place(16 * 17)
        a[0] = address
        if not alias:
            writes.append((address, random_floats(rng, 4 * 17)))
        reads.append((address, 16 * 17))
    elif out_size:
        if alias and inputs and inputs[0][1] in (VEC, MAT) and inputs[0][0] != 0:
            address = a[inputs[0][0]]
        else:
            address = place(out_size)
            writes.append((address, random_floats(rng, out_size // 4)))
        a[0] = address
        reads.append((address, out_size))
    f = [0] * 8
    if fcount == "angle":
        f[0] = bits(random_angle(rng))
    else:
        for i in range(fcount):
            f[i] = random_float_bits(rng)
    if overrides:
        overrides(a, f, writes)
    return Case(routine, a, sp, f, writes, reads)


def expected(mem, case):
    slot, name, reference, inputs, out_size, fcount, integer = case.routine
    for address, data in case.writes:
        mem.write(address, data)
    call = Call(mem, case.a, case.sp, [from_bits(b) for b in case.fbits])
    reference(call)
    v0 = call.v0 & 0xFFFFFFFFFFFFFFFF
    f0 = 0xDEADBEEF if call.f0 is None else bits(call.f0)
    regions = [mem.read(address, length) for address, length in case.reads]
    return v0, f0, regions


def words_match(got, want, integer):
    if got == want:
        return True
    if integer or len(got) != len(want):
        return False
    for i in range(0, len(got), 4):
        g = struct.unpack("<I", got[i : i + 4])[0]
        w = struct.unpack("<I", want[i : i + 4])[0]
        if g != w and not (is_nan_bits(g) and is_nan_bits(w)):
            return False
    return True


def float_v0_matches(name, got, want):
    """InnerProduct's v0 is its float's bit pattern, sign-extended: NaNs of
    any payload match there as well."""
    if name != "sceVu0InnerProduct":
        return False
    low = got & 0xFFFFFFFF
    return got == s32(low) & 0xFFFFFFFFFFFFFFFF and is_nan_bits(low) and is_nan_bits(want & 0xFFFFFFFF)


def fma_cases(rng):
    """Inputs where one fused multiply-add differs from two roundings."""
    x = bits(1.0 + 2.0 ** -12)
    y = bits(-(1.0 + 2.0 ** -11))
    one = 0x3F800000
    cases = []
    by_name = {r[1]: r for r in ROUTINES}

    def vec(*w):
        return struct.pack("<4I", *w)

    def inner(a, f, writes):
        writes[0] = (a[0], vec(x, y, 0, 0))
        writes[1] = (a[1], vec(x, one, 0, 0))

    cases.append(make_case(by_name["sceVu0InnerProduct"], rng, overrides=inner))

    def apply(a, f, writes):
        writes[0] = (a[1], vec(x, x, x, x) + vec(y, y, y, y) + vec(0, 0, 0, 0) + vec(0, 0, 0, 0))
        writes[1] = (a[2], vec(x, one, 0, 0))

    cases.append(make_case(by_name["sceVu0ApplyMatrix"], rng, overrides=apply))

    def mulm(a, f, writes):
        writes[0] = (a[1], vec(x, 0, 0, 0) + vec(one, 0, 0, 0) + vec(0, 0, 0, 0) + vec(0, 0, 0, 0))
        writes[1] = (a[2], vec(x, y, 0, 0) * 4)

    cases.append(make_case(by_name["sceVu0MulMatrix"], rng, overrides=mulm))

    def outer(a, f, writes):
        writes[0] = (a[1], vec(x, x, x, 0))
        writes[1] = (a[2], vec(bits(-(1.0 + 2.0 ** -12)), x, x, 0))

    cases.append(make_case(by_name["sceVu0OuterProduct"], rng, overrides=outer))
    return cases


def length_limit_cases(rng):
    """Vectors whose length lies at 1e-6, just below and just above it."""
    by_name = {r[1]: r for r in ROUTINES}
    cases = []
    limit = bits(MIN_LENGTH)
    for step in range(-8, 9):
        for axis in range(3):
            v = [0, 0, 0, bits(f32(rng.uniform(-4, 4)))]
            v[axis] = (limit + step) | (0x80000000 if step % 2 else 0)
            data = struct.pack("<4I", *v)

            def same_vector(a, f, writes, data=data):
                for i, (address, _) in enumerate(writes):
                    writes[i] = (address, data + writes[i][1][16:])

            for name in ("sceVu0Normalize", "sceVu0NormalLightMatrix"):
                cases.append(make_case(by_name[name], rng, overrides=same_vector))
    return cases


def planted(rng, value):
    """Puts one special value into the first float argument and into one word
    of each operand."""

    def plant(a, f, writes):
        f[0] = value
        for i, (address, data) in enumerate(writes):
            if len(data) >= 4:
                at = 4 * rng.randrange(len(data) // 4)
                writes[i] = (address, data[:at] + struct.pack("<I", value) + data[at + 4 :])

    return plant


def main():
    driver = sys.argv[1]
    per_routine = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(0x5EED)
    cases = []
    for routine in ROUTINES:
        for i in range(per_routine):
            cases.append(make_case(routine, rng, alias=(i % 10 == 9)))
        for value in SPECIAL_BITS:
            cases.append(make_case(routine, rng, overrides=planted(rng, value)))
    cases += length_limit_cases(rng)
    fma = fma_cases(rng)
    cases += fma

    lines = [encode(c.routine[0], c, c.writes, c.reads) for c in cases]
    run = subprocess.run([driver], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if run.returncode != 0:
        print("driver failed:", run.stderr)
        return 1
    answers = run.stdout.splitlines()
    if len(answers) != len(cases):
        print("driver answered %d of %d calls" % (len(answers), len(cases)))
        return 1

    mem = Memory()
    failures = {}
    counts = {}
    for case, answer in zip(cases, answers):
        name, integer = case.routine[1], case.routine[6]
        counts[name] = counts.get(name, 0) + 1
        v0, f0, regions = expected(mem, case)
        fields = answer.split()
        got_v0 = int(fields[0], 16)
        got_v0_high = int(fields[1], 16)
        got_f0 = int(fields[2], 16)
        got_regions = [bytes.fromhex(h) for h in fields[3:]]
        ok = got_v0_high == 0 and (got_v0 == v0 or float_v0_matches(name, got_v0, v0))
        ok = ok and (got_f0 == f0 or (is_nan_bits(got_f0) and is_nan_bits(f0)))
        ok = ok and len(got_regions) == len(regions)
        ok = ok and all(words_match(g, w, integer) for g, w in zip(got_regions, regions))
        # The driver's memory holds what the routine wrote; keep the model in
        # step with it so a mismatch is reported once, not carried on.
        for (address, _), data in zip(case.reads, got_regions):
            mem.write(address, data)
        if not ok:
            failures.setdefault(name, []).append((case, answer, (v0, f0, [r.hex() for r in regions])))
    fma_bad = [c for c in fma if c.routine[1] in failures and any(f[0] is c for f in failures[c.routine[1]])]
    for name in sorted(failures):
        print("MISMATCH %s: %d of %d calls" % (name, len(failures[name]), counts[name]))
        case, answer, want = failures[name][0]
        print("  call:", encode(case.routine[0], case, case.writes, case.reads)[:400])
        print("  got: ", answer[:400])
        print("  want: v0=%x f0=%x %s" % (want[0], want[1], " ".join(want[2])[:400]))
    if fma_bad:
        print("the fused multiply-add inputs give fused results: %d calls" % len(fma_bad))
    print("%d routines, %d calls, %d mismatching" % (len(ROUTINES), len(cases), sum(len(v) for v in failures.values())))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
