#!/usr/bin/env bash
# Smooth 60 on screen: the demo disc's figure scene through veskar2 in player
# mode on the Orvex GS (smooth 60 on by default there), on an X server of its
# own (run under tests/support/with_xvfb.sh):
#   demo_smooth60.sh VESKAR2 COMPILER_FOLDER DEMO_ISO RUN_CHECK
# 1. The scene at 30 fps with the events file (VX_FIG_EVENTS), the wait split
#    and engine2's timing lines on, and each middle vsync waiting for its
#    in-between (VX_FIG_WAIT_IN_BETWEEN: for the VU1 worker, the drawer that
#    took the frame and the GS thread, not for a clock): every middle vsync
#    of the scene shows its in-between ('M'); the run ends 0 with
#    the figure present, engine2 ("[engine2] on", its exit line with no
#    fallback, "[e2t]") and wait-split report lines, and no "[engine2]
#    fallback" line.
# 2. The scene at 60 fps (Up held while the demo reads the pad at its start;
#    made again, at most five times, when the demo read the pad first).
# During both scenes the window is taken again and again with xwd; RUN_CHECK
# figure tells which half-frame step of the scene each take shows, from where
# the figure's parts stand. Each in-between of the 30 fps run (a take at a
# step between two frames) that the 60 fps run took too must equal that take
# in every pixel not within one pixel of an edge (RUN_CHECK same), and differ
# from it in at most a fiftieth as many pixels as from the 60 fps run's takes
# of the steps beside it. Which steps a run takes is chance (as many takes as
# xwd manages in the scene's seconds, fewer on a busy machine): until both
# kinds of comparison have been made the 60 fps run is made again, at most
# four times in all, each adding the steps it took to those of the runs
# before.
# The demo's text (frame loop only) is not looked at. A validation message
# fails the run, as in the other runs on the Orvex GS.
set -euo pipefail
program=$1
compiler=$2
iso=$3
check=$4

source "$(dirname "${BASH_SOURCE[0]}")/program_folder.sh"
# find_window
source "$(dirname "${BASH_SOURCE[0]}")/window_at_flip.sh"
need_tools xdotool xwd awk
program_folder "$program" "$compiler"

"$folder/veskar2" --iso "$iso" --build-game-code >"$work/build.out" 2>&1 ||
    { cat "$work/build.out" >&2; fail "--build-game-code ended with $?"; }

# The validation layer, when a run asks for it, logs to a file of its own.
printf '%s\n' "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG" \
    "khronos_validation.report_flags = error,warn,perf" \
    "khronos_validation.log_filename = $work/validation.txt" >"$work/vk_layer_settings.txt"
export VK_LAYER_SETTINGS_PATH=$work/vk_layer_settings.txt

# $1: the run's name (30 or 60). Starts the program, takes the window while
# the figure scene plays and leaves in $work/$1/ one frame a step seen
# (step_<phase>.ppm) and the list of takes (takes.txt: phase, misfit, next).
one_run() {
    run="the $1 fps run"
    local out=$work/$1
    mkdir -p "$out"
    rm -f "$log" "$work/validation.txt"
    local env=()
    if [ "$1" = 30 ]; then
        env=(VX_FIG_EVENTS="$work/events.txt" VX_WAIT_SPLIT=1 VX_FIG_E2_TIMING=1
            VX_FIG_WAIT_IN_BETWEEN=1)
    fi
    if [ "$1" = 60 ]; then
        # Up goes down before the program starts: the demo reads the pad soon
        # after its window shows, and a window that takes the focus takes
        # the keys already held.
        xdotool keydown Up
    fi
    env "${env[@]}" "$folder/veskar2" --iso "$iso" --no-launcher --no-update-check \
        --gs orvex --internal-res 1 --display windowed --resolution 1280x720 --aspect 16:9 \
        --fps-counter off >/dev/null 2>"$work/run.err" &
    started=$!
    find_window
    if [ "$1" = 60 ]; then
        # Up held while the demo reads the pad before the scene: pressed again
        # once the window has the focus, so that it sees the press itself.
        timeout 10 xdotool windowfocus --sync "$window" || fail "$run: the window took no focus"
        xdotool keyup Up keydown Up
    fi
    wait_for "^demo: figure scene (" 200
    if [ "$1" = 60 ]; then
        xdotool keyup Up
        # On a busy machine the demo may read the pad before the window has
        # the key: then the scene plays at 30 fps, and the run is made again.
        if grep -q "^demo: figure scene ([0-9]* frames at 30 fps)$" "$log"; then
            kill "$started" 2>/dev/null || true
            wait "$started" 2>/dev/null || true
            started=""
            echo "$run: the demo read the pad before Up was down; again"
            return 3
        fi
    fi
    grep -q "^demo: figure scene ([0-9]* frames at $1 fps)$" "$log" ||
        fail "$run: the scene did not play at $1 fps: $(grep '^demo: figure scene (' "$log")"
    # The takes are read once the run is over, so that they follow each
    # other as closely as xwd allows.
    local takes=0
    while [ "$takes" -lt 1000 ] && ! grep -q "^demo: figure scene done" "$log"; do
        xwd -id "$window" -silent -out "$out/take_$takes.xwd" 2>/dev/null || break
        takes=$((takes + 1))
    done
    local status=0
    wait "$started" || status=$?
    started=""
    [ "$status" = 0 ] || { show_log; fail "$run: the start ended with $status"; }
    grep -q "^demo: end after [0-9]* frames, .* 0 failures$" "$log" ||
        { show_log; fail "$run: the demo did not end by itself without failures"; }
    grep -qF "[gs] renderer: Orvex hardware GS (qngs, Vulkan" "$log" ||
        { show_log; fail "$run: no Orvex Vulkan renderer line in the log"; }
    ! grep -qF "could not open" "$log" "$work/run.err" || { show_log; fail "$run: the Orvex GS could not open"; }
    local validation="Validation (Error|Warning|Performance Warning)|VK: debug report"
    ! grep -qE "$validation" "$log" "$work/run.err" || { show_log; fail "$run: a validation message"; }
    if [ -f "$work/validation.txt" ] && grep -qE "$validation" "$work/validation.txt"; then
        head -c 2000 "$work/validation.txt" >&2
        fail "$run: a validation message"
    fi
    : >"$out/takes.txt"
    local take line
    for take in "$out"/take_*.xwd; do
        [ -f "$take" ] || continue
        if line=$("$check" figure "$take" "$work/take.ppm" 2>&1); then
            read -r _ phase _ misfit _ next _ <<<"$line"
            echo "$phase $misfit $next" >>"$out/takes.txt"
            # A step is told only when its fit stands well apart from the
            # next best's.
            if awk -v m="$misfit" -v n="$next" 'BEGIN { exit !(m < 0.5 && n > m + 0.15) }' &&
                [ ! -f "$out/step_$phase.ppm" ]; then
                mv "$work/take.ppm" "$out/step_$phase.ppm"
            fi
        fi
        rm -f "$take"
    done
    rm -f "$work/take.ppm"
    cp "$log" "$out/log.txt"
    echo "$run: $takes takes of the window, $(ls "$out" | grep -c '^step_') steps told apart"
}

# The scene's in-betweens are decided only while the game's frames keep
# two vsyncs each: a frame that misses its vsyncs (the game thread held up,
# a GS stall on a busy machine) costs the two after it their decisions and
# may cost the frame before its drawer. Such a run is made again, at most
# five times in all; the run that kept its pace is judged, and every one of
# its middle vsyncs must show its in-between.
events=$work/events.txt
for runs_30 in 1 2 3 4 5; do
    rm -rf "$work/30"
    one_run 30
    [ -f "$events" ] || fail "no events file"
    scene_frames=$(sed -n 's/^demo: figure scene (\([0-9]*\) frames at 30 fps)$/\1/p' "$work/30/log.txt")
    [ -n "$scene_frames" ] || fail "no line of the figure scene at 30 fps in the 30 fps run's log"
    last=$((scene_frames - 3))
    # The frame reports begin at the eighth flip, so a pace lost at the
    # scene's start shows only as frames that got no decision.
    paced=$(awk -v last="$last" '
        /^R / && $2 >= 2 && $2 <= last && $3 == "." { n++ }
        /^I / && $4 >= 2 && $4 <= last { decided[$4] = 1 }
        END { for (k = 2; k <= last; k++) if (!(k in decided)) n++; print n + 0 }' "$events")
    [ "$paced" = 0 ] && break
    echo "the 30 fps run lost its pace at $paced of the scene's frames; again"
done
# ---- the 30 fps run's report
[ -f "$events" ] || fail "no events file"
head -n 1 "$events" | grep -qx "# I unix_ms vsync frame outcome tail ready_ms_before | R frame reason" ||
    fail "the events file's first line: $(head -n 1 "$events")"
decisions=$(grep -c "^I " "$events" || true)
shown=$(grep -c "^I [0-9]* [0-9]* [0-9]* M " "$events" || true)
letters=$(awk '/^I / { n[$5]++ } END { for (l in n) printf "%s %d  ", l, n[l] }' "$events")
echo "events: $decisions middle-vsync decisions ($letters)"
# Frame k's in-between is decided at the middle vsync after flip k + 2, once
# two frames in a row kept two vsyncs each, so the scene's 180 frames give
# about 178 decisions (a frame that misses its two vsyncs on a busy machine
# costs the next two theirs); the movie after it, at 29.97 pictures a second,
# gives one for each of its flips at most, and the frame loop, which flips
# every vsync, none. Each middle vsync waited for its in-between, so the
# scene's, frames 2 to the last but two (the last frame's middle vsync has
# no next frame to blend with), must all show it, however fast the machine.
movie_flips=$(sed -n 's/^demo: movie 1 done ([0-9]* pictures, \([0-9]*\) flips)$/\1/p' "$work/30/log.txt")
[ -n "$movie_flips" ] || fail "no movie's line in the 30 fps run's log"
# The movie's picture through the IPU, shown after it, flips twice more.
ipu_flips=$(sed -n 's/^demo: movie picture [0-9]* through the IPU, held (\([0-9]*\) flips)$/\1/p' "$work/30/log.txt")
[ -n "$ipu_flips" ] || fail "no line of the movie picture through the IPU in the 30 fps run's log"
movie_flips=$((movie_flips + ipu_flips))
[ "$decisions" -le $((180 + movie_flips)) ] ||
    fail "$decisions middle-vsync decisions, more than the scene's frames and the movie's flips"
echo "$shown of the $decisions middle vsyncs showed an in-between"
held_back=$(awk -v last="$last" '/^I / && $4 >= 2 && $4 <= last && $5 != "M" { printf "frame %d %s; ", $4, $5 }' "$events")
scene_shown=$(awk -v last="$last" '/^I / && $4 >= 2 && $4 <= last && $5 == "M" { n++ } END { print n + 0 }' "$events")
echo "the scene's middle vsyncs (frames 2 to $last): $scene_shown showed their in-between"
[ -z "$held_back" ] || fail "middle vsyncs of the scene without their in-between: $held_back"
[ "$scene_shown" = $((last - 1)) ] ||
    fail "$scene_shown of the scene's $((last - 1)) middle vsyncs were decided and shown"
grep -qxF "[figpresent] each middle vsync waits for its in-between (VX_FIG_WAIT_IN_BETWEEN)" "$work/30/log.txt" ||
    fail "the 30 fps run's middle vsyncs did not wait for their in-betweens"
# How long the shown pictures had been ready when their middle vsync came:
# the middle one, and the least that 99 % of them had.
awk '/^I / && $5 == "M" { print $7 }' "$events" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR) printf "shown pictures ready before their middle vsync: p50 %.2f ms, 99 %% at least %.2f ms (%d)\n",
                         v[int((NR - 1) * 0.5) + 1], v[int((NR - 1) * 0.01) + 1], NR }'
err=$work/30/log.txt
grep -q "^\[figpresent\] vsync=[0-9]* flips=[0-9]* shown in-between=[1-9]" "$err" ||
    fail "no [figpresent] line with in-betweens shown"
for line in "[figlate] " "[figtail] rule=new" "[figsafe] " "[figseq] " "[engine2] on: " \
    "[waitsplit] periods " "[waitsplit] replay side:" "[waitsplit] jit memo: " "[e2t] frame="; do
    grep -qF -- "$line" "$err" || fail "no '$line' line"
done
grep -q "^\[engine2\] exit: jobs [1-9][0-9]*, drawn [1-9].*, fallbacks 0$" "$err" ||
    fail "engine2's exit line: $(grep '^\[engine2\] exit' "$err" || echo none)"
! grep -q "^\[engine2\] fallback" "$err" || fail "$(grep '^\[engine2\] fallback' "$err" | head -n 1)"

# The 60 fps run, made again when the demo read the pad before Up was down.
run_60() {
    local attempt status
    for attempt in 1 2 3 4 5; do
        status=0
        one_run 60 || status=$?
        [ "$status" = 3 ] || break
    done
    [ "$status" = 0 ] || fail "the 60 fps run: the demo never saw Up held at the scene's start"
}
# ---- the pictures: each in-between step both runs saw
# Away from edges two steps next to each other look alike too (the parts
# move less than a pixel a step), so an in-between must also differ from its
# own step's picture in far fewer pixels than from the steps beside it.
differing() { sed -n 's/^\([0-9]*\) pixels differ.*/\1/p' "$1"; }
# Compares every in-between both runs saw so far: pairs and controls count
# them, reports holds a line for each; a mismatch fails at once.
compare_steps() {
    local taken phase reference own report beside other
    pairs=0
    controls=0
    reports=""
    for taken in "$work"/30/step_*.5.ppm; do
        [ -f "$taken" ] || continue
        phase=${taken##*/step_}
        phase=${phase%.ppm}
        reference=$work/60/step_$phase.ppm
        [ -f "$reference" ] || continue
        "$check" same "$taken" "$reference" >"$work/same.txt" ||
            fail "the in-between at step $phase differs from the 60 fps run's: $(cat "$work/same.txt")"
        own=$(differing "$work/same.txt")
        pairs=$((pairs + 1))
        report="step $phase: $(cat "$work/same.txt")"
        for beside in $(awk -v p="$phase" 'BEGIN { printf "%.1f %.1f", p - 0.5, p + 0.5 }'); do
            [ -f "$work/60/step_$beside.ppm" ] || continue
            "$check" same "$taken" "$work/60/step_$beside.ppm" >"$work/beside.txt" || true
            other=$(differing "$work/beside.txt")
            [ "$other" -ge $((50 * (own + 1))) ] ||
                fail "$report, but against step $beside only $other"
            report="$report; against step $beside $other"
            controls=$((controls + 1))
        done
        reports+="$report"$'\n'
    done
}
for runs_60 in 1 2 3 4; do
    run_60
    compare_steps
    if [ "$pairs" -ge 1 ] && [ "$controls" -ge 1 ]; then
        break
    fi
    echo "after $runs_60 runs at 60 fps: $pairs in-betweens seen in both runs, $controls steps beside them; the 60 fps run again"
done
printf '%s' "$reports"
echo "$pairs in-betweens equal the 60 fps run's pictures of their steps; $controls comparisons with the steps beside them differ fifty times more or further"
[ "$pairs" -ge 1 ] || fail "no in-between step was seen in both runs"
[ "$controls" -ge 1 ] || fail "no step beside an in-between was seen in the 60 fps run"
echo "smooth 60 showed its in-betweens on screen"
