#!/usr/bin/env bash
# Unformat and partition search across the volume sizes and cluster sizes people have, beside PhotoRec and
# The Sleuth Kit's tsk_recover -e, in one run. Every volume is made by the real tools and filled through them:
#   NTFS   mkntfs -Q -c 512, 4096, 65536 and 2097152 on 24 MiB, 128 MiB and 2 GiB, filled through ntfs-3g;
#   FAT32  mkfs.vfat -F 32 -s 1 to 64 on s x 40 MiB (at least 65,525 clusters), filled with mtools;
#   exFAT  mkfs.exfat -c 4K to 1M on 512 MiB, filled through exfat-fuse.
# Each volume is then formatted again with the same cluster size (same), with another (cN / sN), and by another file
# system (NTFS as FAT32, FAT32 and exFAT as NTFS), and `recover_image unformat --fs OLD` runs on it with the cluster
# size "NOT SURE". For the partition search each old volume sits in an MBR disk at 1 MiB with its MBR entry and its
# boot sectors (the primary and the backup) wiped, once with 8 MiB behind it (mid) and once ending at the disk's end
# (end), and `recover_image partition` runs on the disk.
#
#   sudo bench/bench_geometry.sh [BUILD_DIR] [WORK_DIR] [ROW_REGEX]
#
# Making the images needs root (loop devices and FUSE); they are kept sparse in WORK_DIR (default
# /tmp/kavro-bench-geometry, some 2 GiB on disk) and reused by later runs, which need no root. The 126 rows take a
# quarter of an hour once the images are made (about 20 minutes to make them), PhotoRec half of it. ROW_REGEX picks rows
# by name (grep -E). One line per row: the files whose bytes survived (the manifest's "intact" ones: on FAT32 and
# exFAT with their directory entry, on NTFS with their MFT record), then per tool
# the files byte-identical / files written / seconds; Kavro's found count and exit status; and a verdict: ok, or
# MISSING (a surviving file did not come back byte-identical) or SILENT (found=0, or only the new volume's own
# files, with exit status 0), followed then by the first line recover_image wrote on stderr.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work=${2:-/tmp/kavro-bench-geometry}
filter=${3:-.}
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
fx=$here/tests/fixtures/fixtool.py
py=${PYTHON:-python3}  # PYTHON=/usr/bin/python3 where a version manager's shim is slow to start
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 PYTHONDONTWRITEBYTECODE=1
. "$here/bench/lib.sh"
mkdir -p "$work/img"
img=$work/img

# ---- making the images (root) ---------------------------------------------------------------------------------

need_root() { [ "$(id -u)" -eq 0 ] || { echo "making $1 needs root (loop devices, FUSE)" >&2; exit 2; }; }

# fill DIR BUDGET: writes up to 50 files (resident-sized, one-cluster and larger ones, in nested folders) under
# DIR, of at most BUDGET bytes in all; a full volume ends the list (the partial file is removed).
fill() {
  "$py" - "$1" "$2" "$here/tests/fixtures" <<'PY'
import errno, os, sys
sys.path.insert(0, sys.argv[3])
import fixtool
root, budget = sys.argv[1], int(sys.argv[2])
used = 0
for i in range(50):
    size = [180 + i, 900 + i * 37, 5000 + (i * 7919) % 20000, 60000 + (i * 7919) % 90000, 3000 + i, 200000 + i][i % 6]
    if used + size > budget:
        continue
    rel = os.path.join("D%d" % (i % 3), "S%d" % (i % 2) if i % 4 else "", "f_%03d.bin" % i)
    path = os.path.join(root, rel)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(fixtool.content("geo-%d" % i, size))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        if os.path.exists(path):
            os.remove(path)
        break
    used += size
PY
}

# mount_fill TYPE FILE BUDGET: fills FILE's volume through ntfs-3g or exfat-fuse on a loop device.
mount_fill() {
  local type=$1 file=$2 budget=$3 loop mnt pid
  loop=$(losetup -f --show "$file")
  mnt=$(mktemp -d "$work/mnt.XXXXXX")
  case $type in
    ntfs) ntfs-3g -o no_detach "$loop" "$mnt" >>"$work/fuse.log" 2>&1 & ;;
    exfat) mount.exfat-fuse -d "$loop" "$mnt" >>"$work/fuse.log" 2>&1 & ;;
  esac
  pid=$!
  until mountpoint -q "$mnt"; do kill -0 $pid 2>/dev/null || { echo "mounting $file failed" >&2; exit 1; }; sleep 0.1; done
  fill "$mnt" "$budget"
  sync
  umount "$mnt"
  wait $pid || true
  losetup -d "$loop"
  rmdir "$mnt"
}

bytes_of() { numfmt --from=iec "$1"; }

# entries_too FS OLD NEW OFFSET MANIFEST: on FAT32 and exFAT, a file counts as surviving only when its directory
# entry (the whole entry set on exFAT) is unchanged too: without it nothing names the file's clusters. NTFS manifests
# check the file's MFT record already.
entries_too() {
  "$py" - "$@" "$here/tests/fixtures" <<'PY'
import sys
fs, old, new, offset, manifest, fixtures = sys.argv[1:7]
sys.path.insert(0, fixtures)
import fixtool
if fs == "ntfs":
    sys.exit(0)
v = fixtool.open_fs(fs, old)
after = fixtool.Image(new, int(offset))
same = lambda pos, n: after.read(pos, n) == v.img.read(pos, n)
kept = {}  # path -> its entry is unchanged

def place(clusters, byte):
    return v.coff(clusters[byte // v.cs]) + byte % v.cs

def walk_fat(first, prefix, seen):
    if first in seen:
        return
    seen.add(first)
    clusters = v.chain(first)
    data = b"".join(v.img.read(v.coff(c), v.cs) for c in clusters)
    for e in v.entries(data):
        path = prefix + e["name"]
        if e["dir"]:
            walk_fat(e["first"], path + "/", seen)
        else:
            kept[path] = same(place(clusters, e["slot"] * 32), 32)

def walk_exfat(first, contiguous, size, prefix, seen):
    if first in seen:
        return
    seen.add(first)
    n = (size + v.cs - 1) // v.cs if size else 1 << 20
    clusters = v.chain(first, contiguous, n)
    data = b"".join(v.img.read(v.coff(c), v.cs) for c in clusters)
    for e in v.entry_sets(data):
        path = prefix + e["name"]
        if e["dir"]:
            walk_exfat(e["first"], e["contiguous"], e["size"], path + "/", seen)
        elif e["in_use"]:
            kept[path] = all(same(place(clusters, (e["slot"] + k) * 32), 32) for k in range(1 + e["secondary"]))

if fs == "fat32":
    walk_fat(v.root, "", set())
else:
    walk_exfat(v.root, False, 0, "", set())
lines = open(manifest).read().splitlines()
with open(manifest, "w") as f:
    for line in lines:
        cols = line.split("\t")
        if not line.startswith("#") and len(cols) == 5 and cols[4] == "intact" and not kept.get(cols[0], False):
            cols[4] = "damaged"
            line = "\t".join(cols)
        f.write(line + "\n")
PY
}

# old volumes: NAME.old, made once
make_old() {  # NAME FS SIZE CLUSTER
  local name=$1 fs=$2 size=$3 c=$4 f=$img/$1.old src
  [ -f "$f" ] && return
  need_root "$name"
  rm -f "$f.tmp"
  truncate -s "$size" "$f.tmp"
  local budget=$(( $(bytes_of "$size") * 2 / 5 ))
  case $fs in
    ntfs) mkntfs -Q -F -q -c "$c" "$f.tmp" >/dev/null 2>&1; mount_fill ntfs "$f.tmp" "$budget" ;;
    exfat) mkfs.exfat -c "$c" "$f.tmp" >/dev/null; mount_fill exfat "$f.tmp" "$budget" ;;
    fat32)
      mkfs.vfat -F 32 -s "$c" "$f.tmp" >/dev/null 2>&1
      src=$(mktemp -d "$work/src.XXXXXX")
      fill "$src" "$budget"
      (cd "$src" && mcopy -s -i "$f.tmp" ./* ::/)
      rm -rf "$src" ;;
  esac
  mv "$f.tmp" "$f"
}

# make_new OLD NEW-NAME FORMAT...: the old volume formatted again by FORMAT, with its manifest
make_new() {
  local old=$1 new=$2 fs=$3; shift 3
  [ -f "$img/$new.img" ] && return
  cp --sparse=always "$img/$old.old" "$img/$new.tmp"
  "$@" "$img/$new.tmp" >/dev/null 2>&1
  "$py" "$fx" reformatted "$fs" "$img/$old.old" "$img/$new.tmp" >"$img/$new.manifest"
  entries_too "$fs" "$img/$old.old" "$img/$new.tmp" 0 "$img/$new.manifest"
  mv "$img/$new.tmp" "$img/$new.img"
}

# make_disk OLD FS PLACE: the old volume at sector 2048 of an MBR disk whose entry is empty, its boot sectors
# wiped; PLACE mid leaves 8 MiB behind it, end none.
make_disk() {
  local old=$1 fs=$2 place=$3 name=part_$1_$3 vol
  [ -f "$img/$name.img" ] && return
  vol=$(stat -c %s "$img/$old.old")
  rm -f "$img/$name.tmp"
  local tail=0
  [ "$place" = mid ] && tail=8388608
  truncate -s $((1048576 + vol + tail)) "$img/$name.tmp"
  dd if="$img/$old.old" of="$img/$name.tmp" bs=1M seek=1 conv=sparse,notrunc status=none
  "$py" - "$img/$name.tmp" "$fs" "$vol" <<'PY'
import sys
path, fs, vol = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "r+b") as f:
    f.seek(510); f.write(b"\x55\xaa")  # an MBR without any entry
    backup = {"ntfs": vol // 512 - 1, "fat32": 6, "exfat": 12}[fs]
    for s in (0, backup):
        f.seek(1048576 + s * 512); f.write(bytes(512))
PY
  "$py" "$fx" reformatted "$fs" "$img/$old.old" "$img/$name.tmp" 1048576 >"$img/$name.manifest"
  entries_too "$fs" "$img/$old.old" "$img/$name.tmp" 1048576 "$img/$name.manifest"
  mv "$img/$name.tmp" "$img/$name.img"
}

rows=()  # "NAME MODE OLDFS"
other_ntfs() { case $1 in 4096) echo 65536 ;; *) echo 4096 ;; esac; }
for size in 24M 128M 2G; do
  for c in 512 4096 65536 2097152; do
    o=ntfs_c${c}_$size
    rows+=("${o}_same unformat ntfs" "${o}_c$(other_ntfs $c) unformat ntfs" "${o}_fat32 unformat ntfs")
    rows+=("part_${o}_mid partition ntfs" "part_${o}_end partition ntfs")
  done
done
for s in 1 2 4 8 16 32 64; do
  o=fat32_s$s
  rows+=("${o}_same unformat fat32" "${o}_s$([ $s = 64 ] && echo 32 || echo $((s * 2))) unformat fat32"
    "${o}_ntfs unformat fat32" "part_${o}_mid partition fat32" "part_${o}_end partition fat32")
done
for c in 4K 16K 64K 256K 1M; do
  o=exfat_c$c
  rows+=("${o}_same unformat exfat" "${o}_c$([ $c = 4K ] && echo 32K || echo 4K) unformat exfat"
    "${o}_ntfs unformat exfat" "part_${o}_mid partition exfat" "part_${o}_end partition exfat")
done

# Makes what a row needs.
make_row() {  # NAME FS
  local name=$1 fs=$2 old rest c
  case $name in
    part_*_mid | part_*_end)
      old=${name#part_}; old=${old%_*}
      make_row_old "$old" "$fs"
      make_disk "$old" "$fs" "${name##*_}" ;;
    *)
      old=${name%_*}; rest=${name##*_}
      make_row_old "$old" "$fs"
      case $fs:$rest in
        ntfs:same) c=${old#ntfs_c}; make_new "$old" "$name" ntfs mkntfs -Q -F -q -c "${c%_*}" ;;
        ntfs:fat32) make_new "$old" "$name" ntfs mkfs.vfat -F 32 ;;
        ntfs:c*) make_new "$old" "$name" ntfs mkntfs -Q -F -q -c "${rest#c}" ;;
        fat32:same) make_new "$old" "$name" fat32 mkfs.vfat -F 32 -s "${old#fat32_s}" ;;
        fat32:ntfs | exfat:ntfs) make_new "$old" "$name" "$fs" mkntfs -Q -F -q ;;
        fat32:s*) make_new "$old" "$name" fat32 mkfs.vfat -F 32 -s "${rest#s}" ;;
        exfat:same) make_new "$old" "$name" exfat mkfs.exfat -c "${old#exfat_c}" ;;
        exfat:c*) make_new "$old" "$name" exfat mkfs.exfat -c "${rest#c}" ;;
      esac ;;
  esac
}
make_row_old() {  # OLD FS
  local old=$1 fs=$2 c size
  case $fs in
    ntfs) c=${old#ntfs_c}; size=${c#*_}; make_old "$old" ntfs "$size" "${c%_*}" ;;
    fat32) c=${old#fat32_s}; make_old "$old" fat32 "$((c * 40))M" "$c" ;;
    exfat) make_old "$old" exfat 512M "${old#exfat_c}" ;;
  esac
}

# ---- the runs -------------------------------------------------------------------------------------------------

scratch=$(mktemp -d "$work/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
printf '%-26s %5s | %-20s %8s %5s %-7s | %-16s | %-16s\n' row want "kavro ident/wrote/s" found exit verdict \
  "tsk ident/wrote/s" "photorec"
for row in "${rows[@]}"; do
  read -r name mode fs <<<"$row"
  grep -qE "$filter" <<<"$name" || continue
  make_row "$name" "$fs"
  file=$img/$name.img manifest=$img/$name.manifest
  want=$(grep -c $'\tintact$' "$manifest" || true)
  cells=()
  found=- status=-
  for tool in kavro tsk_recover photorec; do
    out=$scratch/$tool
    rm -rf "$out"
    mkdir -p "$out"
    t0=$(date +%s.%N)
    if [ $tool = kavro ]; then
      args=("$mode" "$file" "$out")
      [ "$mode" = unformat ] && args+=(--fs "$fs")
      status=0
      "$driver" "${args[@]}" >"$scratch/kavro.txt" 2>"$scratch/kavro.err" || status=$?
      found=$(sed -n 's/^found=\([0-9]*\) .*/\1/p' "$scratch/kavro.txt" | tail -1)
    else
      run_peer "$tool" "$file" "$out" "$scratch" || true
    fi
    t1=$(date +%s.%N)
    read -r ident _ wrote <<<"$("$py" "$here/bench/score.py" "$out" "$manifest" --want intact)"
    cells+=("$(printf '%s/%s/%.1f' "$ident" "$wrote" "$(echo "$t1 - $t0" | bc)")")
    [ $tool = kavro ] && kident=$ident
  done
  verdict=ok
  # The new volume's own files are all a new NTFS shows (13 of them, none of the old volume's).
  if [ "$status" = 0 ] && { [ "${found:-0}" = 0 ] || { [ "$kident" = 0 ] && [ "$want" != 0 ]; }; }; then
    verdict=SILENT
  elif [ "$kident" -lt "$want" ]; then
    verdict=MISSING
  fi
  note=
  [ "$verdict" = ok ] || note=$(grep -v '^ ' "$scratch/kavro.err" | head -1 | cut -c1-100 || true)
  printf '%-26s %5s | %-20s %8s %5s %-7s | %-16s | %-16s %s\n' "$name" "$want" "${cells[0]}" "${found:--}" "$status" \
    "$verdict" "${cells[1]}" "${cells[2]}" "$note"
done
