#!/usr/bin/env bash
# Builds the download-rule fuzz target with clang's libFuzzer and AddressSanitizer, then runs it
# for a short while from the seed inputs. Usage: run_fuzz.sh <source root> <work dir> [seconds]
set -euo pipefail
src="$1"
work="$2"
seconds="${3:-15}"
here="$src/tests/fuzz_download"
mkdir -p "$work"

CXX="${FUZZ_CXX:-clang++}"
sources=(
  "$here/fuzz_download.cpp"
  "$src/src/address_rules.cpp"
  "$src/src/download_rule.cpp"
  "$src/platform/paths/paths.cpp"
)
for f in "$src"/platform/url/*.cpp; do sources+=("$f"); done

"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DTOLVANE_CLOUD_OFFICE_HOST='"office.tolvane.ir"' \
  -I"$src/src" -I"$src/platform/include" -I"$src/shell/include" \
  "${sources[@]}" $(pkg-config --cflags --libs libidn2) -o "$work/fuzz_download"

corpus="$work/corpus"
rm -rf "$corpus" "$work/tmp"
mkdir -p "$corpus" "$work/tmp"
# The target's temporary folders go here, so that a crashed run leaves nothing in /tmp.
export TMPDIR="$work/tmp"
"$work/fuzz_download" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -dict="$here/download.dict" -artifact_prefix="$work/" "$corpus" "$here/seeds"
