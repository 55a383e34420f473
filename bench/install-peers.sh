#!/usr/bin/env bash
# Install time against a peer, side by side in one run, as a user choosing an
# installer would: the same tree of Windows DLLs (Wine's i386 modules) as our
# x86 installer and as an NSIS installer (makensis from Debian), both 32-bit
# programs, stored and compressed (solid LZMA, 16 MiB dictionary both), run
# silently and alternately in the emulated x86 machine, in its win64 and its
# win32 prefix. Every install is checked file by file. Prints the median
# times, their ratios, the peak extra space on the volume during our installs
# (highest use while running less the use at its end) and the gap between our
# log's last two lines. With WB_BENCH_BEFORE=SETUP.EXE (an earlier build of
# the x86 program, or one built otherwise), that build runs in the same rounds
# as "before" (WB_BENCH_LABEL names it; WB_BENCH_BEFORE_WBPACK, the wbpack
# that embeds it). WB_BENCH_KINDS="c" (or "stored")
# runs one kind only.
# usage: bench/install-peers.sh [MiB] [ROUNDS]   (after scripts/test)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
want=${1:-64}
rounds=${2:-3}
work=${WB_BENCH_DIR:-/tmp/wbbench}-install
wbpack=$top/build/native/tools/wbpack/wbpack
[ -x "$wbpack" ] || wbpack=$top/build/native-tools/tools/wbpack/wbpack  # the one the Windows builds made
[ -x "$wbpack" ] || wbpack=$top/build/win/native-tools/tools/wbpack/wbpack  # an older tree's
setup=$top/build/win/setup.exe
[ -x "$wbpack" ] && [ -f "$setup" ] || { echo "build first (scripts/test)"; exit 1; }
command -v makensis >/dev/null || apt-get install -y --no-install-recommends nsis >/dev/null
mkdir -p "$work"

modules=/usr/lib/i386-linux-gnu/wine/i386-windows
[ -d "$modules" ] || { echo "no $modules (Debian's wine32)"; exit 1; }
tree=$work/tree
if [ ! -f "$work/tree.done" ]; then
  rm -rf "$tree" && mkdir -p "$tree/PackageFiles/bin"
  total=0
  for f in $(ls "$modules" | sort); do  # whole modules in name order up to the size asked for
    [ -f "$modules/$f" ] || continue
    cp -L "$modules/$f" "$tree/PackageFiles/bin/"
    total=$((total + $(stat -L -c %s "$modules/$f")))
    [ $total -ge $((want << 20)) ] && break
  done
  cat > "$tree/PackageFiles/SetupScript.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo>
    <ProductCode>{6B1D2E30-7A4C-4E21-9F3B-0B3E5C7D9A11}</ProductCode>
    <ProductName>WbBench</ProductName>
    <Publisher>WbSetup Bench</Publisher>
    <Version>1.0.0.0</Version>
    <InstallDir>C:\WbBench</InstallDir>
  </SetupInfo>
  <ActionDescString>
    <File>Copying $[src]</File>
    <DelDir>Removing $[src]</DelDir>
  </ActionDescString>
  <Action name="Insall">
    <File Src="$(srcroot)\PackageFiles\bin\*" Dest="$(InstallDir)\*"/>
  </Action>
  <Action name="Uninstall">
    <DelDir Src="$(InstallDir)" CheckIsEmpty="false"/>
  </Action>
</Config>
XML
  touch "$work/tree.done"
fi
echo "tree: $(ls "$tree/PackageFiles/bin" | wc -l) modules, $(( $(du -sb "$tree/PackageFiles/bin" | cut -f1) >> 20 )) MiB"

nsis() { # $1 name, $2 compression lines
  cat > "$work/$1.nsi" <<NSI
Unicode true
$2
OutFile "$work/$1.exe"
InstallDir "C:\\WbBenchNsis"
RequestExecutionLevel admin
Section
SetOutPath "\$INSTDIR"
File /r "$tree/PackageFiles/bin/*.*"
SectionEnd
NSI
  makensis -V1 "$work/$1.nsi" >/dev/null
}
nsis nsis-stored "SetCompress off"
nsis nsis-c "SetCompressor /SOLID lzma
SetCompressorDictSize 16"
"$wbpack" embed "$setup" "$tree" -o "$work/ours-stored.exe" >/dev/null
"$wbpack" embed "$setup" "$tree" -o "$work/ours-c.exe" --compress >/dev/null
rm -f "$work"/before-*.exe
if [ -n "${WB_BENCH_BEFORE:-}" ]; then
  # A build that reads an older package format is embedded by its own wbpack.
  before_wbpack=${WB_BENCH_BEFORE_WBPACK:-$wbpack}
  "$before_wbpack" embed "$WB_BENCH_BEFORE" "$tree" -o "$work/before-stored.exe" >/dev/null
  "$before_wbpack" embed "$WB_BENCH_BEFORE" "$tree" -o "$work/before-c.exe" --compress >/dev/null
fi
ls -l "$work"/*.exe | awk '{print "  " $NF ": " $5 " bytes"}'

out=$work/out
rm -rf "$out" && mkdir -p "$out"
for arch in win64 win32; do
  X86VM_RO="$top:$work" X86VM_RW="$out" X86VM_SMP=1 X86VM_TIMEOUT=3600 \
    "$top/scripts/x86vm/run-in-guest" bash "$top/bench/guest-install-peers" "$arch" "$work" "$rounds" \
    "${WB_BENCH_KINDS:-stored c}" \
    > "$out/$arch.log" 2>&1 || { cat "$out/$arch.log"; exit 1; }
  grep -E '^(RESULT|LOGGAP)' "$out/$arch.log" || true
done

python3 - "$out" "${WB_BENCH_LABEL:-before}" <<'PY'
import glob, statistics, sys
rows = {}
gaps = {}
for path in glob.glob(sys.argv[1] + "/*.log"):
    for line in open(path, errors="replace"):
        f = line.split()
        if f[:1] == ["RESULT"]:
            _, arch, kind, who, secs, rc, ok, extra = f[:8]
            if rc != "0" or ok != "ok":
                print("FAILED:", line.strip()); sys.exit(1)
            rows.setdefault((arch, kind, who), []).append((float(secs), int(extra)))
        elif f[:1] == ["LOGGAP"]:
            gaps.setdefault(f[1], []).append(float(f[2]))
builds = [w for w in ("before", "ours") if any(k[2] == w for k in rows)]
for who in builds:
    print(f"\n{sys.argv[2] if who == 'before' else 'ours'}:")
    print("| prefix | stored: ours / NSIS | compressed: ours / NSIS | peak extra space, ours (stored / compressed) |")
    print("|---|---|---|---|")
    for arch in ("win64", "win32"):
        cells, extras = [], []
        for kind in ("stored", "c"):
            if (arch, kind, who) not in rows:
                cells.append("-"); extras.append("-"); continue
            ours = statistics.median(t for t, _ in rows[(arch, kind, who)])
            peer = statistics.median(t for t, _ in rows[(arch, kind, "nsis")])
            cells.append(f"{ours:.1f} s / {peer:.1f} s = **{ours / peer:.2f}x**")
            extras.append(f"{max(e for _, e in rows[(arch, kind, who)]) >> 10} MiB")
        print(f"| {arch} | {cells[0]} | {cells[1]} | {' / '.join(extras)} |")
    if gaps.get(who):
        print(f"the log's last two lines: at most {max(gaps[who]) * 1000:.0f} ms apart")
PY
