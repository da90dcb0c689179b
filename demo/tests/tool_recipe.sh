#!/usr/bin/env bash
# The README's tool recipe as a player runs it in the program folder, on the
# demo's boot program where the first start extracts it: elfsift analyses
# it, mipxlate translates that analysis with the shipped function rows, and
# both end with 0 and leave what they say.
#   tool_recipe.sh PROGRAM COMPILER_FOLDER BOOT_ELF
set -euo pipefail
. "$(dirname "$0")/program_folder.sh"
program_folder "$1" "$2"
mkdir -p "$folder/game/disc"
cp "$3" "$folder/game/disc/SLUS_297.13"
cd "$folder"

compiler/elfsift game/disc/SLUS_297.13 analysis.toml >"$work/elfsift.out" 2>"$work/elfsift.err" ||
    fail "elfsift ended with $?: $(cat "$work/elfsift.err")"
[ -s analysis.toml ] || fail "elfsift wrote no analysis.toml"
grep -q "^  mipxlate --rows <function rows.csv> analysis.toml$" "$work/elfsift.out" ||
    fail "elfsift's closing hint does not name mipxlate: $(tail -n 3 "$work/elfsift.out")"

compiler/mipxlate --rows compiler/rows/resident.csv analysis.toml >"$work/mipxlate.out" 2>&1 ||
    fail "mipxlate ended with $?: $(cat "$work/mipxlate.out")"
grep -q "^Code set resident: " "$work/mipxlate.out" || fail "no code set: $(cat "$work/mipxlate.out")"
grep -q "^Unhandled instructions: 0$" "$work/mipxlate.out" ||
    fail "instructions left untranslated: $(cat "$work/mipxlate.out")"
# The sources it reports, in the analysis's output folder.
files=$(sed -n 's/^Code set resident: [0-9]* entries, \([0-9]*\) files, .*/\1/p' "$work/mipxlate.out")
[ "$(find output -type f | wc -l)" -eq "$files" ] ||
    fail "mipxlate reported $files files, output/ holds $(find output -type f | wc -l)"
echo "the tool recipe made $files source files"
