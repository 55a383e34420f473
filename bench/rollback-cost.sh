#!/usr/bin/env bash
# What the rollback journal costs: the benchmark tree (256 MiB, 6,148 files)
# installed silently by two installers that differ only in <Rollback>, in
# alternating order, under Wine on this machine. Before every install one
# small file in WB_BENCH_REPLACE_EVERY (default 8; 0: none) is already in
# place with other bytes, so the run replaces those (the journal keeps each,
# by a rename) and writes the rest new.
# Prints the median times, their ratio, the peak extra space on the volume
# during each kind of install (sampled every 50 ms; the package's own bytes
# are read from the program), and the journal's size.
# usage: bench/rollback-cost.sh [ROUNDS]   (after the Windows build of this
# machine's matrix: build/win, or build/win64 where no 32-bit code runs)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
every=${WB_BENCH_REPLACE_EVERY:-8}
work=${WB_BENCH_DIR:-/tmp/wbbench}/rollback
win=$top/build/win
[ "$(bash "$top/cmake/wine-matrix.sh")" = x86_64 ] && win=$top/build/win64
wbpack=$top/build/native/tools/wbpack/wbpack
cmake --build "$top/build/native" --target wbpack >/dev/null
cmake --build "$win" --target setup >/dev/null
mkdir -p "$work"

product=$work/product
if [ ! -d "$product/PackageFiles/small" ]; then
  bash "$top/bench/gen-tree.sh" "$product" 256
fi
script() {  # $1: extra SetupInfo line
  cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo>
    <ProductCode>{5B1E0C2A-7A55-4C2B-9E0F-6B0E5A1D2C3F}</ProductCode>
    <ProductName>WbBench Journal</ProductName>
    <Publisher>WbBench</Publisher>
    <Version>1.0.0.0</Version>
    <InstallDir>\$(pf32)\\WbBenchJournal</InstallDir>
    $1
  </SetupInfo>
  <CustomString>
    <IDS_BTN_FININSH><en_us>Finish</en_us></IDS_BTN_FININSH>
  </CustomString>
  <ActionDescString>
    <File><en_us>Copying \$[src]</en_us></File>
    <DelDir><en_us>Removing \$[src]</en_us></DelDir>
  </ActionDescString>
  <Action name="Insall">
    <File Src="\$(srcroot)\\PackageFiles\\large\\*" Dest="\$(InstallDir)\\large\\*"/>
    <File Src="\$(srcroot)\\PackageFiles\\small\\*" Dest="\$(InstallDir)\\small\\*"/>
  </Action>
  <Action name="Uninstall">
    <DelDir Src="\$(InstallDir)" CheckIsEmpty="false"/>
  </Action>
  <Action name="Install Finish"/>
  <Action name="Uninstall Finish"/>
</Config>
EOF
}
for kind in plain journal; do
  [ -f "$work/setup_$kind.exe" ] && [ "$work/setup_$kind.exe" -nt "$win/setup.exe" ] && continue
  if [ $kind = journal ]; then script '<Rollback>true</Rollback>'; else script ''; fi > "$product/PackageFiles/SetupScript.xml"
  "$wbpack" embed "$win/setup.exe" "$product" -o "$work/setup_$kind.exe" >/dev/null
done

root=$work/wine
mkdir -p "$root"
if [ -f "$win/wine/loader" ]; then cp "$win/wine/loader" "$root/loader"; else rm -f "$root/loader"; fi
"$top/cmake/wine-fixture.sh" "$root" xvfb-start >/dev/null
"$top/cmake/wine-fixture.sh" "$root" prefix-start win64 >/dev/null
trap '"$top/cmake/wine-fixture.sh" "$root" prefix-stop win64; "$top/cmake/wine-fixture.sh" "$root" xvfb-stop' EXIT
drive=$(ls -d "$root"/win64*/drive_c 2>/dev/null | head -1)
[ -n "$drive" ] || { echo "no prefix under $root" >&2; exit 1; }
target=$(ls -d "$drive/Program Files (x86)" 2>/dev/null || echo "$drive/Program Files")/WbBenchJournal

used() { df -B1 --output=used "$drive" | tail -1; }
results=$work/results.txt
: > "$results"
for round in $(seq 1 "$rounds"); do
  order="plain journal"
  [ $((round % 2)) = 0 ] && order="journal plain"
  for kind in $order; do
    rm -rf "$target" 2>/dev/null || { sleep 2; rm -rf "$target"; }
    mkdir -p "$target/small"
    # One small file in $every is there already, with other bytes.
    [ "$every" -gt 0 ] && (cd "$product/PackageFiles/small" && find . -name '*.dat' | awk -v n="$every" 'NR % n == 0') | while read -r f; do
      mkdir -p "$target/small/$(dirname "$f")"
      printf 'an older file\n' > "$target/small/$f"
    done
    sync
    base=$(used)
    peak=$base
    ( while :; do u=$(used); [ "$u" -gt "$peak" ] && peak=$u && echo "$peak" > "$work/peak"; sleep 0.05; done ) &
    sampler=$!
    echo "$base" > "$work/peak"
    start=$(date +%s.%N)
    "$top/cmake/wine-run.sh" "$root" win64 "$work/setup_$kind.exe" /S "/LOG=C:\\bench_$kind.log" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
    sync
    final=$(used)
    files=$(find "$target" -type f | wc -l)
    expected=$(find "$product/PackageFiles/large" "$product/PackageFiles/small" -type f | wc -l)
    [ "$files" = "$expected" ] || { echo "the $kind install left $files files of $expected: see $drive/bench_$kind*.log" >&2; exit 1; }
    echo "$kind $(echo "$end - $start" | bc) $(( $(cat "$work/peak") - final )) $files" | tee -a "$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
t = {k: statistics.median(float(r[1]) for r in rows if r[0] == k) for k in ("plain", "journal")}
x = {k: max(int(r[2]) for r in rows if r[0] == k) for k in ("plain", "journal")}
print(f"median time: without rollback {t['plain']:.2f} s, with {t['journal']:.2f} s: {t['journal'] / t['plain']:.3f}x")
print(f"peak extra space: without {x['plain'] / 2**20:.1f} MiB, with {x['journal'] / 2**20:.1f} MiB")
PY
grep -h "rollback" "$drive/bench_journal.log" | tr -d '\r' | tail -3
