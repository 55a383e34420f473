#!/usr/bin/env bash
# wbpack extract against tar -x of the same tree, in one run: the best of
# five times each, and each one's peak memory, for two package sizes.
# usage: bench/wbpack-extract.sh   (after scripts/test has built build/native)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=${WB_BENCH_DIR:-/tmp/wbbench}-extract
wbpack=$top/build/native/tools/wbpack/wbpack
cmake --build "$top/build/native" --target wbpack >/dev/null
mkdir -p "$work"
for size in 128 512; do
  if [ ! -f "$work/tree_$size.pkg" ]; then
    bash "$top/bench/gen-tree.sh" "$work/tree_$size" "$size"
    "$wbpack" build "$work/tree_$size" -o "$work/tree_$size.pkg"
    tar -C "$work/tree_$size" -cf "$work/tree_$size.tar" .
    rm -rf "$work/tree_$size"
  fi
  python3 - "$work" "$size" "$wbpack" <<'PY'
import os, resource, shutil, subprocess, sys, time
work, size, wbpack = sys.argv[1], sys.argv[2], sys.argv[3]
def run(args, dest):
    shutil.rmtree(dest, ignore_errors=True)
    if args[0] == "tar":
        os.makedirs(dest)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.execvp(args[0], args)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    assert status == 0, args
    shutil.rmtree(dest, ignore_errors=True)
    return elapsed, usage.ru_maxrss / 1024.0
pkg, tar = f"{work}/tree_{size}.pkg", f"{work}/tree_{size}.tar"
out = f"{work}/out"
results = {}
for name, args in (("wbpack extract", [wbpack, "extract", pkg, out]), ("tar -x", ["tar", "-C", out, "-xf", tar])):
    runs = [run(args, out) for _ in range(5)]
    results[name] = (min(r[0] for r in runs), max(r[1] for r in runs))
mib = os.path.getsize(pkg) / (1 << 20)
w, t = results["wbpack extract"], results["tar -x"]
print(f"{mib:.0f} MiB package: wbpack extract {mib / w[0]:.0f} MiB/s, peak {w[1]:.1f} MiB; "
      f"tar -x {mib / t[0]:.0f} MiB/s, peak {t[1]:.1f} MiB; speed ratio {t[0] / w[0]:.2f}")
PY
done
