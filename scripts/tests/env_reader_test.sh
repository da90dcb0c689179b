#!/usr/bin/env bash
# Every environment switch is read through the one reader of
# platform/env_switches.h: no product source but the reader calls getenv
# itself. Tests, fuzzers and benchmarks may set and read variables of their own.
#   env_reader_test.sh SOURCE_DIR
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/product_sources.sh"
cd "$1"
pattern='(^|[^A-Za-z0-9_])(secure_)?getenv[[:space:]]*\('
# The reader itself.
allowed=(
    ./platform/src/env_switches.cpp
)
product_sources
found=$(product_hits -E "$pattern")
if [ -n "$found" ]; then
    printf '%s\n' "$found"
    echo "FAIL: product sources that read the environment themselves, not through" \
        "platform/env_switches.h" >&2
    exit 1
fi
echo "no product source reads the environment but the reader (${#files[@]} files)"
