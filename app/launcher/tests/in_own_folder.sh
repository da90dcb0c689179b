#!/usr/bin/env bash
# Runs each case of a GoogleTest program in a program folder of its own: a
# copy of the program in a fresh temporary folder, so that what the program
# writes beside itself (veskar2.ini, pictures) starts empty for every case.
set -euo pipefail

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
  folder=$(mktemp -d)
  cp "$program" "$folder/$name"
  if (cd "$folder" && "./$name" --gtest_filter="$c" "$@"); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$c")
  fi
  rm -rf "$folder"
done

for f in "${failures[@]+"${failures[@]}"}"; do
  echo "FAILED: $f"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
