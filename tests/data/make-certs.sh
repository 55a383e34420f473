#!/usr/bin/env bash
# Test certificates for the DER reader and the store tests, made with OpenSSL,
# plus DER copies of Debian's Mozilla roots. OUT/expected.txt lists each DER
# file with the key type the reader must report, or "refused", as decided
# from OpenSSL's own description of the certificate.
# usage: make-certs.sh OUT [--no-roots]
set -eu
out=$1
roots=${2:-}
rm -rf "$out"
mkdir -p "$out/roots" "$out/work"
w=$out/work
exp=$out/expected.txt
: > "$exp"

self_signed() { # name, key file, digest option
  openssl req -x509 -new -key "$2" $3 -subj "/CN=WbTest $1/O=WbSetup Tests" -days 7300 -out "$w/$1.pem" 2>/dev/null
  openssl x509 -in "$w/$1.pem" -outform DER -out "$out/$1.der"
}
rsa() { openssl genrsa -out "$w/$1.key" "$2" 2>/dev/null; self_signed "$1" "$w/$1.key" -sha256; }
ec() { openssl ecparam -name "$2" -genkey -noout -out "$w/$1.key"; self_signed "$1" "$w/$1.key" "$3"; }

rsa rsa1024 1024; rsa rsa2048 2048; rsa rsa3072 3072; rsa rsa4096 4096
rsa rsa2048b 2048
ec sm2 SM2 -sm3; ec sm2b SM2 -sm3
ec p256 prime256v1 -sha256; ec p256b prime256v1 -sha256
ec p521 secp521r1 -sha512; ec k256 secp256k1 -sha256; ec brainpool brainpoolP256r1 -sha256
openssl genpkey -algorithm ed25519 -out "$w/ed25519.key" 2>/dev/null; self_signed ed25519 "$w/ed25519.key" ""
openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048 -out "$w/pss.key" 2>/dev/null
self_signed pss "$w/pss.key" -sha256
# Version 1: no extensions, no explicit version.
openssl req -new -key "$w/rsa1024.key" -subj "/CN=WbTest v1" -out "$w/v1.csr"
openssl x509 -req -in "$w/v1.csr" -signkey "$w/rsa1024.key" -days 7300 -out "$w/v1.pem" 2>/dev/null
openssl x509 -in "$w/v1.pem" -outform DER -out "$out/v1.der"
cp "$w/rsa2048.pem" "$out/rsa2048.pem"  # text-armoured: the system's decoder refuses it
: > "$out/empty.cer"

# The key type OpenSSL reports, under the reader's rules: version 3, a
# signature algorithm of its table, an RSA, SM2 or table-curve key.
expected() {
  local text sig key curve
  text=$(openssl x509 -inform DER -in "$1" -noout -text 2>/dev/null) || { echo refused; return; }
  echo "$text" | grep -q 'Version: 3' || { echo refused; return; }
  sig=$(echo "$text" | sed -n 's/^ *Signature Algorithm: *//p' | head -1 | tr -d ' ')
  case "$sig" in
    md5WithRSAEncryption|sha1WithRSAEncryption|sha256WithRSAEncryption|sha384WithRSAEncryption|\
    sha512WithRSAEncryption|ecdsa-with-SHA1|ecdsa-with-SHA256|ecdsa-with-SHA384|ecdsa-with-SHA512|SM2-with-SM3) ;;
    *) echo refused; return ;;
  esac
  key=$(echo "$text" | sed -n 's/^ *Public Key Algorithm: *//p' | head -1 | tr -d ' ')
  curve=$(echo "$text" | sed -n 's/^ *ASN1 OID: *//p' | head -1 | tr -d ' ')
  case "$key:$curve" in
    rsaEncryption:*) echo 1 ;;
    id-ecPublicKey:SM2) echo 2 ;;
    id-ecPublicKey:prime192v1) echo 257 ;;
    id-ecPublicKey:secp224r1) echo 258 ;;
    id-ecPublicKey:prime256v1) echo 259 ;;
    id-ecPublicKey:secp384r1) echo 260 ;;
    id-ecPublicKey:secp521r1) echo 261 ;;
    id-ecPublicKey:secp192k1) echo 273 ;;
    id-ecPublicKey:secp224k1) echo 274 ;;
    id-ecPublicKey:secp256k1) echo 275 ;;
    *) echo refused ;;
  esac
}
[ "$roots" = --no-roots ] || for f in /usr/share/ca-certificates/mozilla/*.crt; do
  [ -f "$f" ] || continue
  name=$(basename "$f" .crt | tr -c 'A-Za-z0-9_.\n-' '_')
  openssl x509 -in "$f" -outform DER -out "$out/roots/$name.der" 2>/dev/null || continue
done
for f in "$out"/*.der $(ls "$out"/roots/*.der 2>/dev/null); do
  printf '%s\t%s\n' "${f#$out/}" "$(expected "$f")" >> "$exp"
done
# The 4096-bit modulus as OpenSSL prints it, to compare the stored bytes with.
openssl x509 -inform DER -in "$out/rsa4096.der" -noout -modulus | sed 's/^Modulus=//' > "$out/rsa4096.modulus"
rm -rf "$w"
