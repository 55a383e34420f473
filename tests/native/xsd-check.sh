#!/usr/bin/env bash
# The schema accepts every script meant to be valid (the sample product, the
# engine test product, tests/data/scripts/valid-*) and refuses each script
# with one typo (tests/data/scripts/invalid-*).
# usage: xsd-check.sh SOURCE_DIR
set -u
src=$1
xsd=$src/docs/SetupScript.xsd
command -v xmllint >/dev/null || { echo "xmllint missing (libxml2-utils)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'MZ' > "$work/com.dll"
bash "$src/tests/data/make-engine-product.sh" "$work/engine" "$work/com.dll" failing
fail=0
for f in "$src/samples/product/PackageFiles/SetupScript.xml" "$work/engine/PackageFiles/SetupScript.xml" \
         "$src"/tests/data/scripts/valid-*.xml; do
  xmllint --noout --schema "$xsd" "$f" 2>"$work/out" || { echo "refused, but valid: $f"; cat "$work/out"; fail=1; }
done
for f in "$src"/tests/data/scripts/invalid-*.xml; do
  if xmllint --noout --schema "$xsd" "$f" 2>/dev/null; then echo "accepted, but has a typo: $f"; fail=1; fi
done
[ $fail = 0 ] && echo "schema: valid scripts accepted, scripts with a typo refused"
exit $fail
