#!/usr/bin/env bash
# Every environment switch is read through the one reader of
# platform/env_switches.h: no product source but the reader calls getenv
# itself. Tests, fuzzers and benchmarks may set and read variables of their own.
#   env_reader_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
pattern='(^|[^A-Za-z0-9_])(secure_)?getenv[[:space:]]*\('
# The reader itself.
allowed=(
    ./platform/src/env_switches.cpp
)
mapfile -d '' files < <(find . \( -name build -o -name .git -o -name 3rdparty -o -name tests \
    -o -name fuzz -o -name bench -o -name corpus \) -prune -o -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0)
if [ "${#files[@]}" -eq 0 ]; then
    echo "FAIL: no product sources found under $1" >&2
    exit 1
fi
found=""
for file in "${files[@]}"; do
    skip=0
    for a in "${allowed[@]}"; do
        [ "$file" = "$a" ] && skip=1
    done
    [ "$skip" -eq 1 ] && continue
    hits=$(grep -nE "$pattern" "$file" || true)
    [ -n "$hits" ] && found+="$file: $hits"$'\n'
done
if [ -n "$found" ]; then
    printf '%s' "$found"
    echo "FAIL: product sources that read the environment themselves, not through" \
        "platform/env_switches.h" >&2
    exit 1
fi
echo "no product source reads the environment but the reader (${#files[@]} files)"
