#!/usr/bin/env bash
# Every test writes under the tests' one scratch root: no test, fuzz or
# test-support source but the two that make the root (tests/support's
# temp_folder.h and scratch.sh) names the system's temporary folder itself,
# or reaches it through temp_directory_path() or gtest's TempDir().
#   scratch_names_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
pattern='temp_directory_path|TempDir\(\)|"/tmp|/tmp/|/tmp"|'"'"'/tmp'
mapfile -d '' files < <(find . \( -name build -o -name .git -o -name 3rdparty -o -name corpus \) \
    -prune -o -type f \( -path '*/tests/*' -o -path '*/fuzz/*' \) \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
    -o -name '*.sh' -o -name '*.py' -o -name CMakeLists.txt \) \
    ! -path './tests/support/temp_folder.h' ! -path './tests/support/scratch.sh' \
    ! -path './scripts/tests/scratch_names_test.sh' -print0)
if [ "${#files[@]}" -eq 0 ]; then
    echo "FAIL: no test sources found under $1" >&2
    exit 1
fi
found=$(grep -nE "$pattern" "${files[@]}" || true)
if [ -n "$found" ]; then
    echo "$found"
    echo "FAIL: test sources that write outside the scratch root of" \
        "tests/support/temp_folder.h (or tests/support/scratch.sh)" >&2
    exit 1
fi
echo "no test source names the temporary folder itself (${#files[@]} files)"
