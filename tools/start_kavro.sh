#!/usr/bin/env bash
# Starts Kavro (tools/start_kavro.sh [path/to/kavro] [Qt options...]).
#
# Where this machine's disks cannot be read (not root, not in group disk), Kavro opens over its shipped demo disk:
# the fixture MBR disk with an NTFS, a FAT32 and an exFAT volume holding deleted files, unpacked next to the
# program. The window then says that it shows the demo disk. KAVRO_DISK_IMAGES set by the caller always wins.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/kavro}
[ $# -gt 0 ] && shift
if [ ! -x "$exe" ]; then
  echo "start_kavro: $exe is not built; run ./run.sh" >&2
  exit 1
fi
build_dir=$(cd "$(dirname "$exe")" && pwd)

# True when at least one whole disk of this machine can be opened for reading.
disks_readable() {
  local dev name
  for dev in /sys/block/*; do
    name=${dev##*/}
    case $name in loop*|ram*|zram*|sr*|fd*) continue ;; esac
    [ "$(cat "$dev/size" 2>/dev/null || echo 0)" -gt 0 ] || continue
    # Permission bits are not enough (root in a sandbox may still be refused): read one sector.
    [ -b "/dev/$name" ] && dd if="/dev/$name" of=/dev/null bs=512 count=1 status=none 2>/dev/null && return 0
  done
  return 1
}

if [ -z "${KAVRO_DISK_IMAGES:-}" ] && ! disks_readable; then
  demo=$build_dir/fixtures/mbr_disk.img
  if [ ! -s "$demo" ]; then
    demo=$build_dir/demo/mbr_disk.img
    if [ ! -s "$demo" ]; then
      mkdir -p "$build_dir/demo"
      gzip -dc "$here/tests/fixtures/images/mbr_disk.img.gz" > "$demo.tmp" && mv "$demo.tmp" "$demo"
    fi
  fi
  export KAVRO_DISK_IMAGES=$demo KAVRO_DEMO_DISK=1
  why="no disk of this machine can be opened for reading"
  [ "$(id -u)" -ne 0 ] && why="this machine's disks cannot be read without root (or membership of group disk)"
  echo "Kavro: $why; showing the demo disk $demo" >&2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "start_kavro: no display to open the window on (DISPLAY is not set); try: xvfb-run -a $0" >&2
  exit 1
fi
exec "$exe" "$@"
