#!/usr/bin/env bash
# Reports one result of the emulated x86 stage as a ctest test.
#   x86vm-report.sh DIR ENTRY          the entry's program: its exit status
#   x86vm-report.sh DIR ENTRY TEST     one GoogleTest test of it: its verdict
# DIR holds ENTRY.log and ENTRY.rc from the guest, and guest.log from the host.
# Exit status 77 is a skipped test.
set -u
dir=$1 entry=$2 test=${3:-}
log=$dir/$entry.log
if [ ! -f "$dir/$entry.rc" ]; then
  echo "$entry did not run in the emulated machine; the end of the guest's log:"
  tail -n 30 "$dir/guest.log" 2>/dev/null
  exit 1
fi
rc=$(cat "$dir/$entry.rc")
if [ -z "$test" ]; then
  tr -d '\r' < "$log" | grep -v '^\[       OK \]\|^\[ RUN      \]' | tail -n 60
  [ "$rc" = 124 ] && echo "$entry reached its time limit"
  echo "$entry ended with status $rc"
  exit $(( rc == 0 ? 0 : 1 ))
fi
# The test's lines, from its start to its verdict; a program that ended
# between the two gave none.
tr -d '\r' < "$log" | awk -v t="$test" '
  !on && $0 == "[ RUN      ] " t { on = 1 }
  on { print }
  on && index($0, "] " t " (") && /^\[ *(OK|FAILED|SKIPPED) *\]/ { exit }
' > "$dir/.report.$$"
cat "$dir/.report.$$"
verdict=$(tail -n 1 "$dir/.report.$$" | sed -n 's/^\[ *\(OK\|FAILED\|SKIPPED\) *\].*/\1/p')
rm -f "$dir/.report.$$"
case "$verdict" in
  OK) exit 0 ;;
  SKIPPED) exit 77 ;;
  FAILED) exit 1 ;;
  *) echo "no verdict: $entry ended with status $rc during this test"; exit 1 ;;
esac
