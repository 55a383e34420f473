#!/usr/bin/env bash
# Programs as wbpack finds packages in them and writes them: a package that
# ends the file, a package in more than one language, an installer stored in
# a package, and what embedding costs in memory.
# usage: wbpack-pe.sh WBPACK SETUP.EXE (the program built without a package)
set -u
wbpack=$(readlink -f "$1")
base_exe=$(readlink -f "$2")
[ -f "$base_exe" ] || { echo "no setup.exe to embed into: $base_exe"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_fail() { # description, command...
  local what=$1; shift
  "$@" >out.txt 2>err.txt
  local rc=$?
  if [ $rc = 0 ]; then bad "$what: succeeded"; return; fi
  [ -s err.txt ] || { bad "$what: no message"; return; }
  ok "$what: $(head -1 err.txt)"
}
ends_with_marker() { [ "$(tail -c 33 "$1" | head -c 29)" = "This is a checked file list ." ]; }
listing() { "$wbpack" list "$1" | grep -v '^#'; }

mkdir -p prod/PackageFiles && printf abc > prod/PackageFiles/a.txt
cat > prod/PackageFiles/SetupScript.xml <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{1}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher><Version>1.0.0.0</Version><InstallDir>$(pf32)\P</InstallDir></SetupInfo>
  <ActionDescString><File>Copying $[src]</File><DelDir>Removing $[src]</DelDir></ActionDescString>
  <Action name="Insall"><File Src="$(srcroot)\PackageFiles\a.txt" Dest="$(InstallDir)\a.txt"/></Action>
  <Action name="Uninstall"><DelDir Src="$(InstallDir)" CheckIsEmpty="false"/></Action>
</Config>
XML

# An installer whose package ends exactly on the file alignment ends with the
# package marker, as a bare package does: it is still read from its resource.
"$wbpack" embed "$base_exe" prod -o probe.exe || bad "embed the probe"
pad=$(python3 - <<'PY'
import struct
d = open("probe.exe", "rb").read()
alignment = struct.unpack_from("<I", d, struct.unpack_from("<I", d, 0x3C)[0] + 24 + 36)[0]
end = d.rindex(b"This is a checked file list .") + 33
print((alignment - end % alignment) % alignment)
PY
)
head -c "$pad" /dev/zero >> prod/PackageFiles/a.txt
"$wbpack" build prod -o prod.pkg && "$wbpack" embed "$base_exe" prod -o aligned.exe || bad "embed the aligned package"
ends_with_marker aligned.exe && ok "fixture: the installer ends with the package marker ($pad bytes of padding)" \
  || bad "fixture: the installer does not end with the marker"
[ -n "$(listing prod.pkg)" ] && [ "$(listing aligned.exe)" = "$(listing prod.pkg)" ] \
  && ok "list reads the resource" || bad "list of the aligned installer: $(listing aligned.exe | head -3)"
"$wbpack" extract aligned.exe aligned-out && cmp -s aligned-out/PackageFiles/a.txt prod/PackageFiles/a.txt \
  && ok "extract reads the resource" || bad "extract of the aligned installer"
"$wbpack" check aligned.exe && ok "check finds the script" || bad "check of the aligned installer"

# An installer stored as the first file of a bare package: the package is the file's.
mkdir -p nested && cp aligned.exe nested/App.exe && printf z > nested/z.txt
"$wbpack" build nested -o nested.pkg
ends_with_marker nested.pkg && listing nested.pkg | grep -q '^App.exe' && listing nested.pkg | grep -q '^z.txt' \
  && ok "a package holding an installer reads as that package" || bad "nested: $(listing nested.pkg | head -3)"

# A program is also a package source for embed: its own package is taken.
"$wbpack" embed "$base_exe" aligned.exe -o again.exe && [ "$(listing again.exe)" = "$(listing prod.pkg)" ] \
  && ok "embed takes a program's package" || bad "embed from a program"

# Resource 256/170 in two languages: the setup program picks one by the
# user's language, so wbpack refuses to guess which one it would be.
python3 - prod.pkg <<'PY'
import struct, sys
package = open(sys.argv[1], "rb").read()
def program(languages):
    n = len(languages)
    d = lambda count: struct.pack("<IIHHHH", 0, 0, 0, 0, 0, count)
    e = lambda name, target: struct.pack("<II", name, target)
    entries = 48 + 16 + 8 * n
    data = entries + 16 * n
    section = d(1) + e(256, 0x80000000 | 24) + d(1) + e(170, 0x80000000 | 48) + d(n)
    section += b"".join(e(lang, entries + 16 * i) for i, lang in enumerate(languages))
    section += b"".join(struct.pack("<IIII", 0x1000 + data + i * len(package), len(package), 0, 0) for i in range(n))
    section += package * n
    section += b"\0" * (-len(section) % 0x200)
    h = bytearray(0x200)
    h[0:2] = b"MZ"; struct.pack_into("<I", h, 0x3C, 0x40); h[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HH", h, 0x44, 0x14C, 1); struct.pack_into("<HH", h, 0x54, 224, 0x102)
    o = 0x58
    struct.pack_into("<H", h, o, 0x10B)
    struct.pack_into("<III", h, o + 32, 0x1000, 0x200, 0)
    struct.pack_into("<II", h, o + 56, 0x1000 + ((len(section) + 0xFFF) & ~0xFFF), 0x200)
    struct.pack_into("<I", h, o + 92, 16)
    struct.pack_into("<II", h, o + 96 + 16, 0x1000, len(section))
    t = o + 224
    h[t:t + 5] = b".rsrc"
    struct.pack_into("<IIII", h, t + 8, len(section), 0x1000, len(section), 0x200)
    struct.pack_into("<I", h, t + 36, 0x40000040)
    return bytes(h) + section
open("one.exe", "wb").write(program([2052]))
open("two.exe", "wb").write(program([1033, 2052]))
PY
[ "$(listing one.exe)" = "$(listing prod.pkg)" ] && ok "fixture: one language reads" || bad "fixture: one language"
expect_fail "list of a program with two packages" "$wbpack" list two.exe
grep -q "more than one language" err.txt || bad "the message does not say why: $(cat err.txt)"
expect_fail "extract of a program with two packages" "$wbpack" extract two.exe two-out
[ -e two-out ] && bad "a refused extraction left output"
expect_fail "check of a program with two packages" "$wbpack" check two.exe
expect_fail "embed from a program with two packages" "$wbpack" embed "$base_exe" two.exe -o two-again.exe
[ -e two-again.exe ] && bad "a refused embed wrote its output"
"$wbpack" embed two.exe prod.pkg -o replaced.exe && [ "$(listing replaced.exe)" = "$(listing prod.pkg)" ] \
  && ok "embedding into it replaces both languages" || bad "embed into a program with two packages"

# Embedding streams the package: memory stays well below the package's size.
if [ -x /usr/bin/time ]; then
  mkdir -p big/PackageFiles && truncate -s 96M big/PackageFiles/big.bin
  /usr/bin/time -f %M -o rss.txt "$wbpack" embed "$base_exe" big -o big.exe || bad "embed of a 96 MiB folder"
  rss=$(tail -1 rss.txt)
  [ "$rss" -lt $((48 * 1024)) ] && ok "embed of 96 MiB peaked at $rss KiB" || bad "embed of 96 MiB peaked at $rss KiB"
  "$wbpack" extract big.exe big-out && cmp -s big/PackageFiles/big.bin big-out/PackageFiles/big.bin \
    && ok "the streamed package extracts whole" || bad "the streamed package differs"
  rm -rf big big.exe big-out
fi
if ls | grep -q wbtmp; then bad "temporary files left: $(ls | grep wbtmp)"; fi

echo "$fails failed"
[ $fails = 0 ]
