#!/usr/bin/env python3
"""Writes the zip archives of the unpacker tests into the folder given.

Ordinary archives come from zipfile and the zip program; the hostile ones are
laid out byte by byte, so that every field can hold what an attacker wants.
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib


def local_header(name, method, crc, csize, usize):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, csize, usize,
                       len(name), 0) + name


def central(name, method, crc, csize, usize, offset, made_by=0x0314, flags=0, attrs=0o644 << 16):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, made_by, 20, flags, method, 0, 0, crc,
                       csize, usize, len(name), 0, 0, 0, 0, attrs, offset) + name


def end_record(count, dir_size, dir_offset, comment=b''):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, dir_size, dir_offset,
                       len(comment)) + comment


def raw_zip(entries, count=None, comment=b'', trailer=b''):
    """entries: dicts with name, data (stored bytes), method, crc, csize, usize, and
    optional made_by, flags, attrs, offset (to reuse an earlier local header)."""
    body = b''
    records = b''
    for e in entries:
        name = e['name'].encode() if isinstance(e['name'], str) else e['name']
        data = e.get('data', b'')
        method = e.get('method', 0)
        crc = e.get('crc', zlib.crc32(e.get('plain', data)))
        csize = e.get('csize', len(data))
        usize = e.get('usize', len(e.get('plain', data)))
        if 'offset' in e:
            offset = e['offset']
        else:
            offset = len(body)
            body += local_header(name, method, crc, csize, usize) + data
        records += central(name, method, crc, csize, usize, offset, e.get('made_by', 0x0314),
                           e.get('flags', 0), e.get('attrs', 0o644 << 16))
    n = len(entries) if count is None else count
    return body + records + end_record(n, len(records), len(body), comment) + trailer


def deflated(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write(out, name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


def main(out):
    os.makedirs(out, exist_ok=True)
    text = b''.join(b'line %d of the text\n' % i for i in range(5000))
    binary = bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(70000))

    # zipfile: deflated and stored entries, folders, a program with its x bit.
    with zipfile.ZipFile(os.path.join(out, 'zipfile_tree.zip'), 'w') as z:
        z.writestr(zipfile.ZipInfo('top/'), b'')
        z.writestr('top/readme.txt', text, zipfile.ZIP_DEFLATED)
        z.writestr('top/data.bin', binary, zipfile.ZIP_STORED)
        z.writestr('top/empty.txt', b'', zipfile.ZIP_DEFLATED)
        info = zipfile.ZipInfo('top/run.sh')
        info.external_attr = 0o100755 << 16
        info.create_system = 3
        z.writestr(info, b'#!/bin/sh\necho hi\n', zipfile.ZIP_DEFLATED)
        z.writestr('top/sub/deep/\xc3\xa9t\xc3\xa9.txt'.encode('latin-1').decode('utf-8'),
                   b'summer', zipfile.ZIP_DEFLATED)

    # The zip program over a small tree: stored, best, a kept link, a password.
    tree = os.path.join(out, 'tree')
    os.makedirs(os.path.join(tree, 'a', 'b'), exist_ok=True)
    write(tree, 'a/text.txt', text)
    write(tree, 'a/b/data.bin', binary)
    if not os.path.lexists(os.path.join(tree, 'a', 'link')):
        os.symlink('text.txt', os.path.join(tree, 'a', 'link'))
    for flag, name in (('-0', 'zip_stored.zip'), ('-9', 'zip_best.zip')):
        target = os.path.join(out, name)
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(['zip', '-q', '-r', flag, target, 'a/text.txt', 'a/b'], cwd=tree,
                       check=True)
    for args, name in ((['-y', 'a/link'], 'zip_link.zip'),
                       (['-P', 'secret', 'a/text.txt'], 'zip_password.zip')):
        target = os.path.join(out, name)
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(['zip', '-q'] + args[:-1] + [target, args[-1]], cwd=tree, check=True)

    # Links by their Unix mode; the same bits from another system mean nothing.
    link_attrs = 0o120777 << 16
    write(out, 'unix_link.zip', raw_zip([{'name': 'l', 'data': b'target', 'attrs': link_attrs}]))
    write(out, 'dos_link_bits.zip',
          raw_zip([{'name': 'l', 'data': b'target', 'attrs': link_attrs, 'made_by': 0x0014}]))

    # zip64 markers.
    write(out, 'zip64_count.zip', raw_zip([{'name': 'a', 'data': b'x'}], count=0xFFFF))
    for field in ('csize', 'usize'):
        write(out, 'zip64_%s.zip' % field,
              raw_zip([{'name': 'a', 'data': b'x', field: 0xFFFFFFFF}]))
    write(out, 'zip64_offset.zip', raw_zip([{'name': 'a', 'data': b'x', 'offset': 0xFFFFFFFF}]))

    # Sizes and bombs.
    write(out, 'stored_sizes_differ.zip',
          raw_zip([{'name': 'a', 'data': b'abcd', 'usize': 5, 'plain': b'abcd'}]))
    zeros = bytes(4 << 20)
    packed = deflated(zeros)
    write(out, 'ratio_over.zip',
          raw_zip([{'name': 'z', 'data': packed[:1024], 'method': 8, 'plain': zeros[:1024 * 1041],
                    'csize': 1024, 'usize': 1024 * 1040 + 1025}]))
    write(out, 'ratio_at_bound.zip',
          raw_zip([{'name': 'z', 'data': deflated(bytes(1024 * 1040 + 1024)), 'method': 8,
                    'plain': bytes(1024 * 1040 + 1024)}]))
    write(out, 'real_bomb.zip',
          raw_zip([{'name': 'z', 'data': packed, 'method': 8, 'plain': zeros}]))
    shared = [{'name': 'a', 'data': packed, 'method': 8, 'plain': zeros}]
    shared += [{'name': 'a%d' % i, 'method': 8, 'crc': zlib.crc32(zeros), 'csize': len(packed),
                'usize': len(zeros), 'offset': 0} for i in range(1, 64)]
    write(out, 'shared_local.zip', raw_zip(shared))
    # Two records of one header, and a header hidden inside a stored entry's
    # data (listed after that entry, and before it).
    write(out, 'overlap_bomb.zip',
          raw_zip([{'name': 'a', 'data': packed, 'method': 8, 'plain': zeros},
                   {'name': 'b', 'method': 8, 'crc': zlib.crc32(zeros), 'csize': len(packed),
                    'usize': len(zeros), 'offset': 0}]))
    hidden = local_header(b'c', 0, zlib.crc32(b'y'), 1, 1) + b'y'
    outer = b'x' * 10 + hidden + b'x' * 10
    body = local_header(b'a', 0, zlib.crc32(outer), len(outer), len(outer)) + outer
    a = central(b'a', 0, zlib.crc32(outer), len(outer), len(outer), 0)
    c = central(b'c', 0, zlib.crc32(b'y'), 1, 1, 31 + 10)
    write(out, 'overlap_header.zip', body + a + c + end_record(2, len(a + c), len(body)))
    write(out, 'overlap_header_first.zip', body + c + a + end_record(2, len(a + c), len(body)))
    write(out, 'short_inflate.zip',
          raw_zip([{'name': 'a', 'data': deflated(b'hello'), 'method': 8, 'plain': b'hello!',
                    'crc': zlib.crc32(b'hello!')}]))
    write(out, 'bad_crc.zip', raw_zip([{'name': 'a', 'data': b'hello', 'crc': 1}]))
    write(out, 'method_12.zip', raw_zip([{'name': 'a', 'data': b'hello', 'method': 12}]))
    write(out, 'out_of_range.zip', raw_zip([{'name': 'a', 'data': b'hello', 'csize': 5000,
                                             'usize': 5000}]))

    # Names.
    write(out, 'backslash.zip', raw_zip([{'name': 'win\\style.txt', 'data': b'backslash'}]))
    write(out, 'twice.zip', raw_zip([{'name': 'a.txt', 'data': b'1'},
                                     {'name': 'a.txt', 'data': b'2'}]))
    write(out, 'folder_then_file.zip', raw_zip([{'name': 'x/'}, {'name': 'x', 'data': b'2'}]))
    write(out, 'escape.zip', raw_zip([{'name': 'ok.txt', 'data': b'1'},
                                      {'name': '../evil.txt', 'data': b'2'}]))
    write(out, 'not_utf8.zip', raw_zip([{'name': b'bad\xff.txt', 'data': b'1'}]))

    # End records.
    write(out, 'empty.zip', end_record(0, 0, 0))
    write(out, 'comment.zip', raw_zip([{'name': 'a', 'data': b'1'}], comment=b'a comment'))
    write(out, 'after_comment.zip',
          raw_zip([{'name': 'a', 'data': b'1'}], comment=b'a comment', trailer=b'!'))
    write(out, 'too_short.zip', b'PK\x05\x06')


if __name__ == '__main__':
    main(sys.argv[1])
