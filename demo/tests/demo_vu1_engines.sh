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
# and running hash) and, while the demo holds its picture still, takes the
# window with xwd once it shows the held picture (RUN_CHECK picture). The
# count, the hash and the window's bytes of every run must be those of the
# reference. Under ThreadSanitizer and AddressSanitizer
# (VX_DEMO_PICTURE=skip) the window shows frames seconds late, so there only
# the packets are compared. The whole record is compared in every mode: the
# packets' interleaving across paths too, as a worker that handed a kick over
# after the game thread's later PATH3 writes would change it.
set -euo pipefail
program=$1
compiler=$2
iso=$3
check=$4
step=$5

source "$(dirname "${BASH_SOURCE[0]}")/program_folder.sh"
need_tools xdotool xwd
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
# The program's standard output is its log.
log=$work/run.out
# How long a run may last (the program's --seconds); sanitizer builds run the
# VU1 interpreters many times slower and set a longer one.
seconds=${VX_DEMO_SECONDS:-60}

# $1: the --vu1 value; $2: the PLEXO_VU1_THREAD mode. Leaves the record in
# $work/$1-$2.gif and, when the picture is compared, the window in
# $work/$1-$2.xwd.
one_run() {
    run="--vu1 $1, mode $2"
    local out=$work/$1-$2
    rm -f "$log"
    local t0=$SECONDS
    PLEXO_VU1_THREAD=$2 VX_GIF_HASH=$out.gif "$folder/veskar2" --iso "$iso" --no-launcher \
        --no-update-check --gs cpu --vu1 "$1" --display windowed --resolution 1280x720 \
        --aspect 16:9 --fps-counter off --seconds "$seconds" >"$log" 2>"$work/run.err" &
    started=$!
    wait_for "^demo: picture held from frame" $((seconds + 6))
    if [ "${VX_DEMO_PICTURE:-}" != skip ]; then
        local held frame sprite_x sprite_y window="" pictured=no
        held=$(sed -n 's/^demo: picture held from frame \([0-9]*\), sprite \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$log")
        read -r frame sprite_x sprite_y <<<"$held"
        [ -n "${sprite_y:-}" ] || fail "$run: no held picture's line in the log"
        # Windows that come and go while the program starts make a search
        # fail now and then, so it is tried again.
        while kill -0 "$started" 2>/dev/null; do
            window=$(xdotool search --onlyvisible --name "^Veskar II PC$" 2>/dev/null | head -n 1) || true
            [ -n "$window" ] && break
            sleep 0.05
        done
        [ -n "$window" ] || { show_log; fail "$run: no window"; }
        # The window may show the held picture late, and the picture check
        # forgives the frame before it: the takes start a third of the way
        # into the hold, and the held picture is the one two takes a fifth of
        # a second apart agree on.
        wait_for "^demo: frame 120 " 30
        rm -f "$work/last.xwd"
        for attempt in $(seq 1 20); do
            grep -q "^demo: end after" "$log" && break
            xwd -id "$window" -silent -out "$out.xwd" || fail "$run: xwd could not take the window"
            if [ -f "$work/last.xwd" ] && cmp -s "$out.xwd" "$work/last.xwd" &&
                "$check" picture "$out.xwd" "$frame" "$sprite_x" "$sprite_y" >/dev/null 2>&1; then
                pictured=yes
                break
            fi
            cp "$out.xwd" "$work/last.xwd"
            sleep 0.2
        done
        [ "$pictured" = yes ] || { show_log; fail "$run: the window never showed the held picture"; }
    fi
    local status=0
    wait "$started" || status=$?
    started=""
    [ "$status" = 0 ] || { show_log; fail "$run: exit $status"; }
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
    [ ! -f "$work/interp-0.xwd" ] || cp "$work/interp-0.xwd" "$reference.xwd"
    # Written last: the other steps take a folder with a record as whole.
    cp "$work/interp-0.gif" "$reference.gif"
    exit 0
fi

engine=${step%-*}
mode=${step##*-}
one_run "$engine" "$mode"
cmp -s "$work/$engine-$mode.gif" "$reference.gif" ||
    fail "$run: the GIF packets differ from --vu1 interp's ($(tr '\n' ';' <"$work/$engine-$mode.gif"), not $(tr '\n' ';' <"$reference.gif"))"
if [ "${VX_DEMO_PICTURE:-}" != skip ]; then
    cmp -s "$work/$engine-$mode.xwd" "$reference.xwd" ||
        fail "$run: the held picture differs from --vu1 interp's"
    echo "$run: the --vu1 interp run's packets and picture"
else
    echo "$run: the --vu1 interp run's packets (the held pictures are not compared in this build: VX_DEMO_PICTURE=skip)"
fi
