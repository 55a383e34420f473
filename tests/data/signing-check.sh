#!/usr/bin/env bash
# A vendor embeds, then signs: the signed installer verifies and still carries
# its package; embedding again into the signed program drops the signature,
# says so in one line, and gives exactly the unsigned installer.
# usage: signing-check.sh WBPACK SETUP.EXE PRODUCT_TREE OUTDIR
set -eu
wbpack=$1 setup=$2 tree=$3 out=$4
here=$(dirname "$0")
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
"$wbpack" embed "$setup" "$tree" -o "$out/embedded.exe" 2> "$out/embed.err"
grep -q signature "$out/embed.err" && fail "an unsigned program was said to be signed"
bash "$here/sign-installer.sh" "$out/embedded.exe" "$out/signed.exe" "$out/certs"
grep -q "Signature verification: ok" "$out/signed.exe.verify" || fail "no verified signature"
"$wbpack" list "$out/signed.exe" > /dev/null || fail "the signed installer's package does not read"
"$wbpack" embed "$out/signed.exe" "$tree" -o "$out/again.exe" 2> "$out/again.err"
[ "$(grep -c signature "$out/again.err")" = 1 ] || { cat "$out/again.err"; fail "not one line about the dropped signature"; }
osslsigncode verify -in "$out/again.exe" -CAfile "$out/certs/codesign.pem" > /dev/null 2>&1 \
  && fail "the re-embedded program still carries a signature"
cmp -s "$out/embedded.exe" "$out/again.exe" || fail "re-embedding into the signed program differs from embedding into the unsigned one"
echo "signed $(stat -c %s "$out/signed.exe") bytes, verified; re-embedding dropped the signature and matches the unsigned installer"
