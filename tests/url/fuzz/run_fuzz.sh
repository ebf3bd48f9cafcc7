#!/usr/bin/env bash
# Builds the URL fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) straight from the sources
# and runs it for a short while, seeded with the web-platform-tests inputs and our own long hosts.
# usage: run_fuzz.sh <project root> <work dir> <conformance dir> [seconds]
set -euo pipefail
root=$1
work=$2
data=$3
seconds=${4:-20}
cxx=${URL_FUZZ_CXX:-clang++}

command -v "$cxx" >/dev/null || { echo "url fuzz: $cxx not found" >&2; exit 1; }
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"

sources=("$root"/platform/url/*.cpp "$root/tests/url/fuzz/url_fuzzer.cpp")
binary="$work/url_fuzzer"
stale=0
[ -x "$binary" ] || stale=1
for f in "${sources[@]}" "$root"/platform/url/*.hpp "$root"/platform/include/tolvane/platform/*.hpp; do
  [ "$f" -nt "$binary" ] && stale=1
done
if [ "$stale" = 1 ]; then
  echo "url fuzz: building $binary"
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/platform/include" "${sources[@]}" -licuuc -o "$binary"
fi

# Seeds: every input of urltestdata.json, with its base as "base\ninput".
if [ -f "$data/urltestdata.json" ]; then
  python3 - "$data/urltestdata.json" "$work/seeds" <<'PY'
import json, os, sys
cases = [c for c in json.load(open(sys.argv[1], encoding="utf-8")) if isinstance(c, dict)]
for i, c in enumerate(cases):
    text = c["input"] if not c.get("base") else c["base"] + "\n" + c["input"]
    with open(os.path.join(sys.argv[2], "case%04d" % i), "wb") as f:
        f.write(text.encode("utf-8", "surrogatepass"))
PY
else
  echo "url fuzz: no conformance data, starting without seeds" >&2
fi

# Long enough for hosts of 16 KiB and more. tests/url/fuzz/seeds holds a host whose label is the
# longest that ICU converts to Punycode, and one a character longer; seeds of 16 KiB would make
# every mutation slow, so the unit tests hold those.
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=20480 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" "$work/seeds" \
  "$root/tests/url/fuzz/seeds"
