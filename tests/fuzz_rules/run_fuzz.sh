#!/usr/bin/env bash
# Builds the rule fuzzers with clang (libFuzzer, AddressSanitizer, UBSan) straight from the
# sources and the main build's generated context code, then runs one of them for a short while
# from its seed inputs.
# usage: run_fuzz.sh <project root> <build dir> <work dir> <office_url|page_server|access> [seconds]
set -euo pipefail
root=$1
build=$2
work=$3
target=$4
seconds=${5:-15}
here="$root/tests/fuzz_rules"
cxx=${FUZZ_CXX:-clang++}
cloud_host=${FUZZ_CLOUD_OFFICE_HOST:-office.tolvane.ir}

case "$target" in
  office_url|page_server|access) ;;
  *) echo "rule fuzz: unknown target $target" >&2; exit 2 ;;
esac
command -v "$cxx" >/dev/null || { echo "rule fuzz: $cxx not found" >&2; exit 1; }

# The context generator's output and the embedded bridge script come from the main build.
generated=("$build/context/generated/config.cpp" "$build/context/generated/page_files.cpp"
           "$build/shell/bridge_script.cpp")
for f in "${generated[@]}"; do
  [ -f "$f" ] || { echo "rule fuzz: $f is missing; build the project first" >&2; exit 1; }
done

# Everything the three targets link, as one archive: the linker takes only what each needs.
library=(
  "$root"/platform/url/*.cpp "$root"/platform/paths/*.cpp
  "$root/src/address_rules.cpp"
  "$root/context/build.cpp" "$root/context/page_file_table.cpp"
  "$root"/shell/{api,core,access_authority,page_server,runtime,secret}.cpp
  "$root"/shell/headless/{headless,icon_source}.cpp
  "${generated[@]}"
)
headers=("$root"/src/*.hpp "$root"/platform/url/*.hpp "$root"/platform/include/tolvane/platform/*.hpp
         "$root"/shell/*.hpp "$root"/shell/headless/*.hpp "$root"/shell/include/tolvane/shell/*.hpp
         "$root"/context/include/tolvane/context/*.hpp)
# asio looks for clang's coroutines only in libc++'s <experimental/coroutine>; with libstdc++ the
# standard <coroutine> serves, so its support is stated here.
flags=(-std=c++20 -g -O1 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1
       -DTOLVANE_CLOUD_OFFICE_HOST="\"$cloud_host\""
       -I"$root/src" -I"$root/platform/include" -I"$root/shell/include" -I"$root/shell"
       -I"$root/shell/headless" -I"$root/context/include")
libs=(-licuuc -lbrotlidec -lpthread)

newer_than() {  # newer_than <file> <sources...>: true when a source is newer or the file is missing
  local file=$1; shift
  [ -e "$file" ] || return 0
  local f
  for f in "$@"; do [ "$f" -nt "$file" ] && return 0; done
  return 1
}

mkdir -p "$work/obj"
archive="$work/obj/librules.a"
binary="$work/fuzz_$target"
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)

build_library() {
  echo "rule fuzz: building the sources"
  rm -f "$work"/obj/*.o "$archive"
  local objects=() pids=() i=0 src obj failed=0
  for src in "${library[@]}"; do
    obj="$work/obj/$i-$(basename "${src%.cpp}").o"
    objects+=("$obj")
    i=$((i + 1))
    # As many at a time as there are processors.
    if [ "${#pids[@]}" -ge "$(nproc)" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
    "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || { echo "rule fuzz: a source did not compile" >&2; return 1; }
  ar rcs "$archive" "${objects[@]}"
}

# The targets may run at the same time; one of them builds, the others wait for it.
exec 9>"$work/build.lock"
flock 9
if newer_than "$archive" "${library[@]}" "${headers[@]}"; then build_library; fi
if newer_than "$binary" "$archive" "$here/fuzz_$target.cpp"; then
  echo "rule fuzz: linking $binary"
  "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer "$here/fuzz_$target.cpp" "$archive" \
    "${libs[@]}" -o "$binary"
fi
flock -u 9

# Inputs that hold a host may be long enough for hosts of 16 KiB and more: the IDNA conversion
# takes another road past 256 bytes, and ICU refuses long labels (the seeds hold a label at that
# limit and one past it). Request targets stay short.
case "$target" in
  office_url|access) max_len=20480 ;;
  *) max_len=2048 ;;
esac

# A fresh corpus each run; the seeds stay as they are in the source tree.
run="$work/$target"
rm -rf "$run/corpus"
mkdir -p "$run/corpus" "$run/artifacts"
"$binary" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len="$max_len" \
  -dict="$here/$target.dict" -artifact_prefix="$run/artifacts/" -print_final_stats=1 \
  "$run/corpus" "$here/seeds/$target"
