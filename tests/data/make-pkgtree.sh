#!/usr/bin/env bash
# Makes the folder tree that the package tests build, embed and extract:
# nested and empty folders, a top-level file, empty files, and files around
# the 16 KiB write chunk.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out/PackageFiles/data/deep/deeper" "$out/PackageFiles/Empty" "$out/PackageFiles/data/EmptyToo"
cat > "$out/PackageFiles/SetupScript.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{WbPackageTreeTest}</ProductCode><ProductName>Tree</ProductName>
    <Publisher>Tests</Publisher><Version>1.0.0.0</Version><InstallDir>$(pf32)\WbTreeTest</InstallDir></SetupInfo>
  <ActionDescString/>
  <Action name="Insall"/>
  <Action name="Uninstall"/>
</Config>
XML
printf 'top' > "$out/toplevel.txt"
printf 'under' > "$out/PackageFiles/_under.txt"
printf 'B' > "$out/PackageFiles/b.txt"
printf 'A' > "$out/PackageFiles/A.txt"
: > "$out/PackageFiles/data/empty.txt"
printf 'leaf' > "$out/PackageFiles/data/deep/deeper/leaf.txt"
python3 - "$out" <<'PY'
import sys
root = sys.argv[1] + "/PackageFiles/data/"
def pattern(n, seed):
    return bytes((i * 31 + seed + (i >> 8)) & 0xFF for i in range(n))
open(root + "exact16384.bin", "wb").write(pattern(16384, 1))
open(root + "over16385.bin", "wb").write(pattern(16385, 2))
open(root + "big.bin", "wb").write(pattern(300000, 3))
PY
