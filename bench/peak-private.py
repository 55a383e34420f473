#!/usr/bin/env python3
"""Runs a command and reports the peak private (anonymous resident) memory of
the processes whose command line contains MARKER, sampled every 10 ms from
/proc: for a Windows program under Wine, its own process, not Wine's.
usage: peak-private.py MARKER COMMAND..."""
import os, subprocess, sys, time

marker, command = sys.argv[1].encode(), sys.argv[2:]
proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
peak = 0
while proc.poll() is None:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker not in f.read() or int(pid) == os.getpid():
                    continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
    time.sleep(0.01)
if proc.returncode != 0:
    sys.exit(f"{command[0]} failed: {proc.returncode}")
print(f"{peak / 1024:.1f}")
