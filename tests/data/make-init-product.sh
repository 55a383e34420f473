#!/usr/bin/env bash
# The product a vendor starts with: two programs, a subfolder and a text file,
# its script written by `wbpack init`, checked clean, embedded into setup.exe.
# usage: make-init-product.sh OUTDIR WBPACK SETUP.EXE PROGRAM.EXE
set -eu
out=$1 wbpack=$2 setup=$3 program=$4
tree=$out/init_product
rm -rf "$tree"
mkdir -p "$tree/docs"
cp "$program" "$tree/alpha.exe"
cp "$program" "$tree/beta.exe"
printf 'the guide\r\n' > "$tree/docs/guide.txt"
printf 'read me\r\n' > "$tree/readme.txt"
"$wbpack" init "$tree" --product "WbInit Test" --publisher "WbSetup Tests" --version 1.2.0.0 \
  --product-code "{0B1E7000-0000-4000-8000-0000000B1E70}" > "$out/init_product.init"
"$wbpack" check "$tree" > "$out/init_product.check"
grep -q ": 0 errors, 0 warnings" "$out/init_product.check" || { cat "$out/init_product.check" >&2; exit 1; }
"$wbpack" embed "$setup" "$tree" -o "$out/setup_init.exe"
