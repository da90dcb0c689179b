#!/usr/bin/env bash
# The host audio output seen from outside: a capture file is a WAV that sox
# reads back bit for bit, and a tone submitted to the output comes out of the
# audio device (SDL's disk driver) at its frequency. sox measures one channel:
# its rough frequency of a stereo stream is not the tone's.
set -euo pipefail
probe=$1
. "$(dirname "${BASH_SOURCE[0]}")/../../../tests/support/scratch.sh"
work=$(vx_scratch audio_output_test)
trap 'vx_scratch_done "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

frames=12345
PLEXO_AUDIO_CAPTURE="$work/capture.wav" "$probe" capture $frames "$work/frames.raw"
[ "$(sox --i -r "$work/capture.wav")" = 48000 ] || fail "rate"
[ "$(sox --i -c "$work/capture.wav")" = 2 ] || fail "channels"
[ "$(sox --i -s "$work/capture.wav")" = $frames ] || fail "samples: $(sox --i -s "$work/capture.wav")"
[ "$(stat -c %s "$work/capture.wav")" = $((44 + 4 * frames)) ] || fail "file size"
sox "$work/capture.wav" -t raw "$work/back.raw"
cmp "$work/frames.raw" "$work/back.raw" || fail "captured frames differ"

SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/device.raw" \
  "$probe" tone 1000 1.5 || fail "tone probe"
freq=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/device.raw" -n remix 1 trim 0.3 0.8 stat 2>&1 |
       awk '/Rough/ {print $3}')
[ -n "$freq" ] || fail "no frequency from sox"
awk -v f="$freq" 'BEGIN { exit !(f > 950 && f < 1050) }' || fail "rough frequency $freq"
echo "capture and device output ok (rough frequency $freq Hz)"
