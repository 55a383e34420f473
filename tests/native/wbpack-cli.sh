#!/usr/bin/env bash
# The package builder as a vendor uses it: outputs, refusals and exit status.
# usage: wbpack-cli.sh WBPACK SETUP.EXE (the program built without a package)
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
  if [ $rc != 1 ] && [ $rc != 2 ]; then bad "$what: exit status $rc"; return; fi
  [ -s err.txt ] || { bad "$what: no message"; return; }
  [ "$(wc -l <err.txt)" -le 2 ] || { bad "$what: message too long"; return; }
  ok "$what: $(head -1 err.txt)"
}
no_leftovers() { # the folder holds no temporary output
  if ls "$1" | grep -q 'wbtmp'; then bad "temporary output left in $1"; fi
}

# The 113-byte example, byte for byte.
mkdir -p ex/PackageFiles/Empty && printf abc > ex/PackageFiles/a.txt
"$wbpack" build ex -o ex.pkg || bad "build example"
expected=$(printf 'abc\x03\0\0\0\0\0\0\0\0\0\0\0\x03\0\0\0\0a.txt\x05\0\0\0\x03\0\0\0\x08\0\0\0\x80Empty\x05\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x37\0\0\0\x80PackageFiles\x0c\0\0\0\0\0\0\0\x01\0\0\0This is a file list .\x15\0\0\0' | xxd -p | tr -d '\n')
# The package proper, then its checksum: the CRC-64 of those 113 bytes.
[ "$(head -c 113 ex.pkg | xxd -p | tr -d '\n')" = "$expected" ] && ok "example reproduced" || bad "example bytes differ"
crc64() { python3 -c '
import sys
crc = 0xFFFFFFFFFFFFFFFF
for b in sys.stdin.buffer.read():
    crc ^= b
    for _ in range(8):
        crc = (crc >> 1) ^ (0xC96C5795D7870F42 if crc & 1 else 0)
print("%016x" % (crc ^ 0xFFFFFFFFFFFFFFFF))'; }
trailer_crc() { tail -c 41 "$1" | head -c 8 | xxd -p | sed 's/\(..\)/\1 /g' | awk '{for (i = NF; i > 0; i--) printf "%s", $i; print ""}'; }
[ "$(stat -c %s ex.pkg)" = 154 ] && [ "$(tail -c 33 ex.pkg | head -c 29)" = "This is a checked file list ." ] \
  && [ "$(trailer_crc ex.pkg)" = "$(head -c 113 ex.pkg | crc64)" ] \
  && ok "the checksum follows the package" || bad "checksum trailer: $(tail -c 41 ex.pkg | xxd -p)"
[ "$("$wbpack" list ex.pkg)" = "$(printf '\\PackageFiles\\Empty\\\t8\t3\t0x80\n\\PackageFiles\\a.txt\t3\t0\t0x00\n# stored package: 154 bytes, 3 bytes of files\n# checksum: CRC-64 of the whole package, verified')" ] \
  && ok "list" || bad "list output: $("$wbpack" list ex.pkg)"
"$wbpack" list --json ex.pkg | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d == [{"path": "\\PackageFiles\\Empty\\", "size": 8, "offset": 3, "flags": 128},
             {"path": "\\PackageFiles\\a.txt", "size": 3, "offset": 0, "flags": 0}], d' && ok "json" || bad "json"
"$wbpack" extract ex.pkg out && [ "$(cat out/PackageFiles/a.txt)" = abc ] && [ -d out/PackageFiles/Empty ] \
  && ok "extract" || bad "extract"
no_leftovers .

# Writing order: upper-cased names, files and folders mixed, "_" after the letters.
mkdir -p order && printf 1 > order/b.txt && printf 2 > order/A.txt && printf 3 > order/_z.txt && mkdir order/C
"$wbpack" build order -o order.pkg && "$wbpack" list order.pkg | grep -v "^#" > order.txt
[ "$(cut -f1 order.txt | tr '\n' ' ')" = '_z.txt \C\ b.txt A.txt ' ] && ok "NTFS order (listed in reverse)" \
  || bad "order: $(cut -f1 order.txt | tr '\n' ' ')"

# Code pages: ASCII needs nothing, other names need --codepage, unconvertible names are refused.
mkdir -p zh/PackageFiles && printf x > "zh/PackageFiles/中文.txt"
expect_fail "non-ASCII name without --codepage" "$wbpack" build zh -o zh.pkg
[ -e zh.pkg ] && bad "failed build left an output"
grep -q '中文.txt' err.txt && ok "message names the file" || bad "message does not name the file"
"$wbpack" build zh -o zh.pkg --codepage 936 && "$wbpack" list zh.pkg --codepage 936 | grep -q '\\PackageFiles\\中文.txt' \
  && ok "GBK names round trip" || bad "GBK names"
grep -q $'\xd6\xd0\xce\xc4' zh.pkg && ok "stored as GBK bytes" || bad "not stored as GBK"
expect_fail "GBK package listed as ASCII" "$wbpack" list zh.pkg
mkdir -p greek && printf x > "greek/αβγ.txt"
expect_fail "name the code page cannot hold" "$wbpack" build greek -o greek.pkg --codepage 1252
mkdir -p dev && printf x > dev/CON.txt
expect_fail "reserved device name" "$wbpack" build dev -o dev.pkg
mkdir -p trail && printf x > "trail/dot." 
expect_fail "name ending in a dot" "$wbpack" build trail -o trail.pkg
mkdir -p linked && ln -s /etc linked/etc
expect_fail "symbolic link in the source" "$wbpack" build linked -o linked.pkg
expect_fail "missing source" "$wbpack" build nowhere -o x.pkg

# The script check: exit 0 without errors (warnings allowed), 1 with errors, 2
# when the path cannot be read; build and embed refuse a script with errors.
mkdir -p prod/PackageFiles && printf x > prod/PackageFiles/a.txt
cat > prod/PackageFiles/SetupScript.xml <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{11111111-2222-3333-4444-555555555555}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher><Version>1.0.0.0</Version><InstallDir>$(pf32)\P</InstallDir></SetupInfo>
  <ActionDescString><File>Copying $[src]</File><DelDir>Removing $[src]</DelDir></ActionDescString>
  <Action name="Insall"><File Src="$(srcroot)\PackageFiles\a.txt" Dest="$(InstallDir)\a.txt"/></Action>
  <Action name="Uninstall"><DelDir Src="$(InstallDir)" CheckIsEmpty="false"/></Action>
</Config>
XML
"$wbpack" check prod >out.txt 2>&1 && [ "$(cat out.txt)" = "PackageFiles/SetupScript.xml: 0 errors, 0 warnings: the program reads it as it should" ] \
  && ok "check of a good product: one summary line, 0" || bad "check of a good product: $(cat out.txt)"
"$wbpack" build prod -o prod.pkg && "$wbpack" check prod.pkg && ok "check of its package" || bad "check of its package"
"$wbpack" build prod -o prod-c.pkg --compress=0 && "$wbpack" check prod-c.pkg && ok "check of its compressed package" \
  || bad "check of its compressed package"
# An install-only patch: the uninstall list left out is a warning, and the package is built.
cp -r prod patch && sed -i '/<Action name="Uninstall">/d' patch/PackageFiles/SetupScript.xml
"$wbpack" check patch >out.txt 2>&1 && grep -q 'warning: no uninstall list' out.txt && grep -q ': 0 errors, 1 warning' out.txt \
  && "$wbpack" build patch -o patch.pkg && ok "check of an install-only script: a warning, built" \
  || bad "check of an install-only script: $(cat out.txt)"
sed -i 's|a.txt" Dest|b.txt" Dest|' prod/PackageFiles/SetupScript.xml
"$wbpack" check prod >out.txt 2>&1; rc=$?
[ $rc = 1 ] && grep -q '^PackageFiles/SetupScript.xml:5:[0-9]*: error: .*holds no file PACKAGEFILES\\B.TXT' out.txt \
  && ok "check of a missing source: 1, $(head -1 out.txt)" || bad "check of a missing source: $rc $(cat out.txt)"
"$wbpack" check prod --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert len(d) == 1 and d[0]["severity"] == "error" and d[0]["line"] == 5, d' && ok "check --json" || bad "check --json"
expect_fail "build of a product whose script has errors" "$wbpack" build prod -o refused.pkg
[ -e refused.pkg ] && bad "a refused build wrote its output"
expect_fail "embed of a product whose script has errors" "$wbpack" embed "$base_exe" prod -o refused.exe
[ -e refused.exe ] && bad "a refused embed wrote its output"
"$wbpack" build prod -o forced.pkg --no-check && ok "build --no-check" || bad "build --no-check"
"$wbpack" check nowhere >/dev/null 2>&1; [ $? = 2 ] && ok "check of a missing path: 2" || bad "check of a missing path"

# A fixed random tree: stored, it is byte for byte what earlier versions wrote;
# compressed, it extracts to the same files, from a package or a program.
python3 - <<'PY'
import random, os
random.seed(20261215)
for i in range(40):
    d = os.path.join("rnd", *["d%d" % random.randrange(3) for _ in range(random.randrange(4))])
    os.makedirs(d, exist_ok=True)
    n = random.choice([0, 1, 100, 16384, 16385, 70000])
    open(os.path.join(d, "f%02d.bin" % i), "wb").write(random.randbytes(n) if i % 2 else (b"word " * n)[:n])
os.makedirs("rnd/empty", exist_ok=True)
PY
"$wbpack" build rnd -o rnd.pkg || bad "build the random tree"
[ "$(head -c -41 rnd.pkg | sha256sum | cut -c1-64)" = 6417622cd96e4816aee2b05f1f2bd29bbcf72c24bd549763d3ed86985a971647 ] \
  && ok "stored package unchanged" || bad "the stored package differs from what earlier versions wrote"
"$wbpack" build rnd -o rnd-c.pkg --compress=1 || bad "build --compress=1"
[ "$(stat -c %s rnd-c.pkg)" -lt "$(stat -c %s rnd.pkg)" ] && ok "compressed is smaller" || bad "compressed is not smaller"
"$wbpack" list rnd-c.pkg | grep -q "^# compressed package (xz, LZMA2, [0-9]* KiB dictionary): $(stat -c %s rnd-c.pkg) bytes, " \
  && ok "list says compressed: $("$wbpack" list rnd-c.pkg | tail -2 | head -1)" || bad "list of a compressed package: $("$wbpack" list rnd-c.pkg | tail -2)"
[ "$("$wbpack" list rnd-c.pkg | grep -v '^#' | cut -f1,2 | sort)" = "$("$wbpack" list rnd.pkg | grep -v '^#' | cut -f1,2 | sort)" ] \
  && ok "the same entries" || bad "compressed entries differ"
"$wbpack" extract rnd-c.pkg rnd-out && diff -r rnd rnd-out >/dev/null && ok "compressed round trip" || bad "compressed round trip"
"$wbpack" embed "$base_exe" rnd --compress=0 -o rnd-c.exe && "$wbpack" extract rnd-c.exe rnd-exe-out \
  && diff -r rnd rnd-exe-out >/dev/null && ok "embed --compress round trip" || bad "embed --compress round trip"
expect_fail "an unknown level" "$wbpack" build rnd -o bad.pkg --compress=10
expect_fail "embed --compress of a built package" "$wbpack" embed "$base_exe" rnd.pkg --compress -o bad.exe
python3 - <<'PY'
p = bytearray(open("rnd-c.pkg", "rb").read())
p[len(p) * 3 // 5] ^= 0x10  # inside the stream, after some files were decoded
open("rnd-bad.pkg", "wb").write(p)
PY
expect_fail "a damaged compressed package" "$wbpack" extract rnd-bad.pkg rnd-bad-out
[ -e rnd-bad-out ] && bad "a damaged compressed package left output"
no_leftovers .

# One byte flipped in a stored file's data: the table of contents still
# reads, the checksum does not; every command refuses the package.
python3 - <<'PY'
p = bytearray(open("rnd.pkg", "rb").read())
p[len(p) // 3] ^= 0x01
open("rnd-flip.pkg", "wb").write(p)
PY
for cmd in "list rnd-flip.pkg" "check rnd-flip.pkg" "extract rnd-flip.pkg flip-out" "embed $base_exe rnd-flip.pkg -o flip.exe"; do
  expect_fail "$cmd" "$wbpack" $cmd
  grep -q "checksum does not match" err.txt || bad "$cmd: the message does not name the checksum: $(cat err.txt)"
done
[ -e flip-out ] || [ -e flip.exe ] && bad "a damaged package left output"
# A package of an older wbpack (no checksum) reads as before and is said to
# have none; embedding it adds one over its bytes as they are.
head -c -41 rnd.pkg > rnd-old.pkg
"$wbpack" list rnd-old.pkg | grep -q "^# checksum: none" && ok "an older package: no checksum, read as before" \
  || bad "list of an older package: $("$wbpack" list rnd-old.pkg | tail -2)"
"$wbpack" embed "$base_exe" rnd-old.pkg -o rnd-old.exe && "$wbpack" list rnd-old.exe | grep -q "^# checksum: CRC-64" \
  && "$wbpack" extract rnd-old.exe rnd-old-out && diff -r rnd rnd-old-out >/dev/null \
  && ok "embed adds the checksum to an older package" || bad "embed of an older package"
"$wbpack" embed "$base_exe" rnd -o rnd-new.exe && cmp -s rnd-old.exe rnd-new.exe \
  && ok "the same installer as one built from the folder" || bad "embedding an older package differs from building anew"
no_leftovers .

# A stored package whose first file is a program starts with MZ, as a program does.
mkdir -p mzfirst && cp "$base_exe" mzfirst/App.exe && printf z > mzfirst/z.txt
"$wbpack" build mzfirst -o mzfirst.pkg && "$wbpack" list mzfirst.pkg >/dev/null && "$wbpack" extract mzfirst.pkg mzout \
  && cmp -s "$base_exe" mzout/App.exe && ok "a package starting with a program reads as a package" \
  || bad "a package starting with a program was taken for a program"

# Long names: the 259-character limit is the package's own path, whatever the
# length of the destination folder (a 250-character name below a deep folder).
long=$(printf 'n%.0s' $(seq 1 250))
mkdir -p longname/d && printf x > "longname/d/$long"
"$wbpack" build longname -o longname.pkg || bad "build with a 250-character name"
deep=$(printf 'deep%.0s/' $(seq 1 30))
mkdir -p "$deep"
"$wbpack" extract longname.pkg "$deep/out" && [ "$(cat "$deep/out/d/$long")" = x ] \
  && ok "250-character name below a deep destination" || bad "250-character name below a deep destination"
no_leftovers "$deep"
mkdir -p toolong/"$(printf 'f%.0s' $(seq 1 10))" && printf x > toolong/ffffffffff/"$long"
"$wbpack" build toolong -o toolong.pkg || bad "build a package with a 261-character path"
expect_fail "a package path longer than 259 characters" "$wbpack" extract toolong.pkg toolong-out
[ -e toolong-out ] && bad "a refused extraction left output"
no_leftovers .

# Temporary output is made where nobody could prepare it: links planted at
# every name a counter would pick are never written through.
mkdir -p victim && printf keep > victim-file
for n in $(seq 0 9); do ln -s "$work/victim" "planted.wbtmp-$n"; ln -s "$work/victim-file" "planted.pkg.wbtmp-$n"; done
"$wbpack" build ex -o planted.pkg && "$wbpack" extract ex.pkg planted && [ -f planted/PackageFiles/a.txt ] \
  && ok "output beside planted links" || bad "output beside planted links"
[ -z "$(ls victim)" ] && [ "$(cat victim-file)" = keep ] && ok "nothing written through the links" \
  || bad "written through a planted link: $(ls victim) $(cat victim-file)"
rm -f planted.wbtmp-* planted.pkg.wbtmp-*

# A trailing slash names the folder itself; a failure takes back only what it made.
"$wbpack" extract ex.pkg slash/ && [ "$(cat slash/PackageFiles/a.txt)" = abc ] && ok "DEST/ extracts into DEST" \
  || bad "DEST/ extract: $(ls -R slash 2>&1 | head -5)"
mkdir -p slash2 && "$wbpack" extract ex.pkg slash2// && [ -f slash2/PackageFiles/a.txt ] \
  && ok "an empty DEST// is filled" || bad "empty DEST// not filled"
mkdir -p kept && expect_fail "a failing extract below new folders" "$wbpack" extract toolong.pkg kept/a/b/c/dest
[ -d kept ] && [ -z "$(ls kept)" ] && ok "only the folders it made are removed" || bad "left behind: $(ls -R kept 2>&1)"
mkdir -p empty-kept && expect_fail "a failing extract into an empty folder" "$wbpack" extract toolong.pkg empty-kept/
[ -d empty-kept ] && ok "an existing empty DEST stays" || bad "an existing empty DEST was removed"
no_leftovers .

# A script over the program's 4 MiB is refused unread: from a folder by its
# size, from a compressed package before a byte of it is decoded.
mkdir -p huge/PackageFiles
{ printf '<?xml version="1.0" encoding="utf-8"?><Config><!--'; head -c $((64 << 20)) /dev/zero | tr '\0' ' '; printf -- '--></Config>'; } \
  > huge/PackageFiles/SetupScript.xml
"$wbpack" check huge > out.txt 2>&1; [ $? = 1 ] && grep -q "the program reads none over 4194304" out.txt \
  && ok "a 64 MiB script in a folder" || bad "a 64 MiB script in a folder: $(head -c 300 out.txt)"
"$wbpack" build huge -o huge.pkg --compress=0 --no-check || bad "build the 64 MiB script"
rm -rf huge
/usr/bin/time -o peak.txt -f %M "$wbpack" check huge.pkg > out.txt 2>&1
peak=$(tail -1 peak.txt)
grep -q "the program reads none over 4194304" out.txt && [ "$peak" -lt 65536 ] \
  && ok "a 64 MiB script in a compressed package: refused at ${peak} KiB" || bad "compressed 64 MiB script: ${peak} KiB, $(head -c 300 out.txt)"

# Broken packages.
head -c 100 ex.pkg > cut.pkg
expect_fail "truncated package" "$wbpack" list cut.pkg
python3 - <<'PY'
import struct
p = open("ex.pkg", "rb").read()
# Traversal: rename "a.txt" to "..\\ab" (same length) inside the record.
open("trav.pkg", "wb").write(p.replace(b"a.txt", b"..\\ab"))
# A data range past the end: a.txt claims 1000 bytes.
i = p.index(b"a.txt") - 9
open("range.pkg", "wb").write(p[:i + 4] + struct.pack("<I", 1000) + p[i + 8:])
# A damaged top-level folder: PackageFiles claims a region past its holder's list.
j = p.index(b"PackageFiles") - 9
open("damaged.pkg", "wb").write(p[:j + 4] + struct.pack("<I", 70) + p[j + 8:])
PY
expect_fail "traversal name" "$wbpack" list trav.pkg
expect_fail "traversal name (extract)" "$wbpack" extract trav.pkg travout
[ -e travout ] && bad "refused extraction left output"
expect_fail "data range past the end" "$wbpack" list range.pkg
expect_fail "damaged folder" "$wbpack" list damaged.pkg
expect_fail "embed a damaged package" "$wbpack" embed "$base_exe" damaged.pkg -o damaged.exe
[ -e damaged.exe ] && bad "failed embed left an output"
mkdir -p full && touch full/x
expect_fail "extract into a non-empty folder" "$wbpack" extract ex.pkg full

# Embedding: the resource is listed, a second embed replaces it, other resources stay.
"$wbpack" embed "$base_exe" ex.pkg -o setup1.exe || bad "embed"
wrestool -l setup1.exe > res1.txt 2>&1
grep -q -- '--type=256 --name=170 --language=2052 .*size=154\]' res1.txt && ok "wrestool lists the package" || bad "wrestool: $(cat res1.txt)"
# Run from swap on removable and network media, and the PE checksum recomputed after it.
python3 - setup1.exe <<'PY' && ok "run-from-swap flags, checksum follows" || bad "run-from-swap flags or PE checksum"
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", d, 0x3C)[0]
assert struct.unpack_from("<H", d, pe + 22)[0] & 0x0C00 == 0x0C00
stored = struct.unpack_from("<I", d, pe + 24 + 64)[0]
struct.pack_into("<I", d, pe + 24 + 64, 0)
if len(d) % 2: d.append(0)
s = 0
for (w,) in struct.iter_unpack("<H", d):
    s += w
    s = (s & 0xFFFF) + (s >> 16)
assert stored == s + len(open(sys.argv[1], "rb").read()), (stored, s)
PY
for t in 14 16 24; do grep -q -- "--type=$t " res1.txt || bad "resource type $t lost"; done
"$wbpack" embed setup1.exe order -o setup2.exe || bad "re-embed"
[ "$(wrestool -l setup2.exe | grep -c -- '--type=256')" = 1 ] && ok "package replaced" || bad "package not replaced"
[ "$("$wbpack" list setup2.exe)" = "$("$wbpack" list order.pkg)" ] && ok "list reads the exe" || bad "list of exe"
"$wbpack" extract setup2.exe fromexe && [ "$(cat fromexe/b.txt)" = 1 ] && ok "extract from exe" || bad "extract from exe"
[ "$(stat -c %s setup2.exe)" -le $(( $(stat -c %s setup1.exe) + 4096 )) ] && ok "re-embed rewrites in place" || bad "re-embed grew the file"
expect_fail "embed into a non-program" "$wbpack" embed ex.pkg ex.pkg -o bad.exe
expect_fail "list a program without package" "$wbpack" list "$base_exe"
"$wbpack" frobnicate 2>/dev/null; [ $? = 2 ] && ok "unknown command: usage" || bad "unknown command"
"$wbpack" --help >out.txt 2>err.txt && grep -q "wbpack init FOLDER" out.txt && [ ! -s err.txt ] \
  && ok "--help: the usage on standard output, status 0" || bad "--help"
"$wbpack" check --help >out.txt 2>err.txt && grep -q "^usage:" out.txt && ok "check --help" || bad "check --help"

# init: a first script for a folder of product files, checked clean, never over another.
mkdir -p "first/My Tool/docs"
printf 'MZ' > "first/My Tool/tool.exe"; printf 'MZ' > "first/My Tool/other.EXE"; printf 'x' > "first/My Tool/docs/a.txt"
"$wbpack" init "first/My Tool" --publisher "Acme & Co" >out.txt && grep -q "2 Start-menu shortcuts" out.txt \
  && ok "init: written" || bad "init: $(cat out.txt)"
"$wbpack" check "first/My Tool" >out.txt && grep -q ": 0 errors, 0 warnings" out.txt && ok "init: checked clean" \
  || bad "init's script: $(cat out.txt)"
grep -q '<InstallDir>$(pf)\\$(Publisher)\\$(ProductName)</InstallDir>' "first/My Tool/PackageFiles/SetupScript.xml" \
  && grep -q '<ProductName>My Tool</ProductName>' "first/My Tool/PackageFiles/SetupScript.xml" \
  && ok "init: names from the folder and the options" || bad "init: names"
cp "first/My Tool/PackageFiles/SetupScript.xml" kept.xml
expect_fail "init over a script" "$wbpack" init "first/My Tool"
cmp -s kept.xml "first/My Tool/PackageFiles/SetupScript.xml" && ok "init: the script kept" || bad "init replaced a script"
mkdir -p second/bin && printf 'x' > second/bin/a.txt
expect_fail "init with a product name no folder takes" "$wbpack" init second --product "A/B"
expect_fail "init with a version of two numbers" "$wbpack" init second --version 1.2
expect_fail "init with a product code that is no GUID" "$wbpack" init second --product-code 12
mkdir -p empty/PackageFiles && expect_fail "init of a folder without files" "$wbpack" init empty
[ ! -e second/PackageFiles ] && ok "init refused: nothing written" || bad "init refused, yet wrote"
"$wbpack" init second --product-code "{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}" >/dev/null \
  && grep -q "<ProductCode>{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}</ProductCode>" second/PackageFiles/SetupScript.xml \
  && ok "init: a product code kept from an earlier version" || bad "init --product-code"
no_leftovers .

echo "$fails failed"
[ $fails = 0 ]
