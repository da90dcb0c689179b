#!/usr/bin/env bash
# What the README's two commands build, scripts/run (with and without --iso)
# and scripts/test, must hold every program of the program folder:
#   run_scripts_test.sh SOURCE_TREE BUILD_FOLDER PLAYER_FILE...
# Each script runs from a copy of the tree's scripts in a temporary folder,
# with cmake and ctest replaced by stand-ins that write down their command
# lines and the installer and the program by stand-ins that do nothing; the
# build targets written down are then looked up in this build's graph.
set -euo pipefail
source_tree=$1
build=$2
shift 2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/scratch.sh"
work=$(vx_scratch run_scripts_test)
trap 'vx_scratch_done "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/dev/bin" "$work/tools"
cp "$source_tree/scripts/run" "$source_tree/scripts/test" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\necho "format $*" >>"%s"\n' "$work/commands" >"$tree/scripts/format"
printf '#!/bin/sh\nexit 0\n' >"$tree/build/dev/bin/veskar2"
for tool in cmake ctest; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/commands" >"$work/tools/$tool"
done
chmod +x "$tree/scripts/"* "$tree/build/dev/bin/veskar2" "$work/tools/"*

# The build targets of the commands a script ran; "all" for a build
# without --target.
targets_of() {
    : >"$work/commands"
    (cd "$tree" && PATH=$work/tools:$PATH CI= "$@" >/dev/null) || fail "$* ended with $?"
    local line found=no
    while read -r line; do
        case "$line" in
        "cmake --build --preset dev --target "*)
            echo "${line#cmake --build --preset dev --target }"
            found=yes
            ;;
        "cmake --build --preset dev")
            echo all
            found=yes
            ;;
        esac
    done <"$work/commands"
    [ "$found" = yes ] || fail "$* builds nothing of the dev preset"
}

# Every player file is among the files the targets build.
check_builds_player_programs() {
    local what=$1 targets built file relative
    shift
    targets=$(targets_of "$@" | tr '\n' ' ')
    targets=${targets% }
    # shellcheck disable=SC2086
    built=$(cd "$build" && {
        ninja -t inputs $targets
        for t in $targets; do ninja -t query "$t" | sed -n 's/^    //p'; done
    }) || fail "$what: ninja does not know the targets $targets"
    for file in "${player_files[@]}"; do
        relative=$(realpath -m --relative-to="$build" "$file")
        grep -qxF -- "$relative" <<<"$built" ||
            fail "$what builds $targets, which leaves $relative out of the program folder"
    done
    echo "$what: $targets builds ${#player_files[@]} player programs"
}

player_files=("$@")
[ ${#player_files[@]} -ge 4 ] || fail "fewer than four player programs given"
check_builds_player_programs "scripts/run" scripts/run
check_builds_player_programs "scripts/run --iso" scripts/run --iso some.iso
check_builds_player_programs "scripts/test" scripts/test
# scripts/test checks the format before it builds.
grep -qxF "format --check" "$work/commands" || fail "scripts/test does not run scripts/format --check"
echo "scripts/test: runs scripts/format --check"

# The presets build in the background while tests run: a build that fails
# there fails scripts/test with its output shown, and no test of that preset
# or a later one runs.
printf '#!/bin/sh\necho "%s $*" >>"%s"\ncase "$*" in "--build --preset dev") echo "dev compile error"; exit 3;; esac\n' \
    cmake "$work/commands" >"$work/tools/cmake"
: >"$work/commands"
status=0
output=$(cd "$tree" && PATH=$work/tools:$PATH CI= scripts/test 2>&1) || status=$?
[ "$status" != 0 ] || fail "scripts/test ended with 0 after the dev build failed"
grep -qF "dev compile error" <<<"$output" || fail "scripts/test did not show the failed build's output: $output"
grep -qF "== dev: the build failed (exit 3;" <<<"$output" || fail "scripts/test did not say which build failed: $output"
grep -q "^ctest --preset fuzz" "$work/commands" || fail "scripts/test did not run the fuzz tests before the dev build's turn"
! grep -q "^ctest --preset dev" "$work/commands" || fail "scripts/test ran the dev tests after their build failed"
echo "scripts/test: a failed build in the background fails the run, with its output"

# A build the script waits for is made in the foreground: a background
# build at the lowest priority gets next to nothing on a busy machine. Here
# the background builds never end (each is a stand-in that waits until it
# is stopped), so the run ends only if the script stops the chain and builds
# each preset itself.
printf '#!/bin/sh\necho "%s $*" >>"%s"\nif [ "$(nice)" -ge 19 ]; then echo $$ >>"%s"; exec sleep 600; fi\n' \
    cmake "$work/commands" "$work/stand_ins" >"$work/tools/cmake"
: >"$work/stand_ins"
: >"$work/commands"
status=0
output=$(cd "$tree" && PATH=$work/tools:$PATH CI= timeout 120 scripts/test 2>&1) || status=$?
[ "$status" = 0 ] || fail "scripts/test ended with $status when the background builds never ended: $output"
for preset in fuzz dev; do
    grep -qxF "== ${preset}: built in the foreground, no test running beside it" <<<"$output" ||
        fail "scripts/test did not build $preset in the foreground: $output"
    grep -q "^ctest --preset ${preset}" "$work/commands" || fail "scripts/test ran no $preset tests: $output"
done
# Each stand-in the chain started (its process id written down before it
# began to wait) is gone once the chain's killed processes are reaped; the
# bound only tells a stand-in that was never stopped.
while read -r pid; do
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || continue 2
        sleep 0.1
    done
    fail "a stopped background build (process $pid) is still running"
done <"$work/stand_ins"
echo "scripts/test: a build it waits for is made in the foreground, the chain stopped"
