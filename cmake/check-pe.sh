#!/usr/bin/env bash
# Checks what setup.exe is as a file: a GUI PE32 program whose static imports
# are only DLLs that Windows always loads from the system folder, carrying the
# elevation manifest, the common-controls dependency and icon group 128.
set -u
exe=$1
fail=0
say() { echo "$*"; fail=1; }
file "$exe" | grep -q 'PE32 executable (GUI) Intel 80386' || say "not a 32-bit GUI PE: $(file "$exe")"
allowed=" advapi32.dll kernel32.dll msvcrt.dll rpcrt4.dll shell32.dll shlwapi.dll user32.dll gdi32.dll ole32.dll oleaut32.dll psapi.dll comdlg32.dll "
for dll in $(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z'); do
  case "$allowed" in *" $dll "*) ;; *) say "imports $dll, which is not always loaded from the system folder";; esac
done
manifest=$(wrestool -x --raw --type=24 "$exe" 2>/dev/null | tr -s " \n\r" "  ")
echo "$manifest" | grep -q 'level="requireAdministrator"' || say "manifest lacks requireAdministrator"
echo "$manifest" | grep -q 'uiAccess="false"' || say "manifest lacks uiAccess=false"
echo "$manifest" | grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="x86"' || say "manifest lacks common controls 6"
echo "$manifest" | grep -q 'processorArchitecture="x86" publicKeyToken' || say "common controls dependency is not x86"
wrestool -l "$exe" | grep -q -- '--type=14 --name=128 ' || say "no icon group 128"
wrestool -l "$exe" | grep -q -- '--type=16 ' || say "no version information"
wrestool -l "$exe" | grep -q -- '--type=5 --name=102 --language=2052' || say "no dialog 102 under language 2052"
[ $fail = 0 ] && echo "setup.exe: PE32 GUI, system imports only, manifest and icon present"
exit $fail
