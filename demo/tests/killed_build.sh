#!/usr/bin/env bash
# A game-code build whose program is killed (SIGKILL, which it cannot
# answer) leaves none of its tools running: the compiler, the linker, the
# translator and elfsift each end with the program. Both roads that build:
# `veskar2 --build-game-code` and a player's start, which builds in its
# window.
#   killed_build.sh PROGRAM COMPILER_FOLDER DISC
set -euo pipefail
. "$(dirname "$0")/program_folder.sh"
need_tools pgrep
program_folder "$1" "$2"
cp "$3" "$folder/disc.iso"
printf 'launcher = off\ncheck_updates = off\n' >"$folder/veskar2.ini"

# The processes below $1, children first.
descendants() {
    local child
    for child in $(pgrep -P "$1" || true); do
        echo "$child"
        descendants "$child"
    done
}

# True while the process runs (a zombie has ended).
alive() {
    [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

kill_while_compiling() {
    local name=$1
    shift
    rm -rf "$folder/game"
    (cd "$folder" && exec ./veskar2 "$@") >"$work/$name.out" 2>&1 &
    started=$!
    # The kill lands while a compiler runs: the program's own report of a
    # tool is its child process, looked for as long as the build runs.
    local tools=""
    until tools=$(pgrep -P "$started" -x clang || pgrep -P "$started" -x ld.lld); do
        kill -0 "$started" 2>/dev/null || {
            cat "$work/$name.out" >&2
            fail "$name: the build ended before a compiler ran"
        }
        sleep 0.02
    done
    tools=$(descendants "$started")
    kill -9 "$started"
    wait "$started" 2>/dev/null || true
    started=""
    local deadline=$((SECONDS + 1)) tool
    for tool in $tools; do
        while alive "$tool"; do
            [ "$SECONDS" -le "$deadline" ] ||
                fail "$name: $(cat "/proc/$tool/comm" 2>/dev/null) ($tool) still runs a second after the kill"
            sleep 0.02
        done
    done
    echo "$name: $(echo "$tools" | wc -w) tool process(es) ended with the program"
}

kill_while_compiling build-switch --build-game-code --iso disc.iso
kill_while_compiling player-start --iso disc.iso --no-launcher
