#!/usr/bin/env bash
# Builds the client and the start-up benchmark's tools, then measures the client against a
# minimal WebKitGTK program on a virtual display and prints a table of ratios (bench/startup/).
# Arguments go to the benchmark, e.g. --rounds 15 or --only connect.
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tolvane minimal_webview xwatch bench_probe
TOOLS="$BUILD/bench/startup"
# Debian's own interpreter, which sees the Debian Python packages the benchmark uses
# (python3-websocket), whatever other python3 comes first on the PATH.
exec /usr/bin/python3 bench/startup/startup.py --program "$BUILD/src/tolvane" --minimal "$TOOLS/minimal_webview" \
  --xwatch "$TOOLS/xwatch" --probe "$TOOLS/libbench_probe.so" --pages build-cache/client "$@"
