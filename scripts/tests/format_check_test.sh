#!/usr/bin/env bash
# scripts/format and its --check on a small git tree of their own:
#   format_check_test.sh SOURCE_TREE
# A formatted tree passes; a tracked file that differs fails the check, which
# names it and no other; an untracked one is not looked at; scripts/format
# then lays it out, and the check passes.
set -euo pipefail
source_tree=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q
mkdir scripts src
cp "$source_tree/scripts/format" scripts/
cp "$source_tree/.clang-format" .
printf 'int x;\n' >src/good.cpp
printf 'int  y;\n' >src/untracked.c
git add scripts .clang-format src/good.cpp

out=$(scripts/format --check) || fail "a formatted tree fails the check: $out"
grep -qF "all 1 files formatted" <<<"$out" || fail "unexpected report: $out"

printf 'struct S{int a;};\n' >src/bad.h
git add src/bad.h
status=0
out=$(scripts/format --check) || status=$?
[ "$status" -eq 1 ] || fail "a file that differs gives exit code $status"
grep -qxF "  src/bad.h" <<<"$out" || fail "the check does not name src/bad.h: $out"
! grep -qF "good.cpp" <<<"$out" || fail "the check names a formatted file: $out"
! grep -qF "untracked" <<<"$out" || fail "the check looks at an untracked file: $out"
grep -qF "1 of 2 files differ" <<<"$out" || fail "unexpected count: $out"

scripts/format >/dev/null
[ "$(cat src/untracked.c)" = 'int  y;' ] || fail "scripts/format changed an untracked file"
out=$(scripts/format --check) || fail "the check fails after scripts/format: $out"
echo "format check: passes a formatted tree, names the file that differs, formats it"
