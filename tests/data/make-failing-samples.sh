#!/usr/bin/env bash
# Variants of the sample product in which one install action cannot succeed:
# for each element K of the install list, setup_sample_fail_K.exe (without
# rollback) and setup_sample_rollback_fail_K.exe (with it) have that
# element changed so that it fails (a source not in the package, a place a
# file stands in the way of, a value or interval that is refused, a required
# attribute left empty). The list of elements goes beside them as
# sample_actions.txt, a line "K KIND WHERE" each, WHERE saying on which
# systems the element runs at all (always, os64, os32), and the product's
# root certificate, which a test needs to recognise it; and the sample itself
# without rollback, setup_sample_plain.exe.
# usage: make-failing-samples.sh OUTDIR SAMPLE_TREE WBPACK SETUP.EXE
set -eu
out=$1 sample=$2 wbpack=$3 setup=$4
tree=$out/sample_fail_tree
rm -rf "$tree"
mkdir -p "$out"
cp -r "$sample" "$tree"
script=$tree/PackageFiles/SetupScript.xml
orig=$out/sample_original.xml
cp "$script" "$orig"
grep -q '<Rollback>true</Rollback>' "$orig" || { echo "the sample does not turn rollback on" >&2; exit 1; }
plain() { sed '/<Rollback>true<\/Rollback>/d' "$1"; }
plain "$orig" > "$script"
"$wbpack" embed "$setup" "$tree" -o "$out/setup_sample_plain.exe" > /dev/null
first=$(grep -n '<Action name="Insall">' "$orig" | cut -d: -f1)
last=$(awk -v f="$first" 'NR > f && /<\/Action>/ { print NR; exit }' "$orig")
: > "$out/sample_actions.txt"
k=0
for line in $(seq $((first + 1)) $((last - 1))); do
  text=$(sed -n "${line}p" "$orig")
  kind=$(printf '%s' "$text" | sed -n 's/^ *<\([A-Za-z]*\).*/\1/p')
  [ -n "$kind" ] || continue
  k=$((k + 1))
  where=always
  case "$text" in *'os="os64"'*) where=os64 ;; *) [ "$kind" = RunRegFile ] && where=os32 ;; esac
  echo "$k $kind $where" >> "$out/sample_actions.txt"
  case "$kind" in
    File)
      case "$text" in
        *'\*"'*) edit='s|Src="[^"]*"|Src="$(srcroot)\\PackageFiles\\missing\\*"|' ;;
        *) edit='s|Src="[^"]*"|Src="$(srcroot)\\PackageFiles\\missing.bin"|' ;;
      esac ;;
    RunRegFile|RegCertFile|StartProcess) edit='s|Src="[^"]*"|Src="$(srcroot)\\PackageFiles\\missing.bin"|' ;;
    CreateShortcut) edit='s|RootPath="[^"]*"|RootPath="$(srcroot)\\PackageFiles\\SetupScript.xml"|' ;;
    AddTrustedSite) edit='s|Url="[^"]*"|Url="https://"|' ;;
    UnRegCert) edit='s|CertType="[^"]*"|CertType=""|' ;;
    KillProcess) edit='s|Name="[^"]*"|Name=""|' ;;
    SetAppTaskScheduler) edit='s|Interval="[^"]*"|Interval="1440"|' ;;
    AddRegister) edit='s|ValueType="[^"]*"|ValueType="REG_NONE"|' ;;
    *) echo "no failing form for $kind" >&2; exit 1 ;;
  esac
  sed "${line}${edit}" "$orig" > "$script"
  cmp -s "$script" "$orig" && { echo "element $k ($kind) was not changed" >&2; exit 1; }
  "$wbpack" embed "$setup" "$tree" -o "$out/setup_sample_rollback_fail_$k.exe" --no-check > /dev/null
  cp "$script" "$out/sample_failing.xml"
  plain "$out/sample_failing.xml" > "$script"
  "$wbpack" embed "$setup" "$tree" -o "$out/setup_sample_fail_$k.exe" --no-check > /dev/null
done
rm -rf "$tree" "$orig" "$out/sample_failing.xml"
cp "$sample/PackageFiles/cert/WbSampleRoot.cer" "$out/"
