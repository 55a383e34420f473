#!/usr/bin/env bash
# Peak memory of wbpack on a large tree: `build --compress` (program-like
# data, so every compression candidate runs) and `embed` of a stored package.
# usage: bench/peak-memory.sh WBPACK SETUP.EXE [TOTAL_MIB]   (default 256)
# Prints one line per command: its peak anonymous resident memory in MiB.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
wbpack=$(readlink -f "$1")
program=$(readlink -f "$2")
size=${3:-256}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/bench/gen-tree.sh" "$work/tree" "$size"
# Programs start with MZ: the builder then tries the candidates tuned for machine code too.
for f in "$work"/tree/PackageFiles/large/*.bin; do printf MZ | dd of="$f" conv=notrunc status=none; done
peak() { python3 "$top/bench/peak-private.py" "$wbpack" "$wbpack" "$@"; }
echo "build --compress=0, ${size} MiB: $(peak build "$work/tree" -o "$work/c.pkg" --compress=0 --no-check) MiB"
"$wbpack" build "$work/tree" -o "$work/s.pkg" --no-check
echo "embed of a ${size} MiB stored package: $(peak embed "$program" "$work/s.pkg" -o "$work/s.exe" --no-check) MiB"
echo "embed of a ${size} MiB folder: $(peak embed "$program" "$work/tree" -o "$work/t.exe" --no-check) MiB"
