#!/usr/bin/env bash
# Runs a Windows program in one of the harness's prefixes.
# usage: wine-run.sh ROOT win64|win32 PROGRAM [ARGS...]
set -u
here=$(dirname "$0")
. "$here/wine-env.sh"
root=$1; arch=$2; shift 2
wb_wine_env "$root" "$arch"
exec wine "$@"
