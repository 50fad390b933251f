# Shell helpers the bench scripts share. Source it: . "$here/bench/lib.sh"
#
# run_peer TOOL IMG OUT WORK [OPTIONS]: runs a peer the comparison scripts run beside recover_image, the same way
# everywhere. TOOL is tsk_recover (The Sleuth Kit, `tsk_recover -e`: every file, deleted ones too) or photorec
# (PhotoRec's default search over the whole image, partition table ignored; OPTIONS, PhotoRec's /cmd options
# between partition_none and search, ask for more, e.g. every file type) or testdisk (`testdisk /cmd IMG
# analyze,search`, the lost-partition search). OUT receives the files, or for testdisk the file OUT/starts: the start
# sectors of the last partition list in TestDisk's log, one a line. WORK is a scratch folder (PhotoRec and TestDisk
# write their logs into the folder they run from). Returns 3 when the peer is not installed; a peer that fails
# writes fewer files, which the score shows.

run_peer() {
  local tool=$1 img=$2 out=$3 work=$4 options=${5:+$5,} starts s
  command -v "$tool" >/dev/null || return 3
  case $tool in
    tsk_recover)
      # tsk_recover reads one file system: on a partitioned disk, each partition mmls lists, by its offset, in
      # the sectors mmls counts in (4,096 bytes on a disk of 4 KiB sectors: tsk_recover's -b).
      local table unit
      table=$(mmls -a "$img" 2>/dev/null || true)
      starts=$(awk '$2 ~ /^[0-9]+(:[0-9]+)?$/ {print $3 + 0}' <<<"$table")
      unit=$(sed -n 's/^Units are in \([0-9]*\)-byte sectors.*/\1/p' <<<"$table")
      if [ -z "$starts" ]; then
        tsk_recover -e "$img" "$out" >/dev/null 2>&1 || true
      else
        for s in $starts; do tsk_recover -e -b "${unit:-512}" -o "$s" "$img" "$out/p$s" >/dev/null 2>&1 || true; done
      fi ;;
    photorec)
      # A fresh folder each run, so that no log or session file of an earlier run is met. The whole image is
      # searched as one space (partition table type None): with its plain defaults PhotoRec searched only part of
      # a partitioned disk (5 of fullscan_disk's 10 deleted files) and wrote nothing for some images here.
      local pw; pw=$(mktemp -d "$work/photorec.XXXXXX")
      img=$(realpath "$img")  # PhotoRec runs from its own folder: a relative path would name nothing there
      (cd "$pw" && photorec /log /d "$out/pr" /cmd "$img" "partition_none,${options}search" >/dev/null 2>&1 </dev/null) || true
      find "$out" -name report.xml -delete ;;
    testdisk)
      local tw; tw=$(mktemp -d "$work/testdisk.XXXXXX")
      img=$(realpath "$img")
      (cd "$tw" && testdisk /log /cmd "$img" analyze,search >/dev/null 2>&1 </dev/null) || true
      # A partition line: " 1 * HPFS - NTFS  C H S  C H S  SIZE", the start in CHS of 255 heads x 63 sectors. The
      # list ends at an empty line; each "interface_write()" starts a new one.
      awk '/^interface_write\(\)/ {n = 0; on = 1; next}
        on && !NF {on = 0}
        on && $1 ~ /^[0-9]+$/ && $2 ~ /^[*PLED]$/ {
          for (j = 3; j + 6 <= NF; j++) {
            k = j; while (k < j + 6 && $k ~ /^[0-9]+$/) k++
            if (k == j + 6 && $k ~ /^[0-9]/) { start[++n] = ($j * 255 + $(j + 1)) * 63 + $(j + 2) - 1; break }
          }
        }
        END { for (i = 1; i <= n; i++) printf "%.0f\n", start[i] }' "$tw/testdisk.log" >"$out/starts" 2>/dev/null || true ;;
    *) echo "run_peer: no peer $tool" >&2; return 2 ;;
  esac
}

# seconds LOG CMD...: runs CMD with its output into LOG and prints its wall time; a failure ends the script.
seconds() {
  local log=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$log" 2>&1 || { echo "$* failed (see $log)" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

# make_fat32_2000 IMG SRC: a sparse 2 GiB FAT32 volume (mkfs.vfat -F 32, mtools) holding SRC/f01's 50 files of
# 3 KiB to about 1.2 MiB (deterministic content) copied into 40 folders f01 .. f40: 2,000 files. SRC keeps the
# originals (SRC/f01) for scoring.
make_fat32_2000() {
  local img=$1 src=$2 d
  rm -rf "$src" && mkdir -p "$src/f01"
  python3 - "$src/f01" <<'PY'
import hashlib, os, sys
for i in range(50):
    size = 3000 + (i * i * 487) % 1_200_000
    seed = hashlib.sha256(str(i).encode()).digest()
    with open(os.path.join(sys.argv[1], f"file_{i:02d}.bin"), "wb") as f:
        f.write((seed * (size // 32 + 1))[:size])
PY
  for d in $(seq -w 2 40); do cp -rl "$src/f01" "$src/f$d"; done
  truncate -s 2G "$img"
  MTOOLS_SKIP_CHECK=1 mkfs.vfat -F 32 -n BENCH "$img" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img" "$src"/f* ::/
}

# bench_bases DIR: the picture bases make_bench_files.py builds its files from: ImageMagick's noise and gradients,
# 24 JPEGs of several qualities and 12 PNGs.
bench_bases() {
  local i
  for i in $(seq 1 24); do
    convert -size $((400 + i * 40))x$((300 + i * 25)) plasma:fractal -seed "$i" -quality $((60 + i)) "$1/p$i.jpg"
  done
  for i in $(seq 1 12); do convert -size $((200 + i * 30))x$((200 + i * 20)) plasma:fractal -seed "$((100 + i))" "$1/p$i.png"; done
}

# fill_fat32_bench IMG MNT BASES SRC MANIFEST SEED BUDGET_MIB ELF: make_bench_files.py's files (made in MNT, a
# scratch folder, from BASES and SRC; MANIFEST lists them) copied into the FAT32 volume IMG with mtools, then its
# d/ folder deleted again: the deleted files' bytes stay in the free space.
fill_fat32_bench() {
  local img=$1 mnt=$2
  rm -rf "$mnt" && mkdir -p "$mnt"
  python3 "$(dirname "${BASH_SOURCE[0]}")/make_bench_files.py" "$mnt" "$3" "$4" "$5" --seed "$6" --budget-mib "$7" --columns intact --elf "$8"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" -s "$mnt/d" "$mnt/live" ::/
  MTOOLS_SKIP_CHECK=1 mdeltree -i "$img" ::/d
  rm -rf "$mnt"
}

# mount_exfat_card IMG SIZE MNT [MKFS.EXFAT OPTIONS...]: a sparse exFAT volume of SIZE (mkfs.exfat) on a loop device
# (sets loop), mounted at MNT through exfat-fuse. Wants root. unmount_exfat_card MNT unmounts and detaches it.
mount_exfat_card() {
  local img=$1 size=$2 mnt=$3
  shift 3
  truncate -s "$size" "$img"
  mkfs.exfat "$@" "$img" >/dev/null
  loop=$(losetup -f --show "$img")
  mkdir -p "$mnt"
  mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
  for _ in $(seq 50); do mountpoint -q "$mnt" && break; sleep 0.1; done
}

unmount_exfat_card() {
  umount "$1"
  losetup -d "$loop"
  loop=""
}

# make_exfat_card IMG SIZE MNT [MKFS.EXFAT OPTIONS...] -- FILE...: a camera card (mount_exfat_card) holding the
# FILEs as DCIM/100PHOTO/F<n>_<name>, every third in DCIM/101PHOTO instead; then the even-numbered ones of 100PHOTO
# are deleted and 101PHOTO is removed, so the free space holds them, as on a card whose photos were taken off.
make_exfat_card() {
  local img=$1 size=$2 mnt=$3 opts=() n=0 d f
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  mount_exfat_card "$img" "$size" "$mnt" "${opts[@]}"
  mkdir -p "$mnt/DCIM/100PHOTO" "$mnt/DCIM/101PHOTO"
  for f; do
    n=$((n + 1))
    d=100PHOTO; [ $((n % 3)) -eq 0 ] && d=101PHOTO
    cp "$f" "$mnt/DCIM/$d/F${n}_$(basename "$f")"
  done
  sync
  rm -f "$mnt"/DCIM/100PHOTO/F*[02468]_*
  rm -rf "$mnt/DCIM/101PHOTO"
  unmount_exfat_card "$mnt"
}

# make_ntfs_many IMG N MNT: a 16 GiB NTFS volume (mkntfs on a sparse file) holding N tiny files in folders of 1,000,
# d0000/file_000000.txt on, written through an ntfs-3g mount on MNT (root and FUSE), every third one deleted; file i
# holds "x<i>\n" 1 + i % 7 times. IMG.manifest lists every file (path, live|deleted, size, sha256, intact). The
# image is written as IMG.part and named IMG once whole (about 5 minutes for 500,000 files).
make_ntfs_many() {
  local img=$1 n=$2 mnt=$3
  command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null || { echo "ntfs-3g and mkntfs needed" >&2; return 2; }
  truncate -s 16G "$img.part"
  mkntfs -F -Q -q -L BIG "$img.part" 2>/dev/null
  mkdir -p "$mnt"
  ntfs-3g -o big_writes "$img.part" "$mnt"
  python3 - "$mnt" "$n" "$img.manifest" <<'PY'
import hashlib, os, sys
m, n = sys.argv[1], int(sys.argv[2])
rows = []
for i in range(n):
    d = f"d{i // 1000:04d}"
    if i % 1000 == 0:
        os.mkdir(f"{m}/{d}")
    data = b"x%d\n" % i * (1 + i % 7)
    with open(f"{m}/{d}/file_{i:06d}.txt", "wb") as f:
        f.write(data)
    rows.append(f"{d}/file_{i:06d}.txt\t{'deleted' if i % 3 == 0 else 'live'}\t{len(data)}\t"
                f"{hashlib.sha256(data).hexdigest()}\tintact\n")
for i in range(0, n, 3):
    os.unlink(f"{m}/d{i // 1000:04d}/file_{i:06d}.txt")
with open(sys.argv[3], "w") as f:
    f.writelines(rows)
PY
  umount "$mnt"
  mv "$img.part" "$img"
}
