#!/usr/bin/env bash
# Every line the program writes to standard output or standard error goes
# through the one writer of platform/log.h: no product source writes to the
# standard streams itself. Left out: the writer, the log file's own plumbing
# (the stream buffers it installs and flushes), the start's capture of the
# early output, and the separate command-line tools (tools/, qngs/tools,
# demo/, runtime/abi/tools), whose output is their own; tests, fuzzers and
# benchmarks too.
#   log_writer_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
# A call to a C stdio writer on a standard stream or to printf and its kin,
# or a use of the C++ standard streams. A definition of a guest library's
# handler of the same name (`void printf(`) is not a call.
pattern='fprintf\s*\(\s*std(out|err)|std::(cout|cerr|clog)\b|(?<![\w:.>])(?<!void )(printf|vprintf|puts|putchar)\s*\(|(fputs|fputc|fwrite|fflush)\s*\([^;]*\bstd(out|err)\b'
allowed=(
    ./platform/src/log.cpp
    ./app/src/log_file.cpp
    ./app/src/startup_output.cpp
)
mapfile -d '' files < <(find . \( -name build -o -name .git -o -name 3rdparty -o -name tests \
    -o -name fuzz -o -name bench -o -name corpus -o -name tools -o -path ./demo \) -prune -o \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
    -o -name '*.inl' \) -print0)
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
    hits=$(grep -nP "$pattern" "$file" | grep -vP '^\d+:\s*//' || true)
    [ -n "$hits" ] && found+="$file: $hits"$'\n'
done
if [ -n "$found" ]; then
    printf '%s' "$found"
    echo "FAIL: product sources that write to the standard streams themselves, not through" \
        "platform/log.h" >&2
    exit 1
fi
echo "no product source writes to the standard streams but the log's writer (${#files[@]} files)"
