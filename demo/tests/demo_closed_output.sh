#!/usr/bin/env bash
# The demo disc through veskar2 as a player starts it, with its output sent
# into a pipe whose reader is gone at once (a pager that quit, `| head`), on
# an X server of its own (run under tests/support/with_xvfb.sh):
#   demo_closed_output.sh VESKAR2 COMPILER_FOLDER DEMO_ISO
# The game code is built once; two copies of that program folder then run
# the demo to its end, one with its output sent to /dev/null (a character
# device: the log alone), one into the closed pipe (the log and a copy that
# has nowhere to go). The second must end as the first does, with exit 0,
# and its logs/veskar2.log hold the same lines. Numbers are masked (times,
# sizes, counts), the program folder's path is named alike, and the lines
# that name each picture the window shows are left out: which of the game's
# pictures a window shows is the machine's pace, not the output's.
set -euo pipefail
program=$1
compiler=$2
iso=$3

source "$(dirname "${BASH_SOURCE[0]}")/program_folder.sh"
program_folder "$program" "$compiler"
hang=${VX_DEMO_HANG_SECONDS:-200}

"$folder/veskar2" --iso "$iso" --build-game-code >"$work/build.out" 2>&1 ||
    { cat "$work/build.out" >&2; fail "--build-game-code ended with $?"; }

# A run of the demo from a fresh copy $1 of the built program folder, its
# output where the caller sends it. SIGPIPE has its default action, as in a
# player's shell, whatever the test's caller gave it; the bound only tells a
# hung run.
demo_run() {
    local copy=$work/$1
    rm -rf "$copy"
    cp -r "$folder" "$copy"
    timeout "$hang" env --default-signal=PIPE "$copy/veskar2" --iso "$iso" --no-launcher \
        --no-update-check --gs cpu --display windowed --resolution 1280x720 --fps-counter off
}

# The log's lines as the runs compare them, sorted: the threads' lines may
# come in another order in another run.
masked_log() {
    local copy=$work/$1
    [ -s "$copy/logs/veskar2.log" ] || fail "$1: no logs/veskar2.log"
    grep -av '^\[present\] flip ' "$copy/logs/veskar2.log" |
        sed -e "s|$copy|<folder>|g" -e 's/[0-9][0-9]*/N/g' | LC_ALL=C sort
}

status=0
demo_run null >/dev/null 2>&1 || status=$?
[ "$status" = 0 ] || { log=$work/null/logs/veskar2.log show_log || true; fail "the run into /dev/null ended with $status"; }

# The reader, `true`, reads nothing and is gone at once, so the copy's
# writes meet a pipe without its reader.
set +o pipefail
demo_run pipe 2>&1 | true
status=${PIPESTATUS[0]}
set -o pipefail
if [ "$status" != 0 ]; then
    lines=0
    [ ! -f "$work/pipe/logs/veskar2.log" ] || lines=$(wc -l <"$work/pipe/logs/veskar2.log")
    log=$work/pipe/logs/veskar2.log show_log || true
    fail "the run into the closed pipe ended with $status ($lines lines in its log)"
fi
grep -q "^demo: end after [0-9]* frames, .* 0 failures$" "$work/pipe/logs/veskar2.log" ||
    fail "the run into the closed pipe did not reach the demo's end"
if ! diff <(masked_log null) <(masked_log pipe) >"$work/log.diff"; then
    head -n 40 "$work/log.diff" >&2
    fail "the log of the run into the closed pipe differs from the run's into /dev/null"
fi
echo "into a closed pipe: exit 0, the log's $(masked_log pipe | wc -l) lines those of the run into /dev/null"
