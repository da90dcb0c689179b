# Sourced by the tree checks that hold product sources to a rule: the
# product's C and C++ sources under the tree (tests, fuzzers, benchmarks,
# corpora, build folders and third-party code left out, and the folders of
# the array product_sources_skip: a name, or a path from the tree's top
# starting with ./), and a grep over them.

# Sets files to the product sources under the current folder.
product_sources() {
    local prune=(-name build -o -name .git -o -name 3rdparty -o -name tests -o -name fuzz
        -o -name bench -o -name corpus)
    local skip
    for skip in ${product_sources_skip[@]+"${product_sources_skip[@]}"}; do
        case "${skip}" in
        ./*) prune+=(-o -path "${skip}") ;;
        *) prune+=(-o -name "${skip}") ;;
        esac
    done
    mapfile -d '' files < <(find . \( "${prune[@]}" \) -prune -o -type f \( -name '*.c' \
        -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inl' \) -print0)
    if [ "${#files[@]}" -eq 0 ]; then
        echo "FAIL: no product sources found" >&2
        exit 1
    fi
}

# The lines of the product sources that match the grep options and pattern
# given ($@), each after its file's name, leaving out the files of the array
# `allowed`; comment lines too when `skip_comments` is 1.
product_hits() {
    local file a skip hits
    for file in "${files[@]}"; do
        skip=0
        for a in "${allowed[@]}"; do
            [ "$file" = "$a" ] && skip=1
        done
        [ "$skip" -eq 1 ] && continue
        hits=$(grep -n "$@" "$file" || true)
        if [ -n "$hits" ] && [ "${skip_comments:-0}" = 1 ]; then
            hits=$(grep -vP '^\d+:\s*//' <<<"$hits" || true)
        fi
        [ -n "$hits" ] && printf '%s: %s\n' "$file" "$hits"
    done
    return 0
}
