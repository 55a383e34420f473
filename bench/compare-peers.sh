#!/usr/bin/env bash
# Compressed packages against their peers, in one run, on real Windows
# binaries: a tree of at least 64 MiB of the PE modules that Wine installs.
#   sizes: wbpack --compress, xz -9e of a tar of the tree (and xz with the same
#          16 MiB dictionary and x86 filter), NSIS with SetCompressor /SOLID lzma
#          and the same dictionary (its data: the installer less an empty one);
#   times: wbpack extract of the compressed package against xz -d | tar -x;
#   Wine:  setup.exe's own extraction, compressed against stored, and its
#          peak private memory.
# usage: bench/compare-peers.sh [MiB]   (after scripts/test; needs xz-utils and nsis)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
want=${1:-64}
work=${WB_BENCH_DIR:-/tmp/wbbench}-peers
wbpack=$top/build/native/tools/wbpack/wbpack
win=$top/build/win
[ "$(bash "$top/cmake/wine-matrix.sh")" = x86_64 ] && win=$top/build/win64
cmake --build "$top/build/native" --target wbpack >/dev/null
cmake --build "$win" --target extract_bench_win setup >/dev/null
mkdir -p "$work"

# The x86 modules where Wine has them (the shipped program is x86), else x86_64.
modules=""
for d in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/x86_64-linux-gnu/wine/x86_64-windows; do
  [ -d "$d" ] && [ "$(du -sm "$d" | cut -f1)" -ge "$want" ] && { modules=$d; break; }
done
[ -n "$modules" ] || { echo "no folder of Wine PE modules of $want MiB or more"; exit 1; }
tree=$work/tree
if [ ! -f "$work/tree.done" ]; then
  rm -rf "$tree" && mkdir -p "$tree/PackageFiles"
  total=0
  # Whole modules in name order until the tree holds the size asked for.
  for f in $(ls "$modules" | sort); do
    [ -f "$modules/$f" ] || continue
    cp -L "$modules/$f" "$tree/PackageFiles/"
    total=$((total + $(stat -L -c %s "$modules/$f")))
    [ $total -ge $((want << 20)) ] && break
  done
  touch "$work/tree.done"
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $files modules from $modules, $((bytes >> 20)) MiB"

timed() { /usr/bin/env python3 -c '
import subprocess, sys, time
t = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{time.perf_counter() - t:.2f}")' "$@"; }

[ -f "$work/stored.pkg" ] || "$wbpack" build "$tree" -o "$work/stored.pkg"
[ -f "$work/c.pkg" ] || echo "wbpack build --compress: $(timed "$wbpack" build "$tree" -o "$work/c.pkg" --compress) s"
"$wbpack" list "$work/c.pkg" | tail -1
[ -f "$work/tree.tar" ] || tar -C "$tree" -cf "$work/tree.tar" .
[ -f "$work/tree.tar.xz" ] || echo "xz -9e: $(timed xz -9e -k -T1 "$work/tree.tar") s"
[ -f "$work/tree16.tar.xz" ] || xz -T1 --x86 --lzma2=preset=9e,dict=16MiB -c "$work/tree.tar" > "$work/tree16.tar.xz"

# NSIS: the same tree, solid LZMA with the same dictionary; and no files at all.
nsis() { # $1 output, $2 File line
  cat > "$work/$1.nsi" <<NSI
Unicode true
SetCompressor /SOLID lzma
SetCompressorDictSize 16
OutFile "$work/$1.exe"
InstallDir "\$TEMP\\wbbench"
RequestExecutionLevel user
Section
SetOutPath "\$INSTDIR"
$2
SectionEnd
NSI
  makensis -V1 "$work/$1.nsi" >/dev/null
}
[ -f "$work/nsis.exe" ] || nsis nsis "File /r \"$tree/PackageFiles/*.*\""
[ -f "$work/nsis-empty.exe" ] || nsis nsis-empty ""
[ -f "$work/setup-c.exe" ] || "$wbpack" embed "$win/setup.exe" "$work/c.pkg" -o "$work/setup-c.exe"
# The whole installer as shipped: the x86 program.
[ -f "$work/setup-c-x86.exe" ] || "$wbpack" embed "$top/build/win/setup.exe" "$work/c.pkg" -o "$work/setup-c-x86.exe"
[ -f "$work/setup-stored.exe" ] || "$wbpack" embed "$win/setup.exe" "$work/stored.pkg" -o "$work/setup-stored.exe"

python3 - "$work" "$top/build/win/setup.exe" <<'PY'
import os, sys
w, setup = sys.argv[1], sys.argv[2]
s = lambda n: os.path.getsize(os.path.join(w, n))
c, xz9, xz16 = s("c.pkg"), s("tree.tar.xz"), s("tree16.tar.xz")
nsis_data = s("nsis.exe") - s("nsis-empty.exe")
print(f"sizes: tar {s('tree.tar')}, stored package {s('stored.pkg')}")
print(f"  wbpack --compress {c}")
print(f"  xz -9e of the tar {xz9}: wbpack/xz {c / xz9:.3f}")
print(f"  xz 9e, x86 filter, 16 MiB dictionary {xz16}: wbpack/xz {c / xz16:.3f}")
print(f"  NSIS data {nsis_data} (installer {s('nsis.exe')} less empty {s('nsis-empty.exe')}): wbpack/NSIS {c / nsis_data:.3f}")
print(f"  whole installers: x86 setup.exe {s('setup-c-x86.exe')} (program {os.path.getsize(setup)}) "
      f"against NSIS {s('nsis.exe')}: {s('setup-c-x86.exe') / s('nsis.exe'):.3f}")
PY

python3 - "$work" "$wbpack" <<'PY'
import os, shutil, subprocess, sys, time
w, wbpack = sys.argv[1], sys.argv[2]
out = os.path.join(w, "out")
def run(shell):
    shutil.rmtree(out, ignore_errors=True)
    t = time.perf_counter()
    subprocess.run(shell, shell=True, check=True)
    e = time.perf_counter() - t
    shutil.rmtree(out, ignore_errors=True)
    return e
ours = min(run(f"'{wbpack}' extract '{w}/c.pkg' '{out}'") for _ in range(3))
peer = min(run(f"mkdir -p '{out}' && xz -d -T1 < '{w}/tree.tar.xz' | tar -x -C '{out}'") for _ in range(3))
print(f"extract: wbpack extract {ours:.2f} s, xz -d | tar -x {peer:.2f} s: speed ratio {peer / ours:.2f}")
PY
for kind in stored c; do
  rm -rf "$work/out"
  echo "  wbpack extract of the $kind package: peak private $(python3 "$top/bench/peak-private.py" "$work/out" \
    "$wbpack" extract "$work/$kind.pkg" "$work/out") MiB"
  rm -rf "$work/out"
done

root=$work/wine
mkdir -p "$root"
if [ -f "$win/wine/loader" ]; then cp "$win/wine/loader" "$root/loader"; else rm -f "$root/loader"; fi
"$top/cmake/wine-fixture.sh" "$root" prefix-start win64 >/dev/null
trap '"$top/cmake/wine-fixture.sh" "$root" prefix-stop win64' EXIT
# Wine's own memory counters leave out the decoder's dictionary: the peak
# private memory of the Windows process is read from /proc instead.
for kind in stored c; do
  "$top/cmake/wine-run.sh" "$root" win64 "$win/bench/extract_bench_win.exe" \
    "Z:${work//\//\\}\\setup-$kind.exe" "Z:${work//\//\\}\\win" 3
  echo "  setup.exe under Wine, $kind package: peak private $(python3 "$top/bench/peak-private.py" extract_bench_win \
    "$top/cmake/wine-run.sh" "$root" win64 "$win/bench/extract_bench_win.exe" \
    "Z:${work//\//\\}\\setup-$kind.exe" "Z:${work//\//\\}\\win" 1) MiB (the process, Wine included)"
done
