# Sourced by the demo's scripts: an empty program folder as a player has it
# (the program, its second VU1 engine, its shader compiler's libraries, its GS
# resources and its compiler folder, nothing else) in a temporary folder
# that goes when the script ends, together with the program the script
# started in the background ($started, its process id, or empty).
#   program_folder PROGRAM COMPILER_FOLDER [FOLDER]
# (with FOLDER, a copy of that program folder instead)
# sets work (the temporary folder), folder (the program folder) and log
# (the program's log file), and keeps message boxes and sound devices out.
# Also gives the scripts fail (a message, then exit 1) and need_tools.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Stops the script unless every tool named is installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
    done
}

. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/scratch.sh"

program_folder() {
    work=$(vx_scratch "$(basename "$0" .sh)")
    started=""
    trap program_folder_cleanup EXIT
    folder=$work/program
    log=$folder/logs/veskar2.log
    export VX_NO_MESSAGE_BOX=1 SDL_AUDIODRIVER=dummy
    # A folder made before (its game code built) is copied as it stands.
    if [ -n "${3:-}" ]; then
        cp -r "$3" "$folder"
        return
    fi
    mkdir -p "$folder"
    cp "$1" "$folder/veskar2"
    # The second VU1 engine a player's folder holds beside the program.
    if [ -f "$(dirname "$1")/libvx_engine2.so" ]; then
        cp "$(dirname "$1")/libvx_engine2.so" "$folder/libvx_engine2.so"
    fi
    # The shader compiler's own libraries, which the Vulkan device opens from
    # beside the program.
    if [ -f "$(dirname "$1")/libshaderc_deps.so" ]; then
        cp "$(dirname "$1")/libshaderc_deps.so" "$folder/libshaderc_deps.so"
    fi
    # The GS shader sources a build stages beside the program.
    if [ -d "$(dirname "$1")/resources" ]; then
        cp -r "$(dirname "$1")/resources" "$folder/resources"
    fi
    cp -r "$2" "$folder/compiler"
}

program_folder_cleanup() {
    local status=$?
    if [ -n "$started" ]; then
        kill "$started" 2>/dev/null || true
        wait "$started" 2>/dev/null || true
    fi
    vx_scratch_done "$work" "$status"
}

# The end of the log and of the started program's error output
# ($work/run.err), for a failure's message.
show_log() {
    if [ -f "$log" ]; then
        grep -v "^\[sceDmaSend" "$log" | tail -n 40 >&2
    fi
    if [ -s "$work/run.err" ]; then
        tail -n 20 "$work/run.err" >&2
    fi
}

# Waits until the log holds a line matching $1, while the started program
# runs, for at most $2 seconds; the caller's fail says what went wrong
# (after $run, when set).
wait_for() {
    local deadline=$((SECONDS + $2))
    until [ -f "$log" ] && grep -q -- "$1" "$log"; do
        if ! kill -0 "$started" 2>/dev/null; then
            local status=0
            wait "$started" || status=$?
            started=""
            show_log
            fail "${run:+$run: }the program ended with $status before the log said '$1'"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            show_log
            fail "${run:+$run: }no '$1' in the log after $2 s"
        fi
        sleep 0.05
    done
}
