#!/usr/bin/env bash
# A small product, stored and compressed, each also with one byte flipped as
# a broken download would have it (inside a file's data; in the middle of the
# compressed stream), and once as an older wbpack made it (no checksum).
# usage: make-damaged-products.sh OUTDIR WBPACK SETUP.EXE
set -eu
out=$1 wbpack=$2 setup=$3
tree=$out/damage_tree
rm -rf "$tree"
mkdir -p "$tree/PackageFiles/data"
# A marker to find the stored file's data by, and bytes that do not compress,
# so the stream is long enough to be hit in its middle.
python3 - "$tree/PackageFiles/data" <<'PY'
import os, random, sys
random.seed(30)
open(os.path.join(sys.argv[1], "marker.txt"), "wb").write(b"WBDAMAGEMARKER-" * 64)
open(os.path.join(sys.argv[1], "noise.bin"), "wb").write(random.randbytes(256 * 1024))
PY
cat > "$tree/PackageFiles/SetupScript.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{D4A3A6E0-3000-4000-8000-00000000DA3E}</ProductCode><ProductName>Damage Test</ProductName><Publisher>WbSetup Tests</Publisher><Version>1.0.0.0</Version><InstallDir>$(pf32)\WbDamageTest</InstallDir></SetupInfo>
  <ActionDescString><File>Copying $[src]</File><DelDir>Removing $[src]</DelDir><AddRegister>Writing $[path]</AddRegister><DelRegister>Deleting $[path]</DelRegister></ActionDescString>
  <Action name="Insall">
    <File Src="$(srcroot)\PackageFiles\data\*" Dest="$(InstallDir)\*"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbDamageTest" ValueName="Name" ValueType="REG_SZ" ValueData="$(ProductName)"/>
  </Action>
  <Action name="Uninstall">
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbDamageTest"/>
    <DelDir Src="$(InstallDir)" CheckIsEmpty="false"/>
  </Action>
</Config>
XML
"$wbpack" embed "$setup" "$tree" -o "$out/setup_damage_s.exe"
"$wbpack" embed "$setup" "$tree" -o "$out/setup_damage_c.exe" --compress=1
python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
def flip(src, dst, at):
    d = bytearray(open(src, "rb").read())
    d[at] ^= 0x01
    open(dst, "wb").write(d)
s = open(os.path.join(out, "setup_damage_s.exe"), "rb").read()
flip(os.path.join(out, "setup_damage_s.exe"), os.path.join(out, "setup_damage_s_bad.exe"), s.index(b"WBDAMAGEMARKER-") + 100)
c = open(os.path.join(out, "setup_damage_c.exe"), "rb").read()
flip(os.path.join(out, "setup_damage_c.exe"), os.path.join(out, "setup_damage_c_bad.exe"),
     c.rindex(b"\xfd7zXZ\x00") + 128 * 1024)  # the package lies after the program's own copy of the magic

# The package resource's data entry (type 256, id 170) told 41 bytes fewer:
# the package without its checksum, as an older wbpack wrote it.
pe = struct.unpack_from("<I", s, 0x3C)[0]
opt = pe + 24
magic = struct.unpack_from("<H", s, opt)[0]
dirs = opt + (96 if magic == 0x10B else 112)
rsrc_rva = struct.unpack_from("<I", s, dirs + 16)[0]
nsec = struct.unpack_from("<H", s, pe + 6)[0]
table = opt + struct.unpack_from("<H", s, pe + 20)[0]
for i in range(nsec):
    va, raw_size, raw_ptr = struct.unpack_from("<III", s, table + 40 * i + 12)
    if va <= rsrc_rva < va + raw_size:
        base = raw_ptr + rsrc_rva - va
def child(directory, wanted):
    named, ids = struct.unpack_from("<HH", s, base + directory + 12)
    for k in range(named + ids):
        name, target = struct.unpack_from("<II", s, base + directory + 16 + 8 * k)
        if wanted is None or name == wanted:
            return target & 0x7FFFFFFF
    raise SystemExit("no resource %r" % wanted)
entry = base + child(child(child(0, 256), 170), None)
size = struct.unpack_from("<I", s, entry + 4)[0]
old = bytearray(s)
struct.pack_into("<I", old, entry + 4, size - 41)
open(os.path.join(out, "setup_damage_old.exe"), "wb").write(old)
PY
