#!/usr/bin/env python3
"""measure.py CMD...: runs CMD and prints one line "wall=S user=S sys=S read_bytes=B rchar=B maxrss_kb=K" on
stderr.

CPU and peak RSS (maxrss_kb: the largest of the child and its waited-for descendants, ru_maxrss) are wait4's.
Bytes come from /proc/PID/io, read once the child has exited but before it is reaped (waitid with WNOWAIT), so they
include the threads and the reaped children too: read_bytes is what reached the block layer (0 for pages already
cached), rchar what read() calls returned.
The exit status of CMD is passed on."""
import os
import sys
import time

if len(sys.argv) < 2:
    sys.exit("usage: measure.py CMD...")
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - t0
io = {}
try:
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            io[key] = int(value)
except OSError:
    pass
_, status, usage = os.wait4(pid, 0)
print(f"wall={wall:.2f} user={usage.ru_utime:.2f} sys={usage.ru_stime:.2f} "
      f"read_bytes={io.get('read_bytes', -1)} rchar={io.get('rchar', -1)} maxrss_kb={usage.ru_maxrss}", file=sys.stderr)
sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)
