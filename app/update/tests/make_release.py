#!/usr/bin/env python3
"""Writes a release zip for the updater tests: make_release.py OUT.zip KIND.

KIND "good": one top folder holding a fake veskar2 (a script that writes its
arguments to started.txt beside itself), a library, a.txt, b.txt, c.txt, and
the player's files veskar2.ini and logs/x that an install must leave alone.
KIND "hostile": the same with an entry that climbs out of the folder.
"""
import sys
import zipfile

FAKE = (b'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "$(dirname "$0")/started.tmp"\n'
        b'mv "$(dirname "$0")/started.tmp" "$(dirname "$0")/started.txt"\n')


def main(out, kind):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        top = 'veskar2-1.0.4/'
        z.writestr(zipfile.ZipInfo(top), b'')
        info = zipfile.ZipInfo(top + 'veskar2')
        info.create_system = 3
        info.external_attr = 0o100755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, FAKE)
        z.writestr(top + 'libfake.so', b'\x7fELF new library' * 100)
        for name in ('a.txt', 'b.txt', 'c.txt'):
            z.writestr(top + name, b'new ' + name.encode())
        z.writestr(top + 'veskar2.ini', b'release settings')
        z.writestr(top + 'logs/x', b'release log')
        if kind == 'hostile':
            z.writestr('../escaped.txt', b'out')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
