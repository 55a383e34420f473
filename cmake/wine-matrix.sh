#!/usr/bin/env bash
# Prints the Windows test matrix for this machine, found by trying:
#   i686    the machine runs 32-bit code (Wine's 32-bit loader starts): the
#           shipped x86 build in a win64 and a win32 prefix;
#   x86_64  it cannot: the x86_64 build of the same sources in a win64 prefix.
# WB_TEST_MATRIX=i686|x86_64|both forces a matrix (both: a machine that can
# run either checks both).
set -u
case "${WB_TEST_MATRIX:-auto}" in
  i686|x86_64|both) echo "$WB_TEST_MATRIX"; exit 0 ;;
  auto) ;;
  *) echo "WB_TEST_MATRIX must be auto, i686, x86_64 or both (not '$WB_TEST_MATRIX')" >&2; exit 2 ;;
esac
if [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version </dev/null >/dev/null 2>&1; then
  echo i686
else
  echo x86_64
fi
