# Sourced by the shell tests: `vx_scratch NAME` makes a fresh folder named
# after the test under the tests' scratch root (TMPDIR, else VX_TEST_SCRATCH,
# ctest's own folder, else "scratch" in the current folder) and prints its
# path; `trap 'vx_scratch_done "$work"' EXIT` removes it when the script
# ends with 0 and keeps it, its path printed, when it fails (a trap function
# of its own passes the script's status as the second argument).
vx_scratch_root() {
    echo "${TMPDIR:-${VX_TEST_SCRATCH:-$PWD/scratch}}"
}

vx_scratch() {
    local root
    root=$(vx_scratch_root)
    mkdir -p "$root" && mktemp -d "$root/$1_XXXXXX"
}

vx_scratch_done() {
    local status=${2:-$?}
    if [ "$status" -eq 0 ]; then
        rm -rf "$1"
    else
        echo "[scratch] kept: $1" >&2
    fi
    return 0
}

# `vx_scratch_shared NAME`: the folder NAME under the scratch root, made if
# missing, for the tests of one ctest fixture that share what its first one
# leaves there; it stays.
vx_scratch_shared() {
    local root
    root=$(vx_scratch_root)
    mkdir -p "$root/$1" && echo "$root/$1"
}
