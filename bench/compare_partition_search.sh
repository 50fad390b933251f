#!/usr/bin/env bash
# The lost-partition search beside TestDisk on the same disks, in one run: per disk and tool, the partitions found
# (a start sector the disk really has), the false candidates (any other start) and the wall time in seconds.
#
#   bench/compare_partition_search.sh [BUILD_DIR]
#
# The disks are made here from the fixture images unpacked in BUILD_DIR/fixtures (no root needed):
#   wiped      mbr_disk.img with its partition table zeroed (NTFS, FAT32, exFAT at 1 MiB starts)
#   intact     mbr_disk.img as sfdisk wrote it
#   backups    the table and the three primary boot sectors zeroed (FAT32 and exFAT by their backups)
#   mft_only   the table and both NTFS boot sectors zeroed (the NTFS volume by its MFT)
#   old_63     the three volumes at sector 63 and at cylinder boundaries, no table
#   sparse_2g  a 2 GiB sparse disk, no table: the volumes at 1 MiB, 1 GiB and 2 GiB - 64 MiB
#   small      small_exfat_disk.img without its table: one 5 MiB exFAT, which Kavro's sweep passes over on
#              purpose (volumes under 16,384 sectors are not listed)
#   no_boots   mbr_disk.img with its table and every boot sector zeroed: NTFS by its MFT, FAT32 by its FSInfo
#              sectors and FATs, exFAT (both boot regions, sectors 0 to 23) by its FAT and root folder
#   end_mft    ntfs_end_disk.img with its table and every boot sector zeroed: NTFS of 128 KiB clusters, and NTFS
#              up to the disk's last sector, each by its MFT
#   reformat   exfat_unformat_backup.img: exFAT formatted over with FAT32, its backup boot sector put back (the
#              exFAT and the new FAT32 volume share the start)
# Kavro runs `recover_image partition`: "search" is the search's own seconds (its search line), "wall" the whole
# process, which also scans every partition found and recovers its files. TestDisk runs
# `testdisk /log /cmd IMG analyze,search` through bench/lib.sh's run_peer (its wall time is its search, start-up
# included) and its log's last partition list is counted (TestDisk from Debian: apt-get install testdisk; when
# missing it is reported). Both lists of starts are scored by bench/score.py --starts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
driver=$build/bench/recover_image
fixtures=$build/fixtures
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
for f in mbr_disk ntfs fat32 exfat small_exfat_disk ntfs_end_disk exfat_unformat_backup; do
  [ -f "$fixtures/$f.img" ] || { echo "no $fixtures/$f.img: build the tests first" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Makes the disks and prints one line per disk: NAME EXPECTED-STARTS (comma separated, or "-").
python3 - "$fixtures" "$work" >"$work/disks" <<'PY'
import os, shutil, sys
fx, work = os.path.abspath(sys.argv[1]), sys.argv[2]
CYL = 255 * 63

def copy(name, src):
    path = os.path.join(work, name + ".img")
    shutil.copyfile(os.path.join(fx, src), path)
    return path

def zero(path, *sectors):
    with open(path, "r+b") as f:
        for s in sectors:
            f.seek(s * 512)
            f.write(bytes(512))

def layout(name, size, parts):
    path = os.path.join(work, name + ".img")
    with open(path, "wb") as f:
        f.truncate(size)
        for start, image in parts:
            with open(os.path.join(fx, image), "rb") as v:
                f.seek(start * 512)
                shutil.copyfileobj(v, f, 1 << 20)
    return path

mbr = [2048, 83968, 165888]
zero(copy("wiped", "mbr_disk.img"), 0)
copy("intact", "mbr_disk.img")
zero(copy("backups", "mbr_disk.img"), 0, 2048, 83968, 165888)
zero(copy("mft_only", "mbr_disk.img"), 0, 2048, 2048 + 81919)
zero(copy("no_boots", "mbr_disk.img"), 0, 2048, 2048 + 81919, 83968, 83968 + 6, *range(165888, 165888 + 24))
old = [63, 6 * CYL, 12 * CYL]
layout("old_63", 17 * CYL * 512, zip(old, ["ntfs.img", "fat32.img", "exfat.img"]))
big = [2048, (1 << 30) // 512, ((2 << 30) - (64 << 20)) // 512]
layout("sparse_2g", 2 << 30, zip(big, ["ntfs.img", "fat32.img", "exfat.img"]))
zero(copy("small", "small_exfat_disk.img"), 0)
zero(copy("end_mft", "ntfs_end_disk.img"), 0, 2048, 2048 + 77823, 79872, 79872 + 49351)
# Read as it is (512 MiB, sparse): a link, not a copy.
os.symlink(os.path.join(fx, "exfat_unformat_backup.img"), os.path.join(work, "reformat.img"))
for name, starts in [("wiped", mbr), ("intact", mbr), ("backups", mbr), ("mft_only", mbr), ("no_boots", mbr),
                     ("old_63", old),
                     ("sparse_2g", big), ("small", [2048]), ("end_mft", [2048, 79872]), ("reformat", [2048])]:
    print(name, ",".join(map(str, starts)) or "-")
PY

. "$here/bench/lib.sh"

printf '%-10s %-9s %5s %6s %6s %8s %8s\n' disk tool real found false search wall
while read -r name starts; do
  img=$work/$name.img
  # Both tools read the disk from the page cache, not one from the disk and the other from memory.
  sync
  cat "$img" >/dev/null
  real=0
  [ "$starts" != - ] && real=$(tr ',' '\n' <<<"$starts" | wc -l)

  out=$work/out-$name
  mkdir -p "$out"
  t0=$(date +%s.%N)
  "$driver" partition "$img" "$out" >"$work/kavro.txt" 2>/dev/null || true
  t1=$(date +%s.%N)
  wall=$(printf '%.3f' "$(echo "$t1 - $t0" | bc)")
  seconds=$(sed -n 's/^search .*seconds=\([0-9.]*\)$/\1/p' "$work/kavro.txt" | head -1)
  read -r found false < <(sed -n 's/^  .* start=\([0-9]*\) .*/\1/p' "$work/kavro.txt" |
    "$here/bench/score.py" /dev/stdin --starts "$starts")
  printf '%-10s %-9s %5s %6s %6s %8s %8s\n' "$name" kavro "$real" "$found" "$false" "${seconds:-?}" "$wall"
  rm -rf "$out"

  mkdir -p "$out"
  t0=$(date +%s.%N)
  run_peer testdisk "$img" "$out" "$work" || { printf '%-10s %-9s %s\n' "$name" testdisk "not installed"; continue; }
  t1=$(date +%s.%N)
  seconds=$(printf '%.3f' "$(echo "$t1 - $t0" | bc)")
  read -r found false < <("$here/bench/score.py" "$out/starts" --starts "$starts")
  rm -rf "$out"
  printf '%-10s %-9s %5s %6s %6s %8s %8s\n' "$name" testdisk "$real" "$found" "$false" - "$seconds"
done <"$work/disks"
