#!/usr/bin/env bash
# Kavro's modes beside their peers on camera cards and large volumes made here, in one run: per row the wall time,
# user and system CPU, rchar (what read() calls returned: the disk read once is about its size) and read_bytes
# (what reached the device; 0 for pages already in the page cache, and for the holes of a sparse image), both from
# /proc/PID/io of the finished process before it is reaped, the peak RSS (bench/measure.py), and the files written
# with how many of them are byte-identical to the maker's manifest (bench/score.py, as compare_peers.sh counts).
# Rows:
#   by-type      undelete --by-type vs PhotoRec on deleted-file volumes: FAT32 512 MiB, exFAT 256 MiB, NTFS 128 MiB,
#                60% of each written with pictures in folders of 200, all but every 25th deleted
#   card32       a 32 GiB exFAT card, 212 MiB of photos, every third deleted and a folder removed:
#                undelete --by-type vs PhotoRec, undelete vs tsk_recover -e, fullscan vs PhotoRec
#   card64       fullscan vs PhotoRec on a 64 GiB exFAT card (photos and the fixtures' video clips, a folder
#                removed), then on the same card formatted again (mkfs.exfat)
#   card_solid   fullscan vs PhotoRec on a used 6 GiB exFAT card written without holes (its free space random bytes,
#                then the card32 photos and folder removal), on a read-only loop device, the page cache dropped
#                before each run
#   fat32_4g     fullscan vs PhotoRec on a 4.25 GiB FAT32 volume holding DCIM/big.bin of 4 GiB - 1 byte
#   exfat_big    undelete --by-type vs PhotoRec on an exFAT volume (the file and 640 MiB) with a deleted 4.5 GiB
#                file beside 20 pictures
# The big files are the fixtures' clip.mp4 followed by zeros with a stamp at every MiB: each recovery writes them
# out whole, so they want their size free twice (image and copy) for a moment.
#   sector4k     fullscan of a GPT disk of 4,096-byte sectors (one NTFS, 43 files) beside its 512-byte twin: no peer
#   fat32_2000   undelete vs tsk_recover -e on a 2 GiB FAT32 with 2,000 files, three times (bench_fat32.sh's volume:
#                50 files in 40 folders; every written copy of one of the 50 counts, score.py --copies)
#   ntfs_500k    undelete vs tsk_recover -e on 500,000 tiny files on a 16 GiB NTFS (lib.sh's make_ntfs_many)
# PhotoRec runs once per image and stands in each of its rows (its figures are repeated). The preview of one
# deleted file has no bench here (bench/ holds no preview or map-cache program): no row.
#
#   sudo bench/compare_cards.sh [--small] [--big MIB] [--skip-500k] [--only REGEX] [BUILD_DIR]
#
# --small scales the volumes down for a quick run (the by-type volumes 64 MiB, the cards 2, 4 and 2 GiB, the big files
# 1 GiB, 24 MiB of photos, 50,000 NTFS files); --big sets both big files' size where the disk is short; --skip-500k leaves out the NTFS volume of many files (about 5 minutes to make); --only picks
# rows by name (grep -E). Every image but card_solid's is sparse (it holds only what was written) and made in a scratch folder under
# BUILD_DIR, which the exit removes with everything in it. Making them wants root (loop devices, exfat-fuse,
# ntfs-3g) for all but the FAT32 rows (mkfs.vfat, mtools); a row whose tools are missing says so and is skipped.
# Photos are the PNG and JPEG files of /usr/share and tests/fixtures (recognition, sizes), each copy made unique by
# a comment of its own; videos would be small MP4s made by ffmpeg, and without it the fixtures' clips stand in.
# Images under 8 GiB are read once before the pair (the page cache warm for both tools alike); a loaded machine
# makes wall time noise, CPU and rchar hold. Prints a markdown table. Not part of test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
small=0 skip500k=0 only=. last_peer= big_mib=
while [ $# -gt 0 ]; do
  case $1 in
    --small) small=1 ;;
    --skip-500k) skip500k=1 ;;
    --only) only=$2; shift ;;
    --big) big_mib=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
build=$(cd "${1:-$here/build}" && pwd)
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
. "$here/bench/lib.sh"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
GIB=$((1 << 30)) MIB=$((1 << 20))
if [ $small = 1 ]; then
  card32=$((2 * GIB)) card64=$((4 * GIB)) card_solid=$((2 * GIB)) photos_mib=24 big=$GIB many=50000 vol_mib=(64 64 64)
else
  card32=$((32 * GIB)) card64=$((64 * GIB)) card_solid=$((6 * GIB)) photos_mib=212 big=$((4608 * MIB)) many=500000 vol_mib=(512 256 128)
fi
big4g=$((4 * GIB - 1))
[ $small = 1 ] && big4g=$big
[ -n "$big_mib" ] && big=$((big_mib * MIB)) big4g=$((big_mib * MIB))

work=$(mktemp -d "$build/compare_cards.XXXXXX")
mounts=() loops=()
cleanup() {
  local i
  set +e
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do mountpoint -q "${mounts[i]}" && umount "${mounts[i]}"; done
  for i in "${loops[@]}"; do losetup -d "$i" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

is_root() { [ "$(id -u)" = 0 ]; }
has() { local t; for t; do command -v "$t" >/dev/null || return 1; done; }
wanted() { grep -qE -- "$only" <<<"$1"; }
skip() { printf '| %s | %s | skipped: %s | | |\n' "$1" "$2" "$3"; }

# attach FILE [LOSETUP OPTIONS]: a loop device over FILE (partitions scanned); sets loop.
attach() { loop=$(losetup -f --show -P "${@:2}" "$1"); loops+=("$loop"); }
detach() {
  losetup -d "$1"
  local keep=() l
  for l in "${loops[@]}"; do [ "$l" != "$1" ] && keep+=("$l"); done
  loops=("${keep[@]}")
}
# fuse TYPE DEV DIR: mounts a block device with exfat-fuse or ntfs-3g (fuseblk: umount returns once all is written).
fuse() {
  mkdir -p "$3"
  case $1 in exfat) mount.exfat-fuse "$2" "$3" >/dev/null 2>&1 ;; ntfs) ntfs-3g "$2" "$3" ;; esac
  mounts+=("$3")
}
unfuse() { sync; umount "$1"; unset 'mounts[-1]'; }
# exfat_card IMG SIZE LABEL: an exFAT card (lib.sh's mount_exfat_card) attached on $loop and mounted at $work/mnt,
# both undone by the exit if the script ends early.
exfat_card() {
  mount_exfat_card "$1" "$2" "$work/mnt" -L "$3"
  loops+=("$loop")
  mounts+=("$work/mnt")
}

# photos OUT MIB SEED: unique pictures of about MIB MiB in all, OUT/IMG_NNNNN.{jpg,png}, made from the PNG and JPEG
# files the machine has (picked in proportion to their size): a JPEG gets a comment segment after SOI, a PNG a tEXt
# chunk after IHDR.
photos() {
  python3 - "$1" "$2" "$3" "$here/tests/fixtures" <<'PY'
import os, random, struct, sys, zlib
out, budget, seed, fixtures = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3]), sys.argv[4]
bases = []
for root in ("/usr/share", fixtures + "/recognition", fixtures + "/sizes"):
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if n.lower().endswith((".png", ".jpg", ".jpeg")) and not os.path.islink(p) and os.path.getsize(p) >= 300:
                b = open(p, "rb").read()
                if b[:8] == b"\x89PNG\r\n\x1a\n" and b[12:16] == b"IHDR" or b[:3] == b"\xff\xd8\xff":
                    bases.append(b)
r = random.Random(seed)
os.makedirs(out, exist_ok=True)
written, i = 0, 0
while written < budget:
    b = r.choices(bases, weights=[len(x) for x in bases])[0]  # by size: fewer icons, more pictures
    tag = b"card photo %d seed %d" % (i, seed)
    if b[:2] == b"\xff\xd8":
        data, ext = b[:2] + b"\xff\xfe" + struct.pack(">H", len(tag) + 2) + tag + b[2:], "jpg"
    else:
        d = b"Comment\x00" + tag
        chunk = struct.pack(">I", len(d)) + b"tEXt" + d + struct.pack(">I", zlib.crc32(b"tEXt" + d) & 0xFFFFFFFF)
        data, ext = b[:33] + chunk + b[33:], "png"
    open(os.path.join(out, "IMG_%05d.%s" % (i, ext)), "wb").write(data)
    written += len(data)
    i += 1
print(i, written)
PY
}

# note MANIFEST FOLDER STATE FILE...: manifest lines (FOLDER/name, STATE, size, sha256, intact) of the FILEs.
note() {
  python3 - "$@" <<'PY'
import hashlib, os, sys
with open(sys.argv[1], "a") as m:
    for f in sys.argv[4:]:
        data = open(f, "rb").read()
        m.write("%s/%s\t%s\t%d\t%s\tintact\n" % (sys.argv[2], os.path.basename(f), sys.argv[3], len(data),
                                               hashlib.sha256(data).hexdigest()))
PY
}

# big_file PATH SIZE: a file that starts as the fixtures' clip.mp4 and goes on in zeros with a 32-byte stamp at
# every MiB ("KAVRO-BIG 0000000042" and newlines); only the stamps are written (the zeros between are holes where
# the file system keeps them); prints its sha256.
big_file() {
  python3 - "$1" "$2" "$here/tests/fixtures/sizes/clip.mp4" <<'PY'
import hashlib, sys
path, size, head = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
MIB = 1 << 20
h = hashlib.sha256()
with open(path, "wb") as f:
    for k in range((size + MIB - 1) // MIB):
        block = bytearray(MIB)
        block[:32] = ("KAVRO-BIG %010d\n" % k).encode().ljust(32, b"\n")
        if k == 0:
            block[:len(head)] = head
        block = bytes(block[:min(MIB, size - k * MIB)])
        f.seek(k * MIB)
        f.write(block[:max(32, len(head)) if k == 0 else 32])
        h.update(block)
    f.truncate(size)
print(h.hexdigest())
PY
}

bytes_of() { if [ -b "$1" ]; then blockdev --getsize64 "$1"; else stat -c %s "$1"; fi; }  # a file's or a device's size
human() {  # bytes in GiB or MiB
  awk -v b="$1" 'BEGIN { if (b < 0) print "?"; else if (b >= 2^30) printf "%.2f GiB", b / 2^30; else printf "%.1f MiB", b / 2^20 }'
}

# run OUT SCORE CMD...: runs CMD (which writes its files under OUT) measured; sets the figures wall user sys rchar
# read_bytes maxrss_kb and files ("written (identical/expected)"). SCORE is bench/score.py's arguments after OUT
# (a manifest, or --originals DIR --copies), or "-" to count the files written only.
run() {
  local out=$1 score=$2 m s
  shift 2
  mkdir -p "$out"
  # A cold row starts each run with nothing of the disk in the page cache, as a card just put in.
  if [ "${cold:-0}" = 1 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
  python3 "$here/bench/measure.py" "$@" >"$work/run.log" 2>&1 || true
  m=$(grep "^wall=" "$work/run.log" | tail -n 1) || true
  # recover_image's own complaints (bad arguments, an OUTDIR refused) go to the terminal.
  if grep -q "^usage: recover_image\|^recover_image:" "$work/run.log"; then sed "s/^/$(basename "$1"): /" "$work/run.log" >&2; fi
  wall=? user=? sys=? rchar=-1 read_bytes=-1 maxrss_kb=0
  [ -n "$m" ] && eval "$m"
  if [ "$score" = - ]; then
    files=$(find "$out" -type f | wc -l)
  else
    read -r -a s <<<"$score"
    read -r ident expect written _ <<<"$("$here/bench/score.py" "$out" "${s[@]}")"
    files="$written ($ident/$expect)"
  fi
  rm -rf "$out"
}
kavro() { run "$work/out" "$1" "$driver" "$2" "$3" "$work/out" "${@:4}"; }  # kavro SCORE MODE IMG [OPTION...]
peer() {  # peer SCORE TOOL IMG: run_peer TOOL IMG OUT
  local o=$work/out
  mkdir -p "$o/pr"  # PhotoRec writes only into a folder that is there
  run "$o" "$1" bash -c '. "$1"; run_peer "$2" "$3" "$4" "$5"' _ "$here/bench/lib.sh" "$2" "$3" "$o" "$work"
  rm -rf "$work"/photorec.* "$work"/testdisk.*
}
cell() { printf '%s s / %s / %s / %s / %s / %s MiB / %s' "$wall" "$user" "$sys" "$(human "$rchar")" \
  "$(human "$read_bytes")" $((maxrss_kb / 1024)) "$files"; }
save() { eval "${1}_wall=\$wall ${1}_cpu=\$(echo \"\$user + \$sys\" | bc) ${1}_rchar=\$rchar ${1}_rss=\$maxrss_kb ${1}_cell=\"\$(cell)\""; }
# ratio IMG: Kavro's (k_) figures against the peer's (p_), and bytes read over the image's size.
ratio() {
  awk -v kw="$k_wall" -v pw="$p_wall" -v kc="$k_cpu" -v pc="$p_cpu" -v kr="$k_rchar" -v pr="$p_rchar" \
    -v size="$(bytes_of "$1")" 'BEGIN {
      g = size / 2^30
      printf "wall %.2fx, CPU %.2fx (%.2f vs %.2f s/GiB); rchar/size %.2f vs %.2f", kw / pw, kc / (pc ? pc : 1e-9),
        kc / g, pc / g, kr / size, pr / size }'
}
# pair WORK IMG SCORE KAVRO_ARGS PEER: one row, Kavro (recover_image KAVRO_ARGS, IMG after the mode) beside the peer.
# A peer of "=" stands for the last peer run (PhotoRec's one run per image).
pair() {
  local what=$1 img=$2 score=$3 peer_tool=$5 args
  read -r -a args <<<"$4"
  kavro "$score" "${args[0]}" "$img" "${args[@]:1}"
  save k
  if [ "$peer_tool" != = ]; then
    peer "$score" "$peer_tool" "$img"
    save p
  fi
  printf '| %s | %s | %s | %s: %s | %s |\n' "$what" "$(basename "$img") ($(human "$(bytes_of "$img")"))" "$k_cell" \
    "${peer_tool/=/$last_peer}" "$p_cell" "$(ratio "$img")"
  [ "$peer_tool" = = ] || last_peer=$peer_tool
}
warm() { [ "$(stat -c %s "$1")" -lt $((8 * GIB)) ] && cat "$1" >/dev/null || true; }

echo "Kavro (build: $build, $(git -C "$here" rev-parse --short HEAD)) beside its peers, $(date -u '+%F %H:%M UTC')$([ $small = 1 ] && echo ', --small')."
echo "Each cell: wall / user / sys CPU s / rchar / read_bytes / peak RSS / files written (byte-identical of the manifest)."
echo
echo "| work | image | Kavro | peer | ratio Kavro / peer |"
echo "|---|---|---|---|---|"
has photorec || echo "| - | - | skipped: photorec missing (apt-get install testdisk) | | |"
has tsk_recover || echo "| - | - | skipped: tsk_recover missing (apt-get install sleuthkit) | | |"
has ffmpeg || echo "| - | - | ffmpeg missing: no MP4s made; the fixtures' clips (sizes/clip.*) stand in as the videos | | |"
pics=$work/pics
photos "$pics" "$photos_mib" 2026 >/dev/null
mapfile -t pictures < <(find "$pics" -type f | sort)

# --- undelete --by-type on deleted-file volumes: FAT32, exFAT, NTFS ------------------------------------------------
fs_i=0
for fs in fat32 exfat ntfs; do
  mib=${vol_mib[fs_i]}
  fs_i=$((fs_i + 1))
  name=bytype_$fs
  img=$work/deleted_$fs.img
  wanted "$name" || continue
  case $fs in
    fat32) has mkfs.vfat mcopy || { skip "$name" "$fs" "mkfs.vfat or mtools missing"; continue; } ;;
    exfat) is_root && has mkfs.exfat mount.exfat-fuse || { skip "$name" "$fs" "needs root, mkfs.exfat and exfat-fuse"; continue; } ;;
    ntfs) is_root && has mkntfs ntfs-3g || { skip "$name" "$fs" "needs root, mkntfs and ntfs-3g"; continue; } ;;
  esac
  has photorec || continue
  # The pictures fill 60% of the volume; every 25th stays, the others are deleted.
  src=$work/src_$fs
  photos "$src" $((mib * 60 / 100)) $((7 + fs_i)) >/dev/null
  man=$work/$name.manifest
  : >"$man"
  mapfile -t all < <(find "$src" -type f | sort)
  truncate -s ${mib}M "$img"
  if [ $fs = fat32 ]; then
    mkfs.vfat -F 32 -n DELETED "$img" >/dev/null
    mmd -i "$img" ::/DCIM
  else
    attach "$img"
    if [ $fs = exfat ]; then mkfs.exfat -L DELETED "$loop" >/dev/null; else mkntfs -Q -q -L DELETED "$loop" >/dev/null; fi
    fuse $fs "$loop" "$work/mnt"
  fi
  # Folders of 200 pictures, as a camera makes them (DCIM/100PHOTO, 101PHOTO, ...), all written first; then all
  # but every 25th picture deleted.
  for pass in write delete; do
    for ((i = 0; i < ${#all[@]}; i += 200)); do
      d=DCIM/$((100 + i / 200))PHOTO
      chunk=("${all[@]:i:200}")
      if [ $pass = write ]; then
        if [ $fs = fat32 ]; then mmd -i "$img" "::/$d"; mcopy -i "$img" "${chunk[@]}" "::/$d/"
        else mkdir -p "$work/mnt/$d"; cp -t "$work/mnt/$d/" "${chunk[@]}"; fi
        continue
      fi
      kept=() gone=()
      for ((j = 0; j < ${#chunk[@]}; j++)); do
        if [ $(((i + j) % 25)) -eq 24 ]; then kept+=("${chunk[j]}"); else gone+=("${chunk[j]}"); fi
      done
      note "$man" "$d" live "${kept[@]}"
      note "$man" "$d" deleted "${gone[@]}"
      if [ $fs = fat32 ]; then mdel -i "$img" "${gone[@]/#$src/::/$d}"; else rm "${gone[@]/#$src/$work/mnt/$d}"; fi
    done
    [ $fs = fat32 ] || sync
  done
  if [ $fs != fat32 ]; then
    unfuse "$work/mnt"
    detach "$loop"
  fi
  rm -rf "$src"
  warm "$img"
  pair "undelete --by-type ($fs)" "$img" "$man" "undelete --by-type" photorec
  rm -f "$img"
done

# --- a 32 GiB exFAT card: by-type, undelete and fullscan ---------------------------------------------------------
# make_card IMG SIZE MANIFEST [VIDEO...]: an exFAT card (mkfs.exfat's own cluster size) with the pictures in
# DCIM/100CARD and DCIM/101CARD (every third), the videos in DCIM/102CLIP; every third picture of 100CARD is deleted,
# then DCIM/101CARD is removed. Leaves the card attached on $loop.
make_card() {
  local img=$1 size=$2 man=$3 i
  local kept=() gone=() removed=()
  shift 3
  for ((i = 0; i < ${#pictures[@]}; i++)); do
    if [ $((i % 3)) -eq 2 ]; then removed+=("${pictures[i]}")
    elif [ $((i % 9)) -eq 0 ]; then gone+=("${pictures[i]}")
    else kept+=("${pictures[i]}"); fi
  done
  : >"$man"
  note "$man" DCIM/100CARD live "${kept[@]}"
  note "$man" DCIM/100CARD deleted "${gone[@]}"
  note "$man" DCIM/101CARD deleted "${removed[@]}"
  if [ $# -gt 0 ]; then note "$man" DCIM/102CLIP live "$@"; fi
  exfat_card "$img" "$size" CARD
  if [ "${old_data:-0}" = 1 ]; then
    # A card that was used before: random bytes over all but twice the room the pictures need, deleted again, so
    # that its free space holds data as a used card's does, not zeros (the pictures then go over part of it).
    local room
    room=$(($(df -B1 --output=avail "$work/mnt" | tail -n 1) - 2 * photos_mib * MIB))
    [ $room -gt 0 ] && dd if=/dev/urandom of="$work/mnt/OLD.BIN" bs=4M count=$((room / (4 * MIB))) status=none
    sync
    rm -f "$work/mnt/OLD.BIN"
  fi
  mkdir -p "$work/mnt/DCIM/100CARD" "$work/mnt/DCIM/101CARD" "$work/mnt/DCIM/102CLIP"
  cp -t "$work/mnt/DCIM/100CARD/" "${kept[@]}" "${gone[@]}"
  cp -t "$work/mnt/DCIM/101CARD/" "${removed[@]}"
  if [ $# -gt 0 ]; then cp -t "$work/mnt/DCIM/102CLIP/" "$@"; fi
  sync
  rm "${gone[@]/#$pics/$work/mnt/DCIM/100CARD}"
  rm -rf "$work/mnt/DCIM/101CARD"
  unfuse "$work/mnt"
}
if wanted card32; then
  if is_root && has mkfs.exfat mount.exfat-fuse; then
    img=$work/card32.img
    man=$work/card32.manifest
    make_card "$img" "$card32" "$man"
    detach "$loop"
    warm "$img"
    if has photorec; then
      pair "undelete --by-type" "$img" "$man" "undelete --by-type" photorec
      pair "fullscan (PhotoRec's run above)" "$img" "$man" "fullscan" =
    fi
    has tsk_recover && pair "undelete" "$img" "$man" "undelete" tsk_recover
    rm -f "$img"
  else
    skip card32 "exFAT card" "needs root, mkfs.exfat and exfat-fuse"
  fi
fi

# --- a 64 GiB exFAT card and the same card formatted again: fullscan --------------------------------------------
if wanted card64 && has photorec; then
  if is_root && has mkfs.exfat mount.exfat-fuse; then
    img=$work/card64.img
    man=$work/card64.manifest
    videos=()
    if has ffmpeg; then
      for i in 1 2 3; do
        ffmpeg -v error -f lavfi -i "testsrc=size=320x240:rate=15:duration=$((2 * i))" -f lavfi \
          -i "sine=frequency=$((300 * i)):duration=$((2 * i))" -c:v mpeg4 -c:a aac -shortest "$work/MOV_000$i.mp4"
        videos+=("$work/MOV_000$i.mp4")
      done
    else
      for f in "$here"/tests/fixtures/sizes/clip.*; do videos+=("$f"); done
    fi
    make_card "$img" "$card64" "$man" "${videos[@]}"
    rm -f "$work"/MOV_*.mp4
    warm "$img"
    pair "fullscan" "$img" "$man" "fullscan" photorec
    mkfs.exfat -L CARD "$loop" >/dev/null
    detach "$loop"
    warm "$img"
    pair "fullscan, formatted again" "$img" "$man" "fullscan" photorec
    rm -f "$img"
  else
    skip card64 "exFAT card" "needs root, mkfs.exfat and exfat-fuse"
  fi
fi

# --- a used card without holes, on a read-only loop device, cold: fullscan -----------------------------------------
# A sparse image reads its holes for nothing (Kavro skips them, the kernel gives zeros without a read); a card has
# none, and every sector of it comes through the page cache. Each run starts with the cache dropped.
if wanted card_solid && has photorec; then
  if is_root && has mkfs.exfat mount.exfat-fuse blockdev; then
    img=$work/card_solid.img
    man=$work/card_solid.manifest
    old_data=1 make_card "$img" "$card_solid" "$man"
    detach "$loop"
    # Every hole written out as the zeros it reads as: the image holds each of its bytes.
    dd if="$img" of="$img" bs=4M conv=notrunc status=none
    attach "$img" -r
    cold=1 pair "fullscan (cold, read-only loop)" "$loop" "$man" "fullscan" photorec
    detach "$loop"
    rm -f "$img"
  else
    skip card_solid "exFAT card" "needs root, mkfs.exfat, exfat-fuse and blockdev"
  fi
fi

# --- FAT32 holding a file of 4 GiB - 1 byte: fullscan -------------------------------------------------------------
if wanted fat32_4g && has photorec; then
  if has mkfs.vfat mcopy fallocate; then
    img=$work/fat32_4g.img
    man=$work/fat32_4g.manifest
    size=$big4g
    sha=$(big_file "$work/big.bin" "$size")
    truncate -s $((4 * GIB + 256 * MIB)) "$img"
    mkfs.vfat -F 32 -s 64 -n BIG4G "$img" >/dev/null
    # In a folder, as a camera keeps it (and as Full Scan finds a FAT32 volume: by its folders).
    mmd -i "$img" ::/DCIM
    mcopy -i "$img" "$work/big.bin" ::/DCIM/big.bin
    rm -f "$work/big.bin"
    fallocate --dig-holes "$img"  # mtools wrote the zeros out
    printf 'DCIM/big.bin\tlive\t%s\t%s\tintact\n' "$size" "$sha" >"$man"
    warm "$img"
    pair "fullscan" "$img" "$man" "fullscan" photorec
    rm -f "$img"
  else
    skip fat32_4g FAT32 "mkfs.vfat, mtools or fallocate missing"
  fi
fi

# --- exFAT with a deleted 4.5 GiB file: by-type -------------------------------------------------------------------
if wanted exfat_big && has photorec; then
  if is_root && has mkfs.exfat mount.exfat-fuse fallocate; then
    img=$work/exfat_big.img
    man=$work/exfat_big.manifest
    exfat_card "$img" $((big + 640 * MIB)) BIGCLIP
    mkdir -p "$work/mnt/DCIM"
    cp "${pictures[@]:0:20}" "$work/mnt/DCIM/"
    : >"$man"
    note "$man" DCIM live "${pictures[@]:0:20}"
    sha=$(big_file "$work/mnt/DCIM/big.mp4" "$big")
    printf 'DCIM/big.mp4\tdeleted\t%s\t%s\tintact\n' "$big" "$sha" >>"$man"
    sync
    rm "$work/mnt/DCIM/big.mp4"
    unfuse "$work/mnt"
    detach "$loop"
    fallocate --dig-holes "$img"
    warm "$img"
    pair "undelete --by-type" "$img" "$man" "undelete --by-type" photorec
    rm -f "$img"
  else
    skip exfat_big exFAT "needs root, mkfs.exfat, exfat-fuse and fallocate"
  fi
fi

# --- Full Scan of a disk of 4 KiB sectors beside its 512-byte twin: peak RSS ---------------------------------------
if wanted sector4k; then
  if is_root && has sfdisk mkntfs ntfs-3g; then
    for s in 4096 512; do
      img=$work/sector$s.img
      man=$work/sector$s.manifest
      : >"$man"
      truncate -s 1G "$img"
      attach "$img" --sector-size "$s"
      echo 'label: gpt
start=1MiB, type=EBD0A0A2-B9E5-4433-87C0-68B99B26599C' | sfdisk -q "$loop" >/dev/null
      partx -u "$loop" 2>/dev/null || true
      for _ in $(seq 50); do [ -b "${loop}p1" ] && break; sleep 0.1; done
      mkntfs -Q -q -s "$s" -L SECTOR "${loop}p1" >/dev/null
      fuse ntfs "${loop}p1" "$work/mnt"
      mkdir -p "$work/mnt/Photos/Kept" "$work/mnt/Photos/Gone"
      # 43 files: 30 kept, 8 deleted, and a folder of 5 removed.
      note "$man" Photos/Kept live "${pictures[@]:0:30}"
      note "$man" Photos/Kept deleted "${pictures[@]:30:8}"
      note "$man" Photos/Gone deleted "${pictures[@]:38:5}"
      cp -t "$work/mnt/Photos/Kept/" "${pictures[@]:0:38}"
      cp -t "$work/mnt/Photos/Gone/" "${pictures[@]:38:5}"
      sync
      for f in "${pictures[@]:30:8}"; do rm "$work/mnt/Photos/Kept/$(basename "$f")"; done
      rm -rf "$work/mnt/Photos/Gone"
      unfuse "$work/mnt"
      detach "$loop"
      warm "$img"
      kavro "$man" fullscan "$img"
      if [ $s = 4096 ]; then save p4k; else save k; fi
    done
    printf '| %s | %s | %s | %s | %s |\n' "fullscan, 4 KiB sectors (GPT + NTFS, 43 files)" "sector4096.img (1 GiB)" \
      "$p4k_cell" "no peer; the 512-byte twin: $k_cell" \
      "peak RSS $((p4k_rss / 1024)) vs $((k_rss / 1024)) MiB ($(awk -v a="$p4k_rss" -v b="$k_rss" 'BEGIN {printf "%.2fx", a / b}'))"
    rm -f "$work"/sector*.img
  else
    skip sector4k "GPT + NTFS" "needs root, sfdisk, mkntfs and ntfs-3g"
  fi
fi

# --- undelete on a 2 GiB FAT32 of 2,000 files, three times --------------------------------------------------------
if wanted fat32_2000 && has tsk_recover; then
  if has mkfs.vfat mcopy; then
    img=$work/fat32_2000.img
    src=$work/src2000
    make_fat32_2000 "$img" "$src"
    warm "$img"
    for r in 1 2 3; do
      pair "undelete, 2,000 files (run $r)" "$img" "--originals $src/f01 --copies" "undelete" tsk_recover
    done
    rm -rf "$img" "$src"
  else
    skip fat32_2000 FAT32 "mkfs.vfat or mtools missing"
  fi
fi

# --- undelete on 500,000 files on a 16 GiB NTFS -------------------------------------------------------------------
if wanted ntfs_500k && has tsk_recover; then
  if [ $skip500k = 1 ]; then
    skip ntfs_500k NTFS "--skip-500k"
  elif is_root && has mkntfs ntfs-3g; then
    img=$work/ntfs16_$many.img
    make_ntfs_many "$img" "$many" "$work/mnt" >/dev/null
    pair "undelete, $many files" "$img" "$img.manifest" "undelete" tsk_recover
    rm -f "$img"
  else
    skip ntfs_500k NTFS "needs root, mkntfs and ntfs-3g"
  fi
fi

skip preview "-" "bench/ has no preview or map-cache program"
