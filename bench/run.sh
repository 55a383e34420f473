#!/usr/bin/env bash
# Extraction benchmark: a 256 MiB package of mixed sizes (and a 64 MiB one for
# the memory figure), natively and as the Windows program under Wine, each
# against a plain write loop over the same bytes in the same run.
# usage: bench/run.sh   (after scripts/test has built build/native and the
# Windows build of this machine's test matrix: build/win, or build/win64 where
# the machine cannot run 32-bit code)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=${WB_BENCH_DIR:-/tmp/wbbench}
wbpack=$top/build/native/tools/wbpack/wbpack
win=$top/build/win
[ "$(bash "$top/cmake/wine-matrix.sh")" = x86_64 ] && win=$top/build/win64 && work=$work-x86_64
mkdir -p "$work"
cmake --build "$top/build/native" --target extract_bench wbpack >/dev/null
cmake --build "$win" --target extract_bench_win setup >/dev/null
for size in 64 256; do
  [ -f "$work/setup_$size.exe" ] && continue
  bash "$top/bench/gen-tree.sh" "$work/tree_$size" "$size"
  "$wbpack" build "$work/tree_$size" -o "$work/pkg_$size.pkg"
  "$wbpack" embed "$win/setup.exe" "$work/pkg_$size.pkg" -o "$work/setup_$size.exe"
  rm -rf "$work/tree_$size"
done
"$top/build/native/bench/extract_bench" "$work/pkg_256.pkg" "$work/native" 5
root=$work/wine
mkdir -p "$root"
if [ -f "$win/wine/loader" ]; then cp "$win/wine/loader" "$root/loader"; else rm -f "$root/loader"; fi
"$top/cmake/wine-fixture.sh" "$root" prefix-start win64 >/dev/null
trap '"$top/cmake/wine-fixture.sh" "$root" prefix-stop win64' EXIT
for size in 64 256; do
  "$top/cmake/wine-run.sh" "$root" win64 "$win/bench/extract_bench_win.exe" \
    "Z:${work//\//\\}\\setup_$size.exe" "Z:${work//\//\\}\\win" 3
done
