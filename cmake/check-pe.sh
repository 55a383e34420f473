#!/usr/bin/env bash
# Checks what a shipped program is as a file: a GUI PE32 (x86, setup.exe) or
# PE32+ (amd64, setup64.exe) program whose static imports are only DLLs that
# Windows always loads from the system folder, carrying the elevation
# manifest, the common-controls dependency and icon group 128.
# usage: check-pe.sh EXE x86|amd64
set -u
exe=$1
arch=${2:-x86}
fail=0
say() { echo "$*"; fail=1; }
case "$arch" in
  x86) kind='PE32 executable (GUI) Intel 80386'; objdump=i686-w64-mingw32-objdump ;;
  amd64) kind='PE32+ executable (GUI) x86-64'; objdump=x86_64-w64-mingw32-objdump ;;
  *) echo "unknown architecture $arch"; exit 2 ;;
esac
file "$exe" | grep -q "$kind" || say "not a $arch GUI PE: $(file "$exe")"
allowed=" advapi32.dll kernel32.dll msvcrt.dll rpcrt4.dll shell32.dll shlwapi.dll user32.dll gdi32.dll ole32.dll oleaut32.dll psapi.dll comdlg32.dll "
for dll in $($objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z'); do
  case "$allowed" in *" $dll "*) ;; *) say "imports $dll, which is not always loaded from the system folder";; esac
done
manifest=$(wrestool -x --raw --type=24 "$exe" 2>/dev/null | tr -s " \n\r" "  ")
echo "$manifest" | grep -q 'level="requireAdministrator"' || say "manifest lacks requireAdministrator"
echo "$manifest" | grep -q 'uiAccess="false"' || say "manifest lacks uiAccess=false"
echo "$manifest" | grep -q "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" processorArchitecture=\"$arch\"" || say "manifest lacks common controls 6"
echo "$manifest" | grep -q "processorArchitecture=\"$arch\" publicKeyToken" || say "common controls dependency is not $arch"
echo "$manifest" | grep -q "<dpiAwareness[^>]*>PerMonitorV2, System</dpiAwareness>" || say "manifest lacks per-monitor (v2) DPI awareness"
wrestool -l "$exe" | grep -q -- '--type=14 --name=128 ' || say "no icon group 128"
wrestool -l "$exe" | grep -q -- '--type=16 ' || say "no version information"
wrestool -l "$exe" | grep -q -- '--type=5 --name=102 --language=2052' || say "no dialog 102 under language 2052"
[ $fail = 0 ] && echo "$(basename "$exe"): $arch GUI PE, system imports only, manifest and icon present"
exit $fail
