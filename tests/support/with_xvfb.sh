#!/usr/bin/env bash
# Runs a program against a private Xvfb server (no authorisation file, so the
# X library loads nothing the sanitizers would have to forgive). Xvfb picks a
# free display and reports it through a pipe.
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with_xvfb: Xvfb is not installed (see scripts/install-deps.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" 2>"$work/xvfb.log" &
server=$!

# As long as the server lives: a loaded machine can take many seconds to
# start it, and the test's own timeout tells a server that never answers.
display=""
while :; do
  if [ -f "$work/display" ] && read -r display 2>/dev/null <"$work/display" && [ -n "$display" ]; then
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "with_xvfb: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
unset WAYLAND_DISPLAY
"$@"
