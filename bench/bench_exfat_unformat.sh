#!/usr/bin/env bash
# exFAT unformat on a large volume: an 8 GiB sparse image, mkfs.exfat (32 KiB clusters) with 200 files in 40
# folders (20 of them inside one folder) written through exfat-fuse, then formatted again with mkfs.exfat -c 4K.
# Times recover_image unformat --fs exfat (the geometry rebuild, tree and recovery) side by side with The Sleuth
# Kit's tsk_recover -e on the same image, and counts the files each wrote that match the originals by SHA-256.
#
#   sudo bench/bench_exfat_unformat.sh [BUILD_DIR] [WORK_DIR]
#
# Making the image needs root (a loop device and FUSE); it is kept in WORK_DIR (default /tmp/kavro-bench-exfatunf)
# and reused by later runs, which need no root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-exfatunf}
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
mkdir -p "$work"
img=$work/exfat_8g_reformatted.img
if [ ! -f "$img" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "making the image needs root" >&2; exit 2; }
  src=$work/src mnt=$work/mnt
  rm -rf "$src" && mkdir -p "$src" "$mnt"
  python3 - "$src" <<'PY'
import hashlib, os, sys
for d in range(20):
    os.makedirs(os.path.join(sys.argv[1], f"dir_{d:02d}"), exist_ok=True)
    os.makedirs(os.path.join(sys.argv[1], "top", f"sub_{d:02d}"), exist_ok=True)
    for i in range(10):
        n = d * 10 + i
        size = 3000 + (n * n * 487) % 900_000
        seed = hashlib.sha256(str(n).encode()).digest()
        data = (seed * (size // 32 + 1))[:size]
        # Half the files one level down, half two levels down: the folders below the root keep folder entries
        # that the new format's root does not overwrite.
        where = f"dir_{d:02d}" if i < 5 else os.path.join("top", f"sub_{d:02d}")
        with open(os.path.join(sys.argv[1], where, f"file_{n:03d}.bin"), "wb") as f:
            f.write(data)
PY
  truncate -s 8G "$img.tmp"
  loop=$(losetup -f --show "$img.tmp")
  trap 'mountpoint -q "$mnt" && umount "$mnt"; losetup -d "$loop" 2>/dev/null' EXIT
  mkfs.exfat -c 32K -L BENCH "$loop" >/dev/null
  mount.exfat-fuse -d "$loop" "$mnt" >"$work/fuse.log" 2>&1 &
  fuse=$!
  until mountpoint -q "$mnt"; do sleep 0.1; done
  cp -r "$src"/* "$mnt/"
  umount "$mnt"
  wait "$fuse"  # the daemon has written everything once it exits
  losetup -d "$loop"
  trap - EXIT
  mkfs.exfat -c 4K -L NEW "$img.tmp" >/dev/null
  mv "$img.tmp" "$img"
fi

run() {  # run NAME OUTDIR CMD...: prints NAME seconds
  local name=$1 out=$2; shift 2
  rm -rf "$out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$work/$name.log" 2>&1 || true
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
k=$(run kavro "$work/out_kavro" "$driver" unformat "$img" "$work/out_kavro" --fs exfat)
mkdir -p "$work/out_tsk"
. "$here/bench/lib.sh"
t=$(run tsk "$work/out_tsk" run_peer tsk_recover "$img" "$work/out_tsk" "$work")
read -r km ke kw <<<"$("$here/bench/score.py" "$work/out_kavro" --originals "$work/src")"
read -r tm te tw <<<"$("$here/bench/score.py" "$work/out_tsk" --originals "$work/src")"
printf '%-12s %8s s  %5s files written  %5s byte-identical (of %s)\n' kavro "$k" "$kw" "$km" "$ke" \
  tsk_recover "$t" "$tw" "$tm" "$te"
echo "kavro detail: $(tail -1 "$work/kavro.log")"
