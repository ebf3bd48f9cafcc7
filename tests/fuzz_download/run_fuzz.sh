#!/usr/bin/env bash
# Builds the download-rule fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) straight from the
# sources and runs it for a short while from the seed inputs.
# usage: run_fuzz.sh <project root> <work dir> [seconds]
set -euo pipefail
root=$1
work=$2
seconds=${3:-15}
here="$root/tests/fuzz_download"
cxx=${FUZZ_CXX:-clang++}

command -v "$cxx" >/dev/null || { echo "download fuzz: $cxx not found" >&2; exit 1; }
mkdir -p "$work/artifacts"

sources=(
  "$here/fuzz_download.cpp"
  "$root/src/address_rules.cpp"
  "$root/src/download_rule.cpp"
  "$root/platform/paths/paths.cpp"
  "$root"/platform/url/*.cpp
)
binary="$work/fuzz_download"
stale=0
[ -x "$binary" ] || stale=1
for f in "${sources[@]}" "$root"/src/*.hpp "$root"/platform/url/*.hpp \
         "$root"/platform/include/tolvane/platform/*.hpp "$root"/shell/include/tolvane/shell/*.hpp; do
  [ "$f" -nt "$binary" ] && stale=1
done
if [ "$stale" = 1 ]; then
  echo "download fuzz: building $binary"
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DTOLVANE_CLOUD_OFFICE_HOST='"office.tolvane.ir"' \
    -I"$root/src" -I"$root/platform/include" -I"$root/shell/include" \
    "${sources[@]}" -licuuc -o "$binary"
fi

# A fresh corpus each run; the seeds stay as they are in the source tree.
rm -rf "$work/corpus" "$work/tmp"
mkdir -p "$work/corpus" "$work/tmp"
# The target's temporary folders go here, so that a crashed run leaves nothing in /tmp.
export TMPDIR="$work/tmp"

"$binary" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$here/download.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$here/seeds"
