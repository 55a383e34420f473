#!/usr/bin/env bash
# Runs a Windows program in one of the harness's prefixes.
# usage: wine-run.sh ROOT win64|win32 PROGRAM [ARGS...]
# The program's output goes through a file: Wine may start helper processes
# (the desktop, services) that would otherwise keep ctest's pipe open.
# Tests that GoogleTest skipped are added to ROOT/skipped.txt with their
# reason (arch, test, reason; tab-separated), so a run can report them.
set -u
here=$(dirname "$0")
. "$here/wine-env.sh"
root=$1; arch=$2; shift 2
wb_wine_env "$root" "$arch"
out=$(mktemp)
"$WB_WINE" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
# A GoogleTest program that crashed may still end with status 0 under Wine:
# one that started its tests must also have printed their summary.
if tr -d '\r' <"$out" | grep -q '^\[==========\] Running' &&
   ! tr -d '\r' <"$out" | grep -q '^\[==========\] .* ran\.'; then
  echo "wine-run: $(basename "$1") ended without GoogleTest's summary (it crashed or was ended)"
  [ $rc = 0 ] && rc=1
fi
tr -d '\r' <"$out" | awk -v arch="$arch" '
  /: Skipped$/ { getline reason; next }
  /^\[  SKIPPED \] [^ ]+ \(/ { print arch "\t" $4 "\t" reason; reason = "" }
' >>"$root/skipped.txt"
rm -f "$out"
exit $rc
