#!/usr/bin/env bash
# A product whose third install action has one defect that `wbpack check`
# reports, embedded anyway (--no-check), with the check's report beside it,
# so a test can see the program fail at the element the check named.
# The kinds version and publisher break the script's SetupInfo instead: the
# program refuses those before it runs anything.
# usage: make-agree-product.sh OUTDIR KIND WBPACK SETUP.EXE   (KIND: unknown, required, description, version, publisher, noscript)
set -eu
out=$1 kind=$2 wbpack=$3 setup=$4
tree=$out/agree_$kind
rm -rf "$tree"
mkdir -p "$tree/PackageFiles"
printf a > "$tree/PackageFiles/a.txt"
version=1.0.0.0 publisher='<Publisher>WbSetup Tests</Publisher>' defect=
case "$kind" in
  version) version=1.2 ;;
  publisher) publisher= ;;
  noscript) ;;  # the script under another name: a plain package
  unknown) defect='<CopyFile Src="$(srcroot)\PackageFiles\a.txt" Dest="$(InstallDir)\c.txt"/>' ;;
  required) defect='<File Dest="$(InstallDir)\c.txt"/>' ;;
  description) defect='<DelFile Src="$(InstallDir)\a.txt"/>' ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
cat > "$tree/PackageFiles/SetupScript.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo><ProductCode>{0A9EE000-0000-4000-8000-00000000A9EE}</ProductCode><ProductName>Agree $kind</ProductName>$publisher<Version>$version</Version><InstallDir>\$(pf32)\WbAgreeTest</InstallDir></SetupInfo>
  <ActionDescString><File>Copying \$[src]</File><DelDir>Removing \$[src]</DelDir></ActionDescString>
  <Action name="Insall">
    <File Src="\$(srcroot)\PackageFiles\a.txt" Dest="\$(InstallDir)\a.txt"/>
    <File Src="\$(srcroot)\PackageFiles\a.txt" Dest="\$(InstallDir)\b.txt"/>
    $defect
  </Action>
  <Action name="Uninstall"><DelDir Src="\$(InstallDir)" CheckIsEmpty="false"/></Action>
</Config>
XML
[ "$kind" = noscript ] && mv "$tree/PackageFiles/SetupScript.xml" "$tree/PackageFiles/Other.xml"
"$wbpack" check "$tree" > "$out/agree_$kind.check" 2>&1 && { echo "the check passed a defective script" >&2; exit 1; }
"$wbpack" embed "$setup" "$tree" -o "$out/setup_agree_$kind.exe" --no-check
