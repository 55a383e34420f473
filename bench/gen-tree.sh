#!/usr/bin/env bash
# A package tree of mixed sizes: a few large files and many small ones in
# nested folders. usage: gen-tree.sh OUT TOTAL_MIB
set -eu
out=$1
total=${2:-256}
rm -rf "$out"
python3 - "$out" "$total" <<'PY'
import os, sys
out, total = sys.argv[1], int(sys.argv[2]) << 20
large = total * 5 // 8          # four large files hold five eighths
small_size = 16 << 10
small_count = (total - large) // small_size
block = os.urandom(1 << 20)
def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size:
            n = min(size, len(block))
            f.write(block[:n]); size -= n
for i in range(4):
    write(f"{out}/PackageFiles/large/file{i}.bin", large // 4)
for i in range(small_count):
    write(f"{out}/PackageFiles/small/d{i // 96:02d}/f{i:05d}.dat", small_size)
PY
