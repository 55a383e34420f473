#!/usr/bin/env bash
# The engine tests' product: files, a folder tree, a COM server, a .reg file
# and a script whose install list puts them in place (registry values in both
# views, the uninstall entry) and whose uninstall list removes all of it.
# usage: make-engine-product.sh OUT COMSERVER.DLL plain|broken|failing|waiting|waiting_unseen WBHELPER.EXE
set -eu
out=$1
com=$2
rm -rf "$out"
pf="$out/PackageFiles"
mkdir -p "$pf/bin" "$pf/tree/sub/deeper" "$pf/tree/empty" "$pf/reg"
printf 'tool v2' > "$pf/bin/tool.txt"
printf 'shared v2' > "$pf/bin/shared.dll"
cp "$com" "$pf/bin/comserver.dll"
printf 'a' > "$pf/tree/a.txt"
printf 'b' > "$pf/tree/sub/b.txt"
printf 'c' > "$pf/tree/sub/deeper/c.txt"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\WbEngineTestReg]\r\n"Setting"="on"\r\n' \
  | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$pf/reg/settings.reg"
# A 64-bit server (the x86_64 test build) is registered by the 64-bit tool.
server_os=''
file -b "$com" | grep -q 'x86-64' && server_os=' os="os64"'
installdir='<InstallDir>$(pf32)\WbEngineTest</InstallDir>'
[ "${3:-}" = broken ] && installdir=''
# "failing": the install list fails at its third element; its finish list
# leaves a mark; it asks for no dialog, so a plain start runs it unseen.
third=''
finish='<Action name="Install Finish"/>'
showdialog=''
if [ "${3:-}" = failing ]; then
  showdialog='<ShowDialog>False</ShowDialog>'
  third='<File Src="$(srcroot)\PackageFiles\bin\missing.txt" Dest="$(InstallDir)\missing.txt"/>'
  finish='<Action name="Install Finish"><AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbEngineTestFinish" ValueName="Ran" ValueType="REG_SZ" ValueData="yes"/></Action>'
fi
# "waiting": its third element waits (at most a minute) for the test's
# event WbDialogTestGo, so that a test can reach the running setup's window;
# a cancel there is rolled back. "waiting_unseen": the same, asking for no
# dialog, so a plain start makes its window and never shows it.
mkdir -p "$pf/tools"
cp "$4" "$pf/tools/wbhelper.exe"
rollback=''
[ "${3:-}" = waiting_unseen ] && showdialog='<ShowDialog>False</ShowDialog>'
if [ "${3:-}" = waiting ] || [ "${3:-}" = waiting_unseen ]; then
  rollback='<Rollback>true</Rollback>'
  # The sample's logo, for the dialog's pages and their pictures.
  res="$pf/ProgramFiles(x86)/KTW_65_67_03/Res"
  mkdir -p "$res"
  cp "$(dirname "$0")/../../samples/product/PackageFiles/ProgramFiles(x86)/KTW_65_67_03/Res/Logo.png" "$res/"
  third='<StartProcess Src="$(srcroot)\PackageFiles\tools\wbhelper.exe" CmdLine="waitevent WbDialogTestGo &quot;$(InstallDir)\went.txt&quot; 60" Wait="true"/>'
fi
cat > "$pf/SetupScript.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <SetupInfo>
    <ProductCode>{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}</ProductCode>
    <ProductName>Engine Test Product</ProductName>
    <Publisher>WbSetup Tests</Publisher>
    <Version>2.1.0.5</Version>
    $installdir
    $rollback
    $showdialog
  </SetupInfo>
  <CustomInfo>
    <RegKey>SOFTWARE\WbEngineTest</RegKey>
    <UninstallKey>SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\\\$(ProductCode)</UninstallKey>
  </CustomInfo>
  <CustomString>
    <IDS_INSTALL_OK><zh_cn>安装成功</zh_cn><zh_tw>安裝成功</zh_tw><en_us>Installed</en_us></IDS_INSTALL_OK>
  </CustomString>
  <ActionDescString>
    <File><en_us>Copying \$[src] to \$[dest]</en_us><zh_cn>复制 \$[src]</zh_cn><zh_tw>複製 \$[src]</zh_tw></File>
    <DelFile>Deleting \$[src]</DelFile>
    <DelDir>Removing \$[src]</DelDir>
    <AddRegister>Writing \$[path]</AddRegister>
    <DelRegister>Deleting \$[path]</DelRegister>
    <RunRegFile>Importing \$[src]</RunRegFile>
    <StartProcess>Starting \$[src]</StartProcess>
  </ActionDescString>
  <Action name="Insall">
    <File Src="\$(srcroot)\PackageFiles\bin\tool.txt" Dest="\$(InstallDir)\tool.txt"/>
    <File Src="\$(srcroot)\PackageFiles\tree\*" Dest="\$(InstallDir)\tree\*"/>
    $third
    <File Src="\$(srcroot)\PackageFiles\bin\shared.dll" Dest="\$(InstallDir)\shared.dll"/>
    <!-- a source used twice, and a packaged program -->
    <File Src="\$(srcroot)\PackageFiles\bin\tool.txt" Dest="\$(InstallDir)\tool copy.txt"/>
    <StartProcess Src="\$(srcroot)\PackageFiles\tools\wbhelper.exe" CmdLine="touch &quot;\$(InstallDir)\started.txt&quot; 0" Wait="true"/>
    <File Src="\$(srcroot)\PackageFiles\bin\comserver.dll" Dest="\$(InstallDir)\comserver.dll" Register="true"$server_os/>
    <File Src="\$(srcexe)" Dest="\$(InstallDir)\Uninstall.exe"/>
    <!-- values in both registry views -->
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)" ValueName="Name" ValueType="REG_SZ" ValueData="\$(ProductName)"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)" ValueName="Count" ValueType="REG_DWORD" ValueData="1033" Key64="true"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)" ValueName="Blob" ValueType="REG_BINARY" ValueData="0aFF10"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)" ValueName="Native" ValueType="REG_SZ" ValueData="64" Key64="true" os="os64"/>
    <RunRegFile Src="\$(srcroot)\PackageFiles\reg\settings.reg"/>
    <RunRegFile Src="\$(srcroot)\PackageFiles\reg\settings.reg" Key64="true" os="os64"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)" ValueName="DisplayVersion" ValueType="REG_SZ" ValueData="\$(Version)"/>
    <AddRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)" ValueName="UninstallString" ValueType="REG_SZ" ValueData="&quot;\$(InstallDir)\Uninstall.exe&quot;"/>
  </Action>
  <Action name="Uninstall">
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbTestCom"/>
    <DelFile Src="\$(InstallDir)\tool.txt"/>
    <DelDir Src="\$(InstallDir)\tree" CheckIsEmpty="false"/>
    <DelFile Src="\$(InstallDir)\comserver.dll"/>
    <DelFile Src="\$(InstallDir)\shared.dll"/>
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)"/>
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(RegKey)" Key64="true" os="os64"/>
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbEngineTestReg"/>
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="SOFTWARE\WbEngineTestReg" Key64="true" os="os64"/>
    <DelRegister Root="HKEY_LOCAL_MACHINE" SubKey="\$(UninstallKey)"/>
    <DelDir Src="\$(InstallDir)" CheckIsEmpty="false"/>
  </Action>
  $finish
  <Action name="Uninstall Finish"/>
</Config>
XML
