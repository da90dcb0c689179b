#!/usr/bin/env bash
# The fuzz seed: an xorriso-made image of nested folders, a README without an
# extension, an empty file, a file of several sectors and a folder named like
# a file.
set -euo pipefail
out="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/DATA/SUB/DEEP" "$work/tree/FILE.BIN" "$work/tree/MOVIE" "$(dirname "$out")"
printf 'read me\n' > "$work/tree/README"
: > "$work/tree/EMPTY.DAT"
head -c 10363 /dev/zero | tr '\0' 'b' > "$work/tree/DATA/SUB/DEEP/BIG.BIN"
printf 'in\n' > "$work/tree/FILE.BIN/INNER.TXT"
head -c 4096 /dev/zero | tr '\0' 'm' > "$work/tree/MOVIE/OP.PSS"
xorriso -as mkisofs -quiet -no-pad -o "$out" "$work/tree" >/dev/null 2>&1
