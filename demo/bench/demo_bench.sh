#!/usr/bin/env bash
# Figures of the demo disc under veskar2, from an empty program folder, on
# an X server of its own:
#   tests/support/with_xvfb.sh demo/bench/demo_bench.sh VESKAR2 COMPILER_FOLDER DEMO_ISO
# (from a dev build: build/dev/bin/veskar2 build/dev/bin/compiler
# build/dev/demo/demo.iso).
# - The first start's game-code build (--build-game-code): the wall time
#   between each two of its progress lines (a step's line comes when it
#   starts; a translation's or compilation's "k of n" when its k-th job ends).
# - A later start: the time until the demo's first line.
# - A run in a window on each GS (the CPU GS, the Orvex GS at internal
#   resolution 1, its software renderer, and at the shipped settings):
#   pictures the window showed against the game's flips, new pictures a
#   second in the figure scene, readback time per picture, frames (vertical
#   blanks) a second, the time from the demo's last frame to the window's
#   close,
#   EE cycles a second against the console's 294.912 MHz, and what each
#   group of the program's threads spent of the CPU for each frame between
#   the demo's frames 0 and 120 (read from /proc). The EE keeps the
#   console's clock (it waits for each vertical blank), so the figures
#   that tell the headroom are the game thread's and the GS threads' CPU
#   time per frame against the 16.7 ms a frame lasts.
# With VX_BENCH_LOGS set to a folder, each run's log is kept there.
set -euo pipefail
program=$1
compiler=$2
iso=$3

source "$(dirname "${BASH_SOURCE[0]}")/../tests/program_folder.sh"
program_folder "$program" "$compiler"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ---- the first start's build, step by step
echo "== the first start's game-code build"
start=$(now)
previous=$start
step="the start"
while IFS= read -r line; do
    case $line in
    progress*)
        t=$(now)
        echo "  $(elapsed "$previous" "$t") s  $step -> ${line#progress * }"
        previous=$t
        step=${line#progress * }
        ;;
    esac
done < <("$folder/veskar2" --iso "$iso" --build-game-code 2>&1)
t=$(now)
echo "  $(elapsed "$previous" "$t") s  $step -> the program's end"
echo "  $(elapsed "$start" "$t") s  in all"

# User and system ticks of a /proc stat line, counted after the name in
# brackets, which may hold spaces ("qngs GS thread"); nothing for a thread
# or process that has ended.
stat_ticks() {
    local line
    line=$(cat "$1" 2>/dev/null) || return 0
    awk '{ print $12 + $13 }' <<<"${line##*) }"
}

# Per-thread CPU ticks of the running program, summed by thread name (its
# spaces made underscores); a thread that ends while it is read counts no
# more.
cpu_by_name() {
    local name ticks
    for task in /proc/"$1"/task/*; do
        name=$(cat "$task/comm" 2>/dev/null) || continue
        ticks=$(stat_ticks "$task/stat")
        [ -n "$name" ] && [ -n "$ticks" ] || continue
        echo "${name// /_} $ticks"
    done | sed 's/^llvmpipe-[0-9]* /llvmpipe /' |
        awk '{ t[$1] += $2; n[$1] += 1 } END { for (k in t) print k, t[k], n[k] }' | sort
}

wait_for() {
    until [ -f "$log" ] && grep -q -- "$1" "$log"; do
        kill -0 "$started" 2>/dev/null || { echo "the program ended early" >&2; exit 1; }
        sleep 0.01
    done
}

# One start with the game code built, in a window, on the GS the arguments
# choose ($1 names it): the CPU time per frame by thread group, the pictures
# the window showed against the game's flips, new pictures a second in the
# figure scene (its flips are the run's first; it lasts 6 s at 30 frames a
# second), the Orvex GS's readback time, frames and EE cycles a second.
run_with() {
    local name=$1
    shift
    echo "== a start with the game code built, in a window, $name"
    local start
    start=$(now)
    rm -f "$log"
    "$folder/veskar2" --iso "$iso" --no-launcher --no-update-check --display windowed \
        --resolution 1280x720 --aspect 16:9 --fps-counter off "$@" >/dev/null 2>&1 &
    started=$!
    wait_for "^demo: start"
    echo "  $(elapsed "$start" "$(now)") s  from the start to the demo's first line"
    wait_for "^demo: frame 0 "
    cpu_by_name "$started" >"$work/cpu0"
    # The process's own figure counts the threads that have ended too.
    local all0 all120
    all0=$(stat_ticks "/proc/$started/stat")
    wait_for "^demo: frame 120 "
    cpu_by_name "$started" >"$work/cpu120"
    all120=$(stat_ticks "/proc/$started/stat")
    # The window closes right before the run loop's last line.
    wait_for "^demo: end after "
    local last_frame
    last_frame=$(now)
    wait_for "^\[run\] exiting loop"
    echo "  $(elapsed "$last_frame" "$(now)") s  from the demo's last frame to the window's close"
    wait "$started"
    started=""
    echo "  $(elapsed "$start" "$(now)") s  from the start to the program's end"
    if [ -n "${VX_BENCH_LOGS:-}" ]; then
        mkdir -p "$VX_BENCH_LOGS"
        cp "$log" "$VX_BENCH_LOGS/$(tr -c 'A-Za-z0-9\n' _ <<<"$name").log"
    fi
    local ticks
    ticks=$(getconf CLK_TCK)
    echo "  CPU time per frame over frames 0-120, by thread of both moments (the frame lasts 16.7 ms):"
    join "$work/cpu0" "$work/cpu120" | awk -v hz="$ticks" '{
        printf "    %-14s %6.2f ms a frame (%d thread%s)\n", $1, ($4 - $2) * 1000 / hz / 120, $5,
               $5 == 1 ? "" : "s" }'
    # A program that ended before it was read again has no whole figure.
    [ -z "$all0" ] || [ -z "$all120" ] || awk -v a="$all0" -v b="$all120" -v hz="$ticks" 'BEGIN {
        printf "    %-14s %6.2f ms a frame (the whole process)\n", "all", (b - a) * 1000 / hz / 120 }'
    local scene
    scene=$(sed -n 's/^demo: figure scene (\([0-9]*\) frames at [0-9]* fps)$/\1/p' "$log")
    grep -o "\[present\] pictures_shown=.*" "$log" | sed 's/^/  /'
    sed -n 's/^\[present\] flip \([0-9]*\)$/\1/p' "$log" | awk -v n="${scene:-0}" '
        $1 < n { k++ } END { printf "  %.1f new pictures a second in the figure scene\n", k / 6 }'
    grep -o "readbacks=[0-9]* readback_ms_avg=[0-9.]*" "$log" | sed 's/^/  /' || true
    # The Orvex GS's GPU time of each output pass (VX_FRAME_TIMING), over
    # the run's five-second reports: ms a run and runs a vsync.
    grep -o "\[timing:gpu\] .*" "$log" | awk '
        {
            n = 0
            for (i = 2; i <= NF; i++) {
                split($i, kv, "=")
                if (kv[1] == "vsyncs") n = kv[2]
            }
            vs += n
            for (i = 2; i <= NF; i++) {
                split($i, kv, "=")
                if (kv[1] == "busy_ms") {
                    busy += kv[2] * n
                } else if (kv[1] ~ /_ms$/) {
                    split(kv[2], mr, "/")
                    name = substr(kv[1], 1, length(kv[1]) - 3)
                    if (!(name in ms)) order[++count] = name
                    ms[name] += mr[1] * mr[2]
                    runs[name] += mr[2]
                }
            }
        }
        END {
            if (vs == 0) exit
            printf "  GPU time a vsync over %d vsyncs: %.2f ms in all\n", vs, busy / vs
            for (k = 1; k <= count; k++) {
                name = order[k]
                if (runs[name] > 0)
                    printf "    %-14s %7.3f ms a run, %.2f runs a vsync\n", name, ms[name] / runs[name], runs[name] / vs
            }
        }' || true
    stats=$(grep -o "\[veskar2\] stats .*" "$log")
    echo "  $stats"
    awk '{
        for (i = 1; i <= NF; i++) {
            split($i, kv, "=")
            if (kv[1] == "seconds") s = kv[2]
            if (kv[1] == "vsync") v = kv[2]
            if (kv[1] == "ee_cycles") c = kv[2]
        }
        printf "  %.1f frames a second; %.1f M EE cycles a second, %.3f of the console'"'"'s 294.912 MHz\n",
               v / s, c / s / 1e6, c / s / 294.912e6
    }' <<<"$stats"
}

# The Orvex runs time their GPU passes.
export VX_FRAME_TIMING=1
run_with "the CPU GS" --gs cpu
run_with "the Orvex GS at internal resolution 1" --gs orvex --internal-res 1
VX_GS_RENDERER=sw run_with "the Orvex software renderer" --gs orvex --internal-res 1
# The shipped settings: internal resolution 6 chosen in veskar2.ini, FXAA,
# sharpening and edge AA.
printf '%s\n' "internal_resolution = 6" "renderer = d3d11" "anti_aliasing = fxaa" \
    "edge_aa = on" "sharpening = on" >"$folder/veskar2.ini"
run_with "the Orvex GS at the shipped settings (internal resolution 6)" --gs orvex
rm -f "$folder/veskar2.ini"
