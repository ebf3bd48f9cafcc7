#!/usr/bin/env bash
# Builds the client and starts it. On a machine without a display it starts it on a virtual one
# (Xvfb), saves a screenshot of the screen once the picker page is drawn, says where, and keeps
# the client running until it ends or Ctrl+C.
#   BUILD_DIR   build folder (default: build)
#   SCREENSHOT  where the screenshot goes without a display (default: $BUILD_DIR/tolvane-screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WEBKITGTK=ON >/dev/null
cmake --build "$BUILD" --target tolvane
PROGRAM="$PWD/$BUILD/src/tolvane"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$PROGRAM"
fi

SHOT=${SCREENSHOT:-$PWD/$BUILD/tolvane-screenshot.png}
for tool in Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "run: no display and no $tool (see scripts/setup.sh)" >&2; exit 1; }
done

# A virtual display on a free number; Xvfb writes the number it took into a file.
NUMBER_FILE=$(mktemp)
exec {displayfd}>"$NUMBER_FILE"
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
exec {displayfd}>&-
number=
for _ in $(seq 1 100); do
  number=$(tr -d '[:space:]' <"$NUMBER_FILE")
  [ -n "$number" ] && break
  sleep 0.1
done
rm -f "$NUMBER_FILE"
[ -n "$number" ] || { kill "$XVFB" 2>/dev/null; echo "run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"

"$PROGRAM" &
CLIENT=$!
cleanup() {
  kill "$CLIENT" 2>/dev/null || true
  wait "$CLIENT" 2>/dev/null || true
  kill "$XVFB" 2>/dev/null || true
  wait "$XVFB" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Wait for the picker window, then for its page to be drawn (more than a handful of colours).
if ! timeout 30 xdotool search --sync --onlyvisible --name '^تولوان$' >/dev/null 2>&1; then
  echo "run: the picker window did not appear" >&2
  exit 1
fi
drawn() {
  import -window root -depth 8 rgb:- 2>/dev/null |
    python3 -c 'import sys; d = sys.stdin.buffer.read(); sys.exit(len({d[i:i+3] for i in range(0, len(d) - 2, 21)}) < 500)'
}
for _ in $(seq 1 60); do
  kill -0 "$CLIENT" 2>/dev/null || { echo "run: the client ended early" >&2; exit 1; }
  drawn && break
  sleep 0.5
done
import -window root "$SHOT"
echo "No display here: the client runs on the virtual display $DISPLAY."
echo "Screenshot of the picker window: $SHOT"
echo "Press Ctrl+C to stop it."
wait "$CLIENT"
