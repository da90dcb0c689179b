#!/usr/bin/env bash
# The demo disc through veskar2 as a player starts it, from an empty program
# folder (the program and its compiler folder, nothing else), on an X
# server of its own (run under tests/support/with_xvfb.sh):
#   demo_end_to_end.sh VESKAR2 COMPILER_FOLDER DEMO_ISO RUN_CHECK
# 1. --build-game-code: exit 0, the three code sets and built.txt.
# 2. A normal start in a window with PLEXO_AUDIO_CAPTURE set, the Right key
#    held through xdotool while the demo reads the pad: exit 0 after the
#    demo's frames. While the demo holds its picture still, xwd takes the
#    window, which must be the scalar reference's picture (RUN_CHECK
#    picture), its mosaic tile by tile the CPU GS's; the sprite must have
#    moved right. The capture must hold the disc's tone (500 Hz) and not be
#    silent, the audio device's output the tone and the clip (1,250 Hz); the
#    card folder must hold the bytes of both saves (RUN_CHECK save,
#    second-save); the log must hold the demo's lines. While the demo holds
#    its movie's last picture the window must show it framed as movies are
#    (RUN_CHECK framing) and show ffmpeg's decode of that picture of the disc's
#    movie file (RUN_CHECK movie), and the demo must have shown as many
#    pictures as ffprobe counts in the file; while it holds the movie's first
#    picture decoded by the IPU, the window must show ffmpeg's decode of it,
#    framed as movies are;
#    at the figure scene's middle flip the window must show the figure as
#    the scene's model places its parts at that frame (RUN_CHECK figure).
# 3. Three damaged starts, each with its exit code and message, after each
#    of which the game code built in 1 is still there, byte for byte: a
#    damaged overlay (the start's build stops at the overlay split, 21), a
#    rows manifest of another release (the start's build stops at the boot
#    program's digest, 21), a truncated image (refused at the start, 2).
# The normal start's standard output goes to /dev/null, a character device,
# so the program keeps its log in logs/veskar2.log as on a console.
set -euo pipefail
program=$1
compiler=$2
iso=$3
check=$4

source "$(dirname "${BASH_SOURCE[0]}")/program_folder.sh"
source "$(dirname "${BASH_SOURCE[0]}")/window_at_flip.sh"
need_tools xdotool xwd sox python3 sha256sum ffmpeg ffprobe
program_folder "$program" "$compiler"
unset PLEXO_AUDIO_CAPTURE

code_digests() {
    (cd "$folder/game/code" && sha256sum built.txt veskar2_game.so veskar2_overlays.so veskar2_audit.so)
}

# ---- the shipped settings (VX_DEMO_SETTINGS=shipped): the Orvex GS as the
# shipped veskar2.ini sets it, at internal resolution 6 chosen in the file
# (a first start on a CPU Vulkan device would take 1x), FXAA, sharpening and
# edge AA on; the window's picture is taken when the present step says it
# shows the held frame's flip.
shipped_settings() {
    printf '%s\n' "internal_resolution = 6" "renderer = d3d11" "anti_aliasing = fxaa" \
        "edge_aa = on" "sharpening = on" >"$folder/veskar2.ini"
}

# The resolution the text is drawn at: the hardware renderer's internal one
# (6 at the shipped settings, else 1), the software renderer's native one.
text_scale() {
    if [ "${VX_DEMO_SETTINGS:-}" != shipped ] || [ "${VX_GS_RENDERER:-}" = sw ]; then
        echo 1
    else
        echo 6
    fi
}

picture_text_scale=$(text_scale)

# ---- 1. the first start's build
t0=$(date +%s.%N)
"$folder/veskar2" --iso "$iso" --build-game-code >"$work/build.out" 2>&1 ||
    { cat "$work/build.out" >&2; fail "--build-game-code ended with $?"; }
t1=$(date +%s.%N)
for f in built.txt veskar2_game.so veskar2_overlays.so veskar2_audit.so; do
    [ -s "$folder/game/code/$f" ] || fail "the build left no game/code/$f"
done
[ "$(grep -c '^dll=' "$folder/game/code/built.txt")" = 3 ] || fail "built.txt names not three code sets"
grep -q "^progress 1.0000 Built in" "$work/build.out" || fail "the build did not report its end"
code_digests >"$work/built.sha256"
echo "game code built in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"

# ---- the movie file's pictures as ffmpeg decodes them, and how many,
# ready before the demo shows them.
movie_file=$(dirname "$iso")/disc/DATA/MOVIE.PSS
movie_frames=$(movie_file_frames)
mkdir -p "$work/movie"
ffmpeg -nostdin -v error -threads 1 -i "$movie_file" -vf "scale=flags=bilinear,format=rgb24" \
    -start_number 0 -y "$work/movie/%03d.ppm" || fail "ffmpeg could not decode the movie"
movie_picture() { printf '%s/movie/%03d.ppm' "$work" "$1"; }
[ -s "$(movie_picture $((movie_frames - 1)))" ] || fail "ffmpeg decoded fewer pictures than it counts"

# ---- 2. a normal start in a window, on the GS whose picture is checked:
# the CPU GS, or with VX_DEMO_GS=orvex the Orvex GS at internal resolution 1
wav=$work/capture.wav
gs_choice=(--gs cpu)
if [ "${VX_DEMO_GS:-cpu}" = orvex ]; then
    gs_choice=(--gs orvex --internal-res 1)
    if [ "${VX_DEMO_SETTINGS:-}" = shipped ]; then
        gs_choice=(--gs orvex)
        shipped_settings
    fi
    # The validation layer writes to standard output, which the start drops:
    # its errors and warnings go to a file of their own.
    printf '%s\n' "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG" \
        "khronos_validation.report_flags = error,warn,perf" \
        "khronos_validation.log_filename = $work/validation.txt" >"$work/vk_layer_settings.txt"
    export VK_LAYER_SETTINGS_PATH=$work/vk_layer_settings.txt
fi
# The flips the window is taken at (demo_flips). The run holds the game at
# each (VX_HOLD_AT_FLIP) until the present step says the window shows it, so
# each is taken and compared however far the window lags behind the game; a
# hold that runs out fails the run. The log's lines must give the same
# flips.
demo_flips "$movie_frames"
held_flips="$figure_flip,$framing_flip,$movie_flip,$ipu_flip,$held_frame_flip"
# The audio device is SDL's disk driver, which writes what the player would
# hear: the SPU2's output and the sound bank's clips mixed.
device_sound=$work/device.raw
# A player's window closes 0.2 s after the game's end, with or without the
# pictures a GS far behind has not handed over yet; this run's window waits
# for them (the shipped settings on this machine's CPU device draw the frame
# loop seconds behind the game), so that the held picture is taken from it.
VX_HOLD_AT_FLIP=$held_flips VX_LAST_PICTURE_WAIT_MS=600000 PLEXO_AUDIO_CAPTURE=$wav SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE=$device_sound "$folder/veskar2" --iso "$iso" --no-launcher --no-update-check \
    "${gs_choice[@]}" --display windowed --resolution 1280x720 --aspect 16:9 --fps-counter off \
    >/dev/null 2>"$work/run.err" &
started=$!
# The game's window, once the demo draws (find_window). The waits end at the
# line or when the program ends; their bounds are for a hung run only (VX_DEMO_HANG_SECONDS: the sanitizer builds give the test's
# whole time, as how slow they run is the machine's).
hang=${VX_DEMO_HANG_SECONDS:-200}
wait_for "^demo: figure scene (" "$hang"
find_window
timeout "$hang" xdotool windowfocus --sync "$window" || fail "the window took no focus"
# The key goes down while the movie plays, before the frame loop reads the
# pad, and stays down until the demo stops reading it, so that the window
# sees it however seldom it polls its events.
xdotool keydown Right

# ---- the figure scene: at the middle of the scene (when the present step
# shows its flip, an event) the window must show the figure with its parts
# where the scene's model puts them at that flip's frame (RUN_CHECK figure:
# the frame whose parts fit best, its fit well apart from the next best).
scene_line=$(sed -n 's/^demo: figure scene (\([0-9]*\) frames at \([0-9]*\) fps)$/\1 \2/p' "$log")
[ "$scene_line" = "$scene_frames 30" ] ||
    fail "the figure scene played '$scene_line', not the $scene_frames frames at 30 fps held at"
scene_fps=30
{
    stop_at_flip "$figure_flip"
    figure_line=""
    attempt_until=$((SECONDS + 10))
    while :; do
        xwd -id "$window" -silent -out "$work/figure.xwd" ||
            { kill -CONT "$started"; fail "xwd could not take the window at flip $shown"; }
        figure_line=$("$check" figure "$work/figure.xwd" "$work/figure.ppm" 2>&1) && break
        [ "$SECONDS" -lt "$attempt_until" ] || break
        sleep 0.1
    done
    kill -CONT "$started"
    echo "the window showed flip $shown of the figure scene: $figure_line"
    read -r _ phase _ misfit _ next _ shift _ <<<"$figure_line"
    if [ "$shown" -le "$scene_frames" ]; then
        # Flip k shows the scene's frame k - 1, at 30 frames a second a frame
        # a step of the model's; with smooth 60 the window may show the
        # in-between half a step before it, and the program may have been
        # stopped between the next flip's present and its line, a frame on.
        # The window's scaling moves the figure by a part of a frame pixel at
        # most: a larger shift is a picture in the wrong place.
        awk -v p="${phase:-x}" -v m="${misfit:-9}" -v n="${next:-0}" -v f=$((shown - 1)) \
            -v s="${shift:-9,9}" -v fps="$scene_fps" 'BEGIN { want = fps == 30 ? f : f / 2; d = p - want
                step = fps == 30 ? 1 : 0.5
                split(s, xy, ","); sx = xy[1] < 0 ? -xy[1] : xy[1]; sy = xy[2] < 0 ? -xy[2] : xy[2]
                exit !(p != "x" && d >= -0.5 && d <= step && m < 0.5 && n > m + 0.15 &&
                    sx <= 1 && sy <= 1) }' ||
            fail "the window's figure at flip $shown is not the scene's frame $((shown - 1)): $figure_line"
    else
        fail "the window showed flip $shown, after the figure scene's (the game was held at $figure_flip)"
    fi
}

# ---- the movie: framed as movies are (a 4:3 picture between bars in the
# 16:9 window) while it plays and while its last picture is held, and that
# held picture ffmpeg's decode of that picture of the disc's movie file, not
# of the one before it. Flip k + 1 of the movie shows its picture k; the
# last picture is drawn again up to an even count of flips and then held
# for 1.5 s, with no flip until the IPU's picture. The window is taken when
# the present step says it shows the flip looked for, an event however slow
# the machine; every flip it can show then is a movie picture's, which the
# player frames whenever the window shows it.
{
    # The program is stopped at each take; the X server may still be drawing.
    stop_at_flip "$framing_flip"
    framed=no
    attempt_until=$((SECONDS + 10))
    while :; do
        xwd -id "$window" -silent -out "$work/movie.xwd" ||
            { kill -CONT "$started"; fail "xwd could not take the window at flip $shown"; }
        if "$check" framing "$work/movie.xwd" >"$work/framing.txt"; then
            framed=yes
            break
        fi
        [ "$SECONDS" -lt "$attempt_until" ] || break
        sleep 0.1
    done
    kill -CONT "$started"
    echo "the window showed flip $shown: $(cat "$work/framing.txt")"
    [ "$shown" -le "$movie_flip" ] || fail "the window showed flip $shown, past the movie's (the last is $movie_flip)"
    [ "$framed" = yes ] || fail "the window did not show the movie framed as movies are"
    # The held picture, or, when the GS was behind and the window went past
    # it (pictures are dropped while the GS has not finished the last one),
    # the IPU's that follows it, as the window shows it.
    stop_at_flip "$movie_flip"
    held=$(movie_picture $((movie_frames - 1)))
    other=$(movie_picture $((movie_frames - 2)))
    if [ "$shown" -gt "$movie_flip" ] && [ "$shown" -le $((movie_flip + 2)) ]; then
        ipu_shown=$(sed -n 's/^demo: movie picture \([0-9]*\) through the IPU, held .*/\1/p' "$log")
        [ -n "$ipu_shown" ] || { kill -CONT "$started"; fail "flip $shown is shown, and no IPU picture's line"; }
        held=$(movie_picture "$ipu_shown")
        other=$(movie_picture $((ipu_shown + 1)))
        echo "the window went past the held movie picture's flip $movie_flip to the IPU's flip $shown"
    elif [ "$shown" != "$movie_flip" ]; then
        kill -CONT "$started"
        fail "the window showed flip $shown, not a movie picture's (the held one's is $movie_flip)"
    fi
    held_shown=no
    attempt_until=$((SECONDS + 10))
    while :; do
        xwd -id "$window" -silent -out "$work/movie.xwd" ||
            { kill -CONT "$started"; fail "xwd could not take the window at flip $shown"; }
        if "$check" movie "$work/movie.xwd" "$held" "$other" >"$work/movie.txt"; then
            held_shown=yes
            break
        fi
        [ "$SECONDS" -lt "$attempt_until" ] || break
        sleep 0.1
    done
    kill -CONT "$started"
    cat "$work/movie.txt"
    [ "$held_shown" = yes ] || fail "the window's movie picture at flip $shown is not ffmpeg's, framed as movies are"
}
wait_for "^demo: movie picture [0-9]* held" "$hang"
movie_held=$(sed -n 's/^demo: movie picture \([0-9]*\) held$/\1/p' "$log")
movie_pictures=$(sed -n 's/^demo: movie 1 done (\([0-9]*\) pictures, [0-9]* flips)$/\1/p' "$log")
[ "$movie_pictures" = "$movie_frames" ] && [ "$movie_held" = $((movie_frames - 1)) ] ||
    fail "the demo showed $movie_pictures pictures and held picture $movie_held; the file holds $movie_frames"
# ---- the movie's first picture decoded again by the IPU through the
# libipu calls and held in turn, in both buffers: at the second of its two
# flips (an event; the next flip is the frame loop's, 1.5 s later) the
# window must show ffmpeg's decode of that picture of the file, not of the
# picture after it, framed as the movie library's pictures are.
wait_for "^demo: movie picture [0-9]* through the IPU, held" "$hang"
ipu_line=$(sed -n 's/^demo: movie picture \([0-9]*\) through the IPU, held (\([0-9]*\) flips)$/\1 \2/p' "$log")
read -r ipu_picture ipu_line_flips <<<"$ipu_line"
[ "${ipu_line_flips:-}" = "$ipu_flips" ] && [ "$ipu_picture" -lt $((movie_frames - 1)) ] ||
    fail "the movie picture through the IPU: '$ipu_line'"
movie_line_flips=$(sed -n 's/^demo: movie 1 done ([0-9]* pictures, \([0-9]*\) flips)$/\1/p' "$log")
[ "$movie_line_flips" = "$movie_flips" ] ||
    fail "the movie made '$movie_line_flips' flips, not the $movie_flips held at"
{
    stop_at_flip "$ipu_flip"
    # At internal resolution 1 the sprite shows the IPU's pixels as they
    # are: their mean distance from ffmpeg's is 0.80 there (0.33 for the MPEG
    # library's, which is ffmpeg's decoder), 1.03 with one entry of the intra
    # matrix wrong, which the per-pixel rule alone lets through.
    mean=()
    [ "${VX_DEMO_SETTINGS:-}" = shipped ] || mean=(0.9)
    if [ "$shown" != "$ipu_flip" ]; then
        kill -CONT "$started"
        fail "the window showed flip $shown, not the IPU's picture's flip $ipu_flip"
    fi
    echo "the window showed flip $shown, movie picture $ipu_picture through the IPU"
    stopped_picture movie "$(movie_picture "$ipu_picture")" "$(movie_picture $((ipu_picture + 1)))" "${mean[@]}"
}
wait_for "^demo: frame 0 " "$hang"
wait_for "^demo: picture held from frame" "$hang"
xdotool keyup Right
held=$(sed -n 's/^demo: picture held from frame \([0-9]*\), sprite \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$log")
read -r frame sprite_x sprite_y <<<"$held"
[ -n "${sprite_y:-}" ] || fail "no held picture's line in the log"
# The window's picture is taken when the present step says it shows the held
# frame's flip, at which the game waits for it.
[ "$frame" = "$held_frame" ] && [ "$(held_flip "$frame")" = "$held_frame_flip" ] ||
    fail "the picture held from frame $frame (flip $(held_flip "$frame")), not from the frame $held_frame held at (flip $held_frame_flip)"
picture_at_flip "$held_frame_flip" "$frame" "$sprite_x" "$sprite_y"
status=0
wait "$started" || status=$?
started=""
[ "$status" = 0 ] || { show_log; fail "the start ended with $status"; }
# Each hold ended because the window showed its flip.
for flip in ${held_flips//,/ }; do
    grep -qxF "[hold] flip $flip shown in the window, the game goes on" "$log" ||
        { show_log; fail "no line that the game held at flip $flip went on once the window showed it"; }
done
[ "$sprite_x" -gt 280 ] && [ "$sprite_y" = 300 ] ||
    fail "the Right key did not move the sprite right: it stands at $sprite_x,$sprite_y"

for line in "demo: start (" "demo: data file read (6000 bytes)" "demo: stream read (16 sectors)" \
    "demo: overlay 001_app.bin answered 52" "demo: save written and read back (64 bytes)" \
    "demo: second save written and read back (1536 bytes), the first one unchanged" \
    "demo: tone started (" "LIBSD: voice 0 keyed on" \
    "demo: clip read through the file layer (8880 bytes) and sent to libsd, voice 1" \
    "demo: movie 1 done (" "demo: Right held in the frame loop for " "demo: end after " \
    "[veskar2] run ended"; do
    grep -qF -- "$line" "$log" || { show_log; fail "no '$line' in the log"; }
done
# The mosaic's kinds of drawing, each said once when the first frame drew it.
for line in "demo: textures done" "demo: render to texture done" "demo: lines and blending done" \
    "demo: VU1 mesh done" "demo: text in two colours done"; do
    grep -qxF -- "$line" "$log" || { show_log; fail "no '$line' in the log"; }
done
if [ "${VX_DEMO_GS:-cpu}" = orvex ]; then
    # VX_GS_RENDERER=sw draws with the software renderer, which presents
    # through the same Vulkan device.
    gs_renderer=Vulkan
    [ "${VX_GS_RENDERER:-}" = sw ] && gs_renderer=software
    grep -qF "[gs] renderer: Orvex hardware GS (qngs, $gs_renderer" "$log" ||
        { show_log; fail "no Orvex $gs_renderer renderer line in the log"; }
    ! grep -qF "could not open" "$log" "$work/run.err" || { show_log; fail "the Orvex GS could not open"; }
    # The layer's own messages, and those the device's debug messenger logs.
    validation="Validation (Error|Warning|Performance Warning)|VK: debug report"
    ! grep -qE "$validation" "$log" "$work/run.err" || { show_log; fail "a validation message"; }
    if [ -f "$work/validation.txt" ] && grep -qE "$validation" "$work/validation.txt"; then
        head -c 2000 "$work/validation.txt" >&2
        fail "a validation message"
    fi
fi
# The pictures the window showed: each flip's once, the flips in the order
# the game made them (the window never steps back to an older picture), and
# their count the number of the game's flips they came from, never more.
counts=$(sed -n 's/^\[present\] pictures_shown=\([0-9]*\) flips=\([0-9]*\)$/\1 \2/p' "$log")
read -r pictures flips <<<"$counts"
[ -n "${flips:-}" ] || { show_log; fail "no pictures_shown line in the log"; }
shown_flips=$(sed -n 's/^\[present\] flip \([0-9]*\)$/\1/p' "$log" |
    awk 'NR > 1 && $1 <= last { printf "back from %d to %d; ", last, $1 } { last = $1 }
         $1 > 0 { n++ } END { printf "%d", n }')
echo "the window showed $pictures pictures of the game's $flips flips (its flip lines after the first picture: $shown_flips)"
[ "$pictures" -le "$flips" ] || fail "$pictures pictures shown for $flips flips"
[ "$shown_flips" = "$pictures" ] ||
    fail "the present step's flip lines ($shown_flips) and its count of pictures ($pictures) differ"
# The SDK call traces stay out of the player's log while the diagnostics
# setting is off (its default).
traces='\[sceDmaSend|\[sceCdSearchFile|\[SIF module\]|\[SifInitRpc\]|\[MC\] |\[mc:open\]|Loading segment|PS2 GsSetCrt|\[sceCdSt(Start|Read)\]'
if grep -qE "$traces" "$log"; then
    grep -E "$traces" "$log" | head -n 5 >&2
    fail "SDK call traces in the log with the diagnostics setting off"
fi
if grep -q "demo: FAILED" "$log"; then
    grep "demo: FAILED" "$log" >&2
    fail "the demo reports failures"
fi
grep -q "^demo: end after [0-9]* frames, .* 0 failures$" "$log" || fail "the demo's last line"

# The tone: the capture runs as long as the demo (its frames at 60 a second),
# is loud, and read below its harmonics sox's rough frequency is the tone's.
seconds=$(sox --i -D "$wav")
awk -v s="$seconds" 'BEGIN { exit !(s >= 2.5) }' || fail "the capture holds $seconds s"
rms=$(sox "$wav" -n trim 1.0 1.0 stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
hz=$(sox "$wav" -n remix 1 trim 1.0 1.0 lowpass 1000 stat 2>&1 | awk '/Rough/ {print $3}')
echo "capture: $seconds s, RMS $rms, about $hz Hz"
awk -v r="$rms" 'BEGIN { exit !(r >= 0.1) }' || fail "the capture is silent (RMS $rms)"
awk -v f="$hz" 'BEGIN { exit !(f >= 480 && f <= 520) }' || fail "the capture's tone is at $hz Hz"

# The clip: the sound bank plays it beside the SPU2, so the device's output
# holds it and the SPU2's capture does not; the tone is in both. Each is
# looked for by its band's peak, as the clip plays for a fraction of the run.
band_peak() { # $1 sox input arguments, $2 low and $3 high edge in Hz
    # shellcheck disable=SC2086
    sox $1 -n remix 1 sinc "$2-$3" stat 2>&1 | awk '/Maximum amplitude/ {print $3}'
}
device_input="-t raw -r 48000 -e signed -b 16 -c 2 $device_sound"
[ -s "$device_sound" ] || fail "the audio device wrote nothing"
clip_device=$(band_peak "$device_input" 1150 1350)
clip_capture=$(band_peak "$wav" 1150 1350)
tone_device=$(band_peak "$device_input" 450 550)
echo "device output: clip band peak $clip_device (the SPU2 capture's $clip_capture), tone band peak $tone_device"
awk -v d="$clip_device" -v c="$clip_capture" 'BEGIN { exit !(d >= 0.05 && d >= 4 * c) }' ||
    fail "the device's output holds no clip (1,250 Hz)"
awk -v t="$tone_device" 'BEGIN { exit !(t >= 0.05) }' || fail "the device's output holds no tone"

"$check" save "$folder/game/disc/mc0/BASLUS-29713DEMO/DEMO.SAV" || fail "the save"
"$check" second-save "$folder/game/disc/mc0/BASLUS-29713DEMO/DEMO2.SAV" || fail "the second save"
# The cards live beside the boot program only: no empty card folders beside
# the program.
for card in mc0 mc1; do
    [ ! -e "$folder/$card" ] || fail "an empty $card folder beside the program"
done

# ---- 3. damaged starts
# A copy of the image with one byte of a root file changed at $3, or cut
# short at that file's start plus $3 when $4 is "cut".
damaged() {
    python3 - "$iso" "$1" "$2" "$3" "${4:-}" <<'EOF'
import shutil, struct, sys
source, target, name, offset, how = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
shutil.copyfile(source, target)
with open(target, "r+b") as f:
    f.seek(16 * 2048 + 156)
    root = f.read(34)
    lba, size = struct.unpack_from("<I", root, 2)[0], struct.unpack_from("<I", root, 10)[0]
    f.seek(lba * 2048)
    records = f.read(size)
    at, found = 0, None
    while at < len(records):
        length = records[at]
        if length == 0:
            at = (at // 2048 + 1) * 2048
            continue
        n = records[at + 32]
        if records[at + 33:at + 33 + n].decode("ascii").split(";")[0] == name:
            found = struct.unpack_from("<I", records, at + 2)[0]
        at += length
    if found is None:
        sys.exit(name + " is not in the image's root")
    if how == "cut":
        f.truncate(found * 2048 + offset)
    else:
        f.seek(found * 2048 + offset)
        byte = f.read(1)[0]
        f.seek(found * 2048 + offset)
        f.write(bytes([byte ^ 0x5A]))
EOF
}

# $1: what; $2: the expected exit code; $3: a text the log must hold; the
# rest: the start's arguments.
damaged_start() {
    local what=$1 code=$2 text=$3 status=0
    shift 3
    rm -f "$log"
    "$folder/veskar2" "$@" >"$work/damaged.out" 2>"$work/damaged.err" || status=$?
    [ "$status" = "$code" ] || { cat "$work/damaged.out" "$work/damaged.err" >&2; show_log; fail "$what: exit $status, not $code"; }
    grep -qF -- "$text" "$log" "$work/damaged.out" "$work/damaged.err" || { show_log; fail "$what: no '$text'"; }
    code_digests | cmp -s - "$work/built.sha256" || fail "$what: the earlier game code was lost"
    echo "$what: exit $status, '$text'; the earlier game code is still there"
}

not_us="This is not the US Veskar II disc (SLUS-29713). Veskar II PC needs a disc image of the US release."

# The game code is built again only when it is stale, and only that build
# reads the overlays: a compiler folder of a newer release (its manifest
# differs) makes the start build. The overlay 001_app.bin is in the
# archive's third sector; 130 is in its code.
cp "$folder/compiler/manifest.txt" "$work/manifest.kept"
echo "# a newer release" >>"$folder/compiler/manifest.txt"
damaged "$work/overlay.iso" LINKDATA.BNS $((2 * 2048 + 130))
damaged_start "damaged overlay" 21 "$not_us (001_app.bin differs)" \
    --iso "$work/overlay.iso" --no-launcher --no-update-check --display windowed
cp "$work/manifest.kept" "$folder/compiler/manifest.txt"

# Another release's compiler folder, whole in itself: its rows manifest pins
# another boot program, and the compiler manifest lists that manifest.
cp -r "$folder/compiler" "$work/compiler.kept"
rows=$folder/compiler/rows/manifest.json
python3 - "$rows" <<'EOF'
import hashlib, json, sys
with open(sys.argv[1]) as f:
    manifest = json.load(f)
manifest["boot_elf_sha256"] = hashlib.sha256(b"another release").hexdigest()
with open(sys.argv[1], "w") as f:
    json.dump(manifest, f, indent=2)
EOF
digest=$(sha256sum "$rows" | cut -d' ' -f1)
sed -i "s|^[0-9a-f]\{64\} rows/manifest.json$|$digest rows/manifest.json|" "$folder/compiler/manifest.txt"
grep -q "^$digest rows/manifest.json$" "$folder/compiler/manifest.txt" || fail "the compiler manifest"
damaged_start "rows manifest of another release" 21 \
    "$not_us (this build accepts only the project's demo disc)" \
    --iso "$iso" --no-launcher --no-update-check --display windowed
rm -rf "$folder/compiler"
mv "$work/compiler.kept" "$folder/compiler"

# Cut inside LINKDATA.BNS: the image is shorter than the volume it states.
damaged "$work/cut.iso" LINKDATA.BNS 4096 cut
damaged_start "truncated image" 2 \
    "The disc image $work/cut.iso cannot be used: the file is incomplete (shorter than the disc it describes)." \
    --iso "$work/cut.iso" --no-launcher --no-update-check
echo "the demo disc ran end to end"
