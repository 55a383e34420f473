#!/usr/bin/env bash
# Two versions of a small product whose program and DLL a test keeps in use
# while version 2 is installed over version 1. The program is the test
# helper with the version appended (so the two differ byte for byte); the DLL
# is a version DLL of the tests.
# usage: make-upgrade-product.sh OUTDIR VERSION WBHELPER.EXE DLL WBPACK SETUP.EXE
set -eu
out=$1 version=$2 helper=$3 dll=$4 wbpack=$5 setup=$6
tree=$out/upgrade_v${version}_tree
rm -rf "$tree"
pf=$tree/PackageFiles
mkdir -p "$pf/bin"
{ cat "$helper"; printf 'upgrade test v%s' "$version"; } > "$pf/bin/app.exe"
cp "$dll" "$pf/bin/lib.dll"
cat > "$pf/SetupScript.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo>
    <ProductCode>{0B1D5E00-0000-4000-8000-00000000B1D5}</ProductCode>
    <ProductName>Upgrade Test Product</ProductName>
    <Publisher>WbSetup Tests</Publisher>
    <Version>1.0.0.$version</Version>
    <InstallDir>\$(pf32)\WbUpgradeTest</InstallDir>
  </SetupInfo>
  <CustomInfo><UninstallKey>SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\\\$(ProductCode)</UninstallKey></CustomInfo>
  <ActionDescString>
    <File>Copying \$[src] to \$[dest]</File>
    <AddRegister>Writing \$[path]</AddRegister>
    <DelRegister>Deleting \$[path]</DelRegister>
    <DelDir>Removing \$[src]</DelDir>
  </ActionDescString>
  <Action name="Insall">
    <File Src="\$(srcroot)\PackageFiles\bin\app.exe" Dest="\$(InstallDir)\app.exe"/>
    <File Src="\$(srcroot)\PackageFiles\bin\lib.dll" Dest="\$(InstallDir)\lib.dll"/>
    <File Src="\$(srcexe)" Dest="\$(InstallDir)\Uninstall.exe"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)" ValueName="DisplayName" ValueType="REG_SZ" ValueData="\$(ProductName)"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)" ValueName="DisplayVersion" ValueType="REG_SZ" ValueData="\$(Version)"/>
  </Action>
  <Action name="Uninstall">
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)"/>
    <DelDir Src="\$(InstallDir)" CheckIsEmpty="false"/>
  </Action>
  <Action name="Install Finish"/>
  <Action name="Uninstall Finish"/>
</Config>
XML
"$wbpack" embed "$setup" "$tree" -o "$out/setup_upgrade_v$version.exe" > /dev/null
rm -rf "$tree"
