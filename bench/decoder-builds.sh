#!/usr/bin/env bash
# The xz decoder's build settings against each other: liblzma for i686 built
# -Os and -O2 (both the small variant, as scripts/deps builds it), the x86
# program linked with each, the same compressed package embedded into both,
# and silent installs of the two run alternately under Wine on this machine
# (an i686 machine; on an x86_64-only one, run the pair in the emulated
# machine instead). Prints each program's size and its median install time.
# usage: bench/decoder-builds.sh [ROUNDS]   (after scripts/test and bench/install-peers.sh)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
deps=${WB_DEPS:-/var/cache/wbsetup-deps}
work=${WB_BENCH_DIR:-/tmp/wbbench}-decoder
tree=${WB_BENCH_DIR:-/tmp/wbbench}-install/tree
wbpack=$top/build/native/tools/wbpack/wbpack
[ -d "$tree" ] && [ -x "$wbpack" ] || { echo "run scripts/test and bench/install-peers.sh first"; exit 1; }
xz=$(ls -d "$deps"/src/xz-utils-*/ | head -1)
mkdir -p "$work"
[ -f "$work/package.pkg" ] || "$wbpack" build "$tree" -o "$work/package.pkg" --compress >/dev/null

for opt in Os O2; do
  if [ ! -f "$work/setup-$opt.exe" ]; then
    rm -rf "$work/xz-$opt" "$work/deps-$opt" && mkdir -p "$work/xz-$opt" "$work/deps-$opt"
    (cd "$work/xz-$opt" && "${xz%/}/configure" --host=i686-w64-mingw32 --prefix="$work/xz-$opt/out" \
      --disable-shared --enable-static --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
      --disable-lzma-links --disable-scripts --disable-doc --disable-nls --disable-threads --enable-small \
      --enable-encoders=lzma1,lzma2,x86 --enable-decoders=lzma1,lzma2,x86 --enable-checks=crc32,crc64 \
      CFLAGS="-$opt -ffunction-sections -fdata-sections" >/dev/null && make -j"$(nproc)" >/dev/null && make install >/dev/null)
    cp -r "$deps/mingw" "$deps/tinyxml" "$work/deps-$opt/"
    cp "$work/xz-$opt/out/lib/liblzma.a" "$work/deps-$opt/mingw/lib/liblzma.a"
    cmake -G Ninja -S "$top" -B "$work/build-$opt" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWB_DEPS="$work/deps-$opt" >/dev/null
    cmake --build "$work/build-$opt" --target setup >/dev/null
    cp "$work/build-$opt/setup.exe" "$work/setup-$opt.exe"
  fi
  "$wbpack" embed "$work/setup-$opt.exe" "$work/package.pkg" -o "$work/installer-$opt.exe" >/dev/null
done

. "$top/cmake/wine-env.sh"
wine_root=$work/wine
mkdir -p "$wine_root"
"$top/cmake/wine-fixture.sh" "$wine_root" xvfb-start >/dev/null
"$top/cmake/wine-fixture.sh" "$wine_root" prefix-start win32 >/dev/null
wb_wine_env "$wine_root" win32
C=$WINEPREFIX/drive_c
for r in $(seq 1 "$rounds"); do
  for opt in Os O2; do
    rm -rf "$C/WbBench"
    s=$EPOCHREALTIME
    "$WB_WINE" "$work/installer-$opt.exe" /S </dev/null >/dev/null 2>&1
    e=$EPOCHREALTIME
    diff -rq "$tree/PackageFiles/bin" "$C/WbBench" >/dev/null || { echo "the $opt install differs"; exit 1; }
    echo "$opt $(echo "$e - $s" | bc)"
  done
done > "$work/times.txt"
"$top/cmake/wine-fixture.sh" "$wine_root" prefix-stop win32 >/dev/null 2>&1 || true
"$top/cmake/wine-fixture.sh" "$wine_root" xvfb-stop >/dev/null 2>&1 || true
for opt in Os O2; do
  size=$(stat -c %s "$work/setup-$opt.exe")
  median=$(awk -v o="$opt" '$1 == o {print $2}' "$work/times.txt" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
  echo "decoder -$opt: setup.exe $size bytes, compressed install median $median s"
done
