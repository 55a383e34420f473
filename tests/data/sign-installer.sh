#!/usr/bin/env bash
# Signs an installer as a vendor does after embedding: with a throwaway
# code-signing certificate made by OpenSSL (kept in CERTDIR and made once),
# then checks the signature.
# usage: sign-installer.sh IN.exe OUT.exe CERTDIR
set -eu
in=$1 out=$2 certs=$3
mkdir -p "$certs"
if [ ! -f "$certs/codesign.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=WbSetup Test Code Signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$certs/codesign.key" -out "$certs/codesign.pem" 2>/dev/null
fi
rm -f "$out"
osslsigncode sign -certs "$certs/codesign.pem" -key "$certs/codesign.key" -h sha256 \
  -n "WbSample Viewer" -in "$in" -out "$out" > /dev/null
osslsigncode verify -in "$out" -CAfile "$certs/codesign.pem" > "$out.verify" 2>&1 \
  || { cat "$out.verify"; echo "the signature of $out does not verify" >&2; exit 1; }
