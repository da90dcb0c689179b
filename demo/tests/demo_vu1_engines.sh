#!/usr/bin/env bash
# The demo disc through veskar2 with each VU1 engine (--vu1 microvu,
# orvexinterp, interp) in each PLEXO_VU1_THREAD mode (0, 1, 2), on an X
# server of its own (run under tests/support/with_xvfb.sh):
#   demo_vu1_engines.sh VESKAR2 COMPILER_FOLDER DEMO_ISO RUN_CHECK STEP
# STEP "reference" builds the game code into a program folder the other
# steps share (below the tests' scratch root) and makes the --vu1 interp run
# in mode 0; STEP ENGINE-MODE makes one run from a copy of that folder and
# compares it with the reference. The suite runs the reference first and the
# eight others side by side.
# Every run records the GIF packets reaching the GS (VX_GIF_HASH: their count
# and running hash) and is held at the flip of the frame its picture is held
# from (VX_HOLD_AT_FLIP) until the present step says the window shows it;
# then xwd takes the window, which must show the held picture (RUN_CHECK
# picture). The count, the hash and the window's bytes of every run must be
# those of the reference, in every build: the hold waits for the window
# however far it lags behind the game, as it does under the sanitizers. The
# whole record is compared in every mode: the packets' interleaving across
# paths too, as a worker that handed a kick over after the game thread's
# later PATH3 writes would change it.
set -euo pipefail
program=$1
compiler=$2
iso=$3
check=$4
step=$5

source "$(dirname "${BASH_SOURCE[0]}")/program_folder.sh"
source "$(dirname "${BASH_SOURCE[0]}")/window_at_flip.sh"
need_tools xdotool xwd ffprobe
case $step in
reference) ;;
microvu-[012] | orvexinterp-[012] | interp-[12]) ;;
*) fail "no step '$step' (reference, or ENGINE-MODE of microvu, orvexinterp, interp and 0, 1, 2)" ;;
esac
# Named after the program's path, so that builds whose tests share one
# scratch root (a TMPDIR of the caller's) keep apart.
shared=$(vx_scratch_shared "demo_vu1_engines_$(printf %s "$program" | cksum | cut -d ' ' -f 1)")
reference=$shared/reference
if [ "$step" = reference ]; then
    program_folder "$program" "$compiler"
else
    [ -f "$reference.gif" ] && [ -d "$shared/program" ] ||
        fail "no reference run in $shared (the step 'reference' runs first)"
    program_folder "$program" "$compiler" "$shared/program"
fi
# The program's standard output and error, its log: with its output in a
# file it keeps no log file of its own.
log=$work/run.out
# The held frame's flip, from the movie file's pictures. The window may show
# the frame before the held one at that flip (when the GS finished the held
# frame after its vertical blank), which the picture check forgives and the
# comparison of bytes would not: each run is held at the flip after it,
# whose picture is the held frame's however late the GS drew it.
demo_flips "$(movie_file_frames)"
taken_flip=$((held_frame_flip + 1))
# How long a run may last (the program's --seconds); sanitizer builds run the
# VU1 interpreters many times slower and set a longer one.
seconds=${VX_DEMO_SECONDS:-60}

# How long a wait for the program's next line may last, for a hung run only.
hang=$((seconds + 6))

# $1: the --vu1 value; $2: the PLEXO_VU1_THREAD mode. Leaves the record in
# $work/$1-$2.gif and the window at the held frame's flip in $work/$1-$2.xwd.
one_run() {
    run="--vu1 $1, mode $2"
    local out=$work/$1-$2
    rm -f "$log"
    local t0=$SECONDS
    PLEXO_VU1_THREAD=$2 VX_GIF_HASH=$out.gif VX_HOLD_AT_FLIP=$taken_flip "$folder/veskar2" \
        --iso "$iso" --no-launcher --no-update-check --gs cpu --vu1 "$1" --display windowed \
        --resolution 1280x720 --aspect 16:9 --fps-counter off --seconds "$seconds" \
        >"$log" 2>&1 &
    started=$!
    wait_for "^demo: figure scene (" "$hang"
    find_window
    # The game's line comes before the held frame's flip; standard output
    # may reach the log later than the present step's lines.
    wait_for "^demo: picture held from frame" "$hang"
    local held frame sprite_x sprite_y
    held=$(sed -n 's/^demo: picture held from frame \([0-9]*\), sprite \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$log")
    read -r frame sprite_x sprite_y <<<"$held"
    [ -n "${sprite_y:-}" ] && [ "$frame" = "$held_frame" ] && [ "$(held_flip "$frame")" = "$held_frame_flip" ] ||
        fail "$run: the picture held is '$held', not from frame $held_frame (flip $held_frame_flip)"
    stop_at_flip "$taken_flip"
    echo "$run: the window showed flip $shown (the held frame's is $held_frame_flip)"
    stopped_picture picture "$frame" "$sprite_x" "$sprite_y"
    mv "$work/window.xwd" "$out.xwd"
    local status=0
    wait "$started" || status=$?
    started=""
    [ "$status" = 0 ] || { show_log; fail "$run: exit $status"; }
    grep -qxF "[hold] flip $taken_flip shown in the window, the game goes on" "$log" ||
        { show_log; fail "$run: no line that the game held at flip $taken_flip went on"; }
    grep -q "^demo: end after [0-9]* frames, .* 0 failures$" "$log" ||
        { show_log; fail "$run: the demo did not end by itself without failures"; }
    [ -s "$out.gif" ] || fail "$run: no GIF record"
    echo "$run: $(head -n 1 "$out.gif") in $((SECONDS - t0)) s"
}

if [ "$step" = reference ]; then
    rm -rf "$shared/program" "$reference".*
    "$folder/veskar2" --iso "$iso" --build-game-code >"$work/build.out" 2>&1 ||
        { cat "$work/build.out" >&2; fail "--build-game-code ended with $?"; }
    # Shared as the build left it, before a run writes its saves there.
    cp -r "$folder" "$shared/program"
    rm -rf "$shared/program/logs"
    one_run interp 0
    head -n 1 "$work/interp-0.gif" | grep -q "^packets [1-9][0-9]* hash [0-9a-f]\{16\}$" ||
        fail "the reference run's record: $(cat "$work/interp-0.gif")"
    cp "$work/interp-0.xwd" "$reference.xwd"
    # Written last: the other steps take a folder with a record as whole.
    cp "$work/interp-0.gif" "$reference.gif"
    exit 0
fi

engine=${step%-*}
mode=${step##*-}
one_run "$engine" "$mode"
cmp -s "$work/$engine-$mode.gif" "$reference.gif" ||
    fail "$run: the GIF packets differ from --vu1 interp's ($(tr '\n' ';' <"$work/$engine-$mode.gif"), not $(tr '\n' ';' <"$reference.gif"))"
cmp -s "$work/$engine-$mode.xwd" "$reference.xwd" ||
    fail "$run: the held picture differs from --vu1 interp's"
echo "$run: the --vu1 interp run's packets and picture"
