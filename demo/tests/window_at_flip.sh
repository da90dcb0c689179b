# Sourced by the demo's window checks, after program_folder.sh: the flips at
# which the demo's pictures stand, and the taking of the window once the
# present step says it shows one of them. The caller sets log (the log the
# present step's lines reach), started (the program), window (its X window,
# find_window), check (RUN_CHECK) and hang (the bound of a wait, for a hung run only).

# Sets window to the game's window once it shows, while the program runs:
# windows that come and go while the program starts make a search fail now
# and then, so it is tried again.
find_window() {
    window=""
    while kill -0 "$started" 2>/dev/null; do
        window=$(xdotool search --onlyvisible --name "^Veskar II PC$" 2>/dev/null | head -n 1) || true
        if [ -n "$window" ] && xdotool getwindowname "$window" >/dev/null 2>&1; then
            return 0
        fi
        window=""
        sleep 0.05
    done
    show_log
    fail "${run:+$run: }no window"
}

# The flips the window is taken at, known before the start from the demo's
# own numbers (demo/game), for a movie file of $1 pictures: the figure
# scene's 180 frames at 30 fps (no key is down as it starts) and its middle
# flip, the movie's pictures (their count made even by the last one drawn
# again), the IPU picture's two flips and the frame loop's picture held from
# its frame 90. Each of the demo's frames ends with a swap of its two
# buffers, and the first swap shows the buffer already on display, so frame
# k of a part is that part's flip k.
demo_flips() {
    movie_frames=$1
    scene_frames=180
    figure_flip=$((scene_frames / 2))
    movie_flips=$((movie_frames + movie_frames % 2))
    framing_flip=$((scene_frames + movie_frames / 2))
    movie_flip=$((scene_frames + movie_flips))
    ipu_flips=2
    ipu_flip=$((movie_flip + ipu_flips))
    held_frame=90
    held_frame_flip=$((ipu_flip + held_frame))
}

# The pictures of the disc's movie file as ffprobe counts them.
movie_file_frames() {
    local movie_file count
    movie_file=$(dirname "$iso")/disc/DATA/MOVIE.PSS
    [ -s "$movie_file" ] || fail "no movie file $movie_file"
    count=$(ffprobe -v error -threads 1 -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$movie_file")
    [ -n "$count" ] && [ "$count" -gt 1 ] || fail "ffprobe counts no pictures in the movie"
    echo "$count"
}

# The flip of the frame loop's frame $1 from the log's lines of the parts
# before it.
held_flip() {
    local scene movie ipu
    scene=$(sed -n 's/^demo: figure scene (\([0-9]*\) frames at [0-9]* fps)$/\1/p' "$log")
    [ -n "$scene" ] || fail "no figure scene's line in the log"
    movie=$(sed -n 's/^demo: movie 1 done ([0-9]* pictures, \([0-9]*\) flips)$/\1/p' "$log")
    [ -n "$movie" ] || fail "no movie's line in the log"
    ipu=$(sed -n 's/^demo: movie picture [0-9]* through the IPU, held (\([0-9]*\) flips)$/\1/p' "$log")
    [ -n "$ipu" ] || fail "no line of the movie picture through the IPU in the log"
    echo $((scene + movie + ipu + $1))
}

# Waits until the present step has shown a picture of flip $1 or later and
# stops the program ($shown: the flip the window shows). The log is followed
# as it grows, so the program is stopped within moments of the line: a
# game's last picture may be shown just before the window closes. The wait
# is for the line alone: its bound tells a hung run only.
stop_at_flip() {
    local flip=$1 line number
    shown=""
    while IFS= read -r line; do
        number=${line#"[present] flip "}
        if [ "$number" != "$line" ] && [ "$number" -ge "$flip" ] 2>/dev/null; then
            shown=$number
            break
        fi
    done < <(timeout "$hang" tail -n +1 -F --pid="$started" "$log" 2>/dev/null)
    [ -n "$shown" ] || { show_log; fail "${run:+$run: }the window never showed flip $flip or a later one"; }
    kill -STOP "$started" 2>/dev/null || { show_log; fail "${run:+$run: }the program ended at flip $shown"; }
    # The window shows the last flip the present step logged, which may be a
    # later one when the line came before this wait began.
    shown=$(sed -n 's/^\[present\] flip //p' "$log" | tail -n 1)
}

# With the program stopped, takes the window into $work/window.xwd and lets
# the program go on; the picture must be the reference's: RUN_CHECK's
# comparison $1 with the window and the rest of the arguments (the held
# frame and the sprite's place, or movie pictures), with the text drawn at
# scale $picture_text_scale (1 when unset).
stopped_picture() {
    local kind=$1 attempt_until matched=no
    shift
    # The program is stopped: its window keeps what it last showed, which the
    # X server may still be drawing as xwd asks, later on a busy machine: a
    # picture that does not match yet is taken again, for up to ten seconds,
    # and one that never matches fails.
    attempt_until=$((SECONDS + 10))
    while :; do
        if ! xwd -id "$window" -silent -out "$work/window.xwd"; then
            kill -CONT "$started"
            fail "${run:+$run: }xwd could not take the window at flip $shown"
        fi
        if VX_DEMO_TEXT_SCALE=${picture_text_scale:-1} "$check" "$kind" "$work/window.xwd" "$@"; then
            matched=yes
            break
        fi
        [ "$SECONDS" -lt "$attempt_until" ] || break
        sleep 0.1
    done
    kill -CONT "$started"
    [ "$matched" = yes ] || fail "${run:+$run: }the window's picture at flip $shown is not the reference's"
}

# The held frame's picture once the present step shows its flip $1 or later
# (each such picture is the held one, as every frame after it draws it
# again): $2 the held frame, $3 and $4 the sprite's place.
picture_at_flip() {
    stop_at_flip "$1"
    echo "the window showed flip $shown (the held frame's is $1)"
    stopped_picture picture "$2" "$3" "$4"
}
