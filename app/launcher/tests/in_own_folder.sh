#!/usr/bin/env bash
# Runs each case of a GoogleTest program in a program folder of its own: a
# copy of the program in a fresh scratch folder named after the case, so that
# what the program writes beside itself (veskar2.ini, pictures) starts empty
# for every case; a failing case's folder is kept.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../../tests/support/scratch.sh"

program=$1
shift
name=$(basename "$program")
cases=$("$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')

passed=0
failed=0
failures=()
folder=""
trap 'if [ -n "$folder" ]; then rm -rf "$folder"; fi' EXIT
for c in $cases; do
  folder=$(vx_scratch "$(printf %s "$c" | tr -c 'A-Za-z0-9._-' _)")
  cp "$program" "$folder/$name"
  if (cd "$folder" && "./$name" --gtest_filter="$c" "$@"); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$c")
    echo "[scratch] kept: $folder" >&2
    folder=""
  fi
  if [ -n "$folder" ]; then rm -rf "$folder"; fi
  folder=""
done

for f in "${failures[@]+"${failures[@]}"}"; do
  echo "FAILED: $f"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
