#!/usr/bin/env bash
# Builds everything and runs every test layer: unit, conformance, integration (headless),
# page tests in Chromium, desktop end-to-end under Xvfb, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"

# C++ layers (the desktop tests start their own Xvfb). setup.sh has installed the npm data the
# IDNA table check reads, so a missing one is a failure here, not a skip.
TOLVANE_IDNA_DATA_REQUIRED=1 ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 900
# The conformance summaries, with any allowed failure and its reason (ctest keeps a passing
# test's output in its log only).
grep -h -E "^(url|idna) conformance: " "$BUILD/Testing/Temporary/LastTest.log" || true

# Page tests in headless Chromium against our own page server.
if [ -d tests/page ] && ls tests/page/*.test.mjs >/dev/null 2>&1; then
  TOLVANE_BUILD_DIR="$PWD/$BUILD" node --test --test-concurrency=1 tests/page/
fi
