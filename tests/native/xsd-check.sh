#!/usr/bin/env bash
# The schema accepts every script meant to be valid (the sample product, the
# engine test product, tests/data/scripts/valid-*) and refuses each script
# with one typo (tests/data/scripts/invalid-*). Values that the program reads
# in its own way rather than fails on are accepted, as the program runs them.
# usage: xsd-check.sh SOURCE_DIR
set -u
src=$1
xsd=$src/docs/SetupScript.xsd
command -v xmllint >/dev/null || { echo "xmllint missing (libxml2-utils)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'MZ' > "$work/com.dll"
bash "$src/tests/data/make-engine-product.sh" "$work/engine" "$work/com.dll" failing "$work/com.dll"

# One action list around an element.
script() {
  cat > "$work/$1.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{1}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher><Version>1.0.0.0</Version><InstallDir>\$(pf32)\\P</InstallDir></SetupInfo>
  <Action name="Insall">$2</Action>
</Config>
EOF
}
# Read as false, as 0, as 12, as Create, as no restriction: the program runs them.
script read-bool '<File Src="a" Dest="b" CmpVer="yes"/>'
script read-interval '<SetAppTaskScheduler Name="T" Type="Create" AppPath="a.exe" Interval="abc"/>'
script read-index '<CreateShortcut RootPath="r" Name="n" Src="s" Index="12abc"/>'
script read-type '<SetAppTaskScheduler Name="T" Type="create"/>'
script read-os '<File Src="a" Dest="b" os="win64"/>'
# The program fails on these.
script fail-root '<DelRegister Root="HKLM" SubKey="S"/>'
script fail-type '<AddRegister Root="HKEY_CURRENT_USER" SubKey="S" ValueType="REG_QWORD" ValueData="1"/>'
script fail-empty '<SetAppTaskScheduler Name="T" Type="Create" AppPath="a.exe" Interval=""/>'

# The schema's first version refused a boolean other than true or false;
# the program reads it as false, so the file with one is accepted now.
read_by_program="invalid-bad-boolean.xml"

fail=0
for f in "$src/samples/product/PackageFiles/SetupScript.xml" "$work/engine/PackageFiles/SetupScript.xml" \
         "$src"/tests/data/scripts/valid-*.xml "$work"/read-*.xml "$src/tests/data/scripts/$read_by_program"; do
  xmllint --noout --schema "$xsd" "$f" 2>"$work/out" || { echo "refused, but valid: $f"; cat "$work/out"; fail=1; }
done
for f in "$src"/tests/data/scripts/invalid-*.xml "$work"/fail-*.xml; do
  [ "$(basename "$f")" = "$read_by_program" ] && continue
  if xmllint --noout --schema "$xsd" "$f" 2>/dev/null; then echo "accepted, but has a typo: $f"; fail=1; fi
done
[ $fail = 0 ] && echo "schema: valid scripts accepted, scripts with a typo refused"
exit $fail
