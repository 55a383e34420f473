#!/usr/bin/env bash
# Fails when the program's link map shows a runtime it does without: the
# exception runtime and unwinder, the threading runtime, an image library.
# usage: check-runtime.sh MAPFILE
set -u
map=$1
[ -f "$map" ] || { echo "no link map $map"; exit 1; }
fail=0
for member in 'libgcc_eh.a(' 'libpthread.a(' 'libwinpthread' 'eh_personality.o' 'eh_throw.o' 'functexcept.o' \
              'libpng' 'libz.a(' 'string-inst.o' 'cow-string-inst.o'; do
  if grep -qF "$member" "$map"; then
    echo "linked: $member ($(grep -F -m1 -A1 "$member" "$map" | tail -1 | sed 's/^ *//'))"
    fail=1
  fi
done
[ $fail = 0 ] && echo "$(basename "$map"): no exception, threading or image runtime linked"
exit $fail
