#!/usr/bin/env python3
"""Writes the stand-in upscaler's release zip: make_upscaler_zip.py OUT.zip PROGRAM KIND.

The program and its models folder at the top level, as the real release has
them. KIND "good"; "empty-model" (one model of 0 bytes); "missing-model" (one
model left out); "big" (a 9 MiB stored file beside them, for the progress
texts).
"""
import os
import sys
import zipfile

MODELS = ['realesrgan-x4plus-anime', 'realesrgan-x4plus', 'realesr-animevideov3-x4']


def main(out, program, kind):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        with open(program, 'rb') as f:
            z.writestr('realesrgan-ncnn-vulkan', f.read())
        z.writestr(zipfile.ZipInfo('models/'), b'')
        for i, name in enumerate(MODELS):
            z.writestr('models/%s.param' % name, ('param of %s\n' % name).encode())
            body = b'' if kind == 'empty-model' and i == 0 else (name.encode() * 1000)
            if kind == 'missing-model' and i == 2:
                continue
            z.writestr('models/%s.bin' % name, body)
        if kind == 'big':
            z.writestr(zipfile.ZipInfo('padding.bin'), os.urandom(9 * 1048576),
                       compress_type=zipfile.ZIP_STORED)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2], sys.argv[3])
