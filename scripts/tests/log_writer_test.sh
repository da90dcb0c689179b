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
. "$(dirname "${BASH_SOURCE[0]}")/product_sources.sh"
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
product_sources_skip=(tools ./demo)
product_sources
found=$(skip_comments=1 product_hits -P "$pattern")
if [ -n "$found" ]; then
    printf '%s\n' "$found"
    echo "FAIL: product sources that write to the standard streams themselves, not through" \
        "platform/log.h" >&2
    exit 1
fi
echo "no product source writes to the standard streams but the log's writer (${#files[@]} files)"
