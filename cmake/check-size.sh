#!/usr/bin/env bash
# Fails when the program has grown past its size budget.
# usage: check-size.sh EXE BUDGET_BYTES
set -u
size=$(stat -c %s "$1")
echo "$(basename "$1"): $size bytes, budget $2"
[ "$size" -le "$2" ] || { echo "grown past the budget by $((size - $2)) bytes; see scripts/size-report on the link map"; exit 1; }
