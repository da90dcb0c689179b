#!/usr/bin/env bash
# An IRX's tone through the whole runtime, read back with sox: the kit IRX
# DMAs a looped ADPCM sine into sound memory and keys on one voice on the
# left at PITCH 0x1000 (48000 / 56 Hz) and one on the right an octave up.
# With either SPU2 engine the capture file holds both tones at the sample's
# level; the Orvex engine's statistics count the frames and the two voices.
set -euo pipefail
probe=$1
irx=$2
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/scratch.sh"
work=$(vx_scratch spu2_irx_test)
trap 'vx_scratch_done "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One channel's rough frequency and RMS amplitude, after the start. sox's
# rough frequency weighs the slope, so the steps of a 4-bit sine would raise
# it: it is read below the harmonics (low-pass at CUTOFF), the level without.
measure() {
    local f r
    f=$(sox "$1" -n remix "$2" lowpass "$3" trim 0.5 1.0 stat 2>&1 | awk '/Rough/ {print $3}')
    r=$(sox "$1" -n remix "$2" trim 0.5 1.0 stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
    echo "$f $r"
}
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

for engine in toolkit orvex; do
    wav="$work/$engine.wav"
    PLEXO_AUDIO_CAPTURE="$wav" SDL_AUDIODRIVER=dummy "$probe" "$engine" "$irx" 2 \
        >"$work/$engine.out" 2>&1 || { cat "$work/$engine.out"; fail "$engine: probe"; }
    grep -q "kitspu2 keyed on" "$work/$engine.out" || { cat "$work/$engine.out"; fail "$engine: no key-on"; }
    samples=$(sox --i -s "$wav")
    within "$samples" 90000 96000 || fail "$engine: $samples frames for 2 s"
    read -r lf lr < <(measure "$wav" 1 1200)
    read -r rf rr < <(measure "$wav" 2 2400)
    echo "$engine: left $lf Hz rms $lr, right $rf Hz rms $rr"
    # A sine of amplitude 7 << 10 has an RMS of 5068 (0.155 of full scale).
    within "$lf" 840 875 || fail "$engine: left frequency $lf"
    within "$rf" 1680 1745 || fail "$engine: right frequency $rf"
    within "$lr" 0.14 0.17 || fail "$engine: left level $lr"
    within "$rr" 0.14 0.17 || fail "$engine: right level $rr"
done
stats=$(tail -n 1 "$work/toolkit.out")
[ "$stats" = "[spu2] toolkit" ] || fail "toolkit stats: $stats"
stats=$(tail -n 1 "$work/orvex.out")
echo "$stats"
frames=$(sed -n 's/.*frames=\([0-9]*\).*/\1/p' <<<"$stats")
within "$frames" 90000 96000 || fail "orvex frames: $stats"
grep -q " dma0=1 dma1=0 voices_on=0/2 " <<<"$stats" || fail "orvex stats: $stats"
echo "the IRX's tone reached the capture file with both engines"
