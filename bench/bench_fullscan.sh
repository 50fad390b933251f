#!/usr/bin/env bash
# Full Scan sweep speed, side by side with raw reading and with PhotoRec, on one 3 GiB MBR disk image holding a
# FAT32 partition full of real files, nearly all deleted: JPEG and PNG pictures (ImageMagick), BMP, WAV and ZIP
# archives, Word and Excel packages, MP3, PDF, Photoshop, FLV, Matroska, FLAC, Ogg, gzip and ELF files, every one
# of unique content (made by bench/make_bench_files.py, as for bench_carving.sh). The image is written without
# holes (a sparse image would read faster than a disk) and kept in WORK_DIR (default /tmp/kavro-bench-fullscan)
# for later runs. Then a disk of random bytes, on which a Full Scan must find no file.
#
#   bench/bench_fullscan.sh [BUILD_DIR] [WORK_DIR]
#
# FULLSCAN_PART_MIB (default 3070) sets the partition's size; RANDOM_MIB (default 4096; 0 skips it) the random
# disk's; FULLSCAN_COLD=0 skips the cold runs (dropping the page cache slows all else on a shared machine).
# In one run, each warm (the image in the page cache) and cold (the cache dropped first; needs root, else skipped
# with a message):
#   cat IMG > /dev/null                 the raw read speed
#   bench_fullscan IMG                  the sweep alone (sector tests and by-type recognition, no copying out)
#   recover_image fullscan IMG OUT      the whole run: sweep, then every found file copied out
#   photorec ... IMG                    every file type, the whole space (warm and cold like the others)
# Prints seconds, MB/s, the ratio to cat's time at the same cache state, peak RSS (/usr/bin/time -v), the found
# lists' bytes at the sweep's end, files written, and how many of the deleted files came back byte-identical.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-fullscan}
sweep=$build/bench/bench_fullscan
recover=$build/bench/recover_image
command -v photorec >/dev/null || { echo "photorec missing (apt-get install testdisk)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (apt-get install time)" >&2; exit 2; }
. "$here/bench/lib.sh"
mkdir -p "$work"
part_mib=${FULLSCAN_PART_MIB:-3070}
name=disk_3g
[ "$part_mib" = 3070 ] || name=disk_${part_mib}m
img=$work/$name.img
manifest=$work/$name.manifest
random_mib=${RANDOM_MIB:-4096}
if [ ! -f "$img" ]; then
  src=$here/tests/fixtures
  mnt=$work/mnt
  bases=$work/bases
  part=$work/part.img
  mkdir -p "$mnt" "$bases"
  bench_bases "$bases"
  rm -f "$part" && truncate -s ${part_mib}M "$part"
  mkfs.vfat -F 32 -s 8 -n FULLSCAN "$part" >/dev/null
  fill_fat32_bench "$part" "$mnt" "$bases" "$src" "$manifest" 2027 $((part_mib * 88 / 100)) "$build/bench/bench_detect"
  # The disk: an MBR with the one FAT32 partition at 1 MiB, every byte written (cat makes no holes).
  { head -c 1M /dev/zero; cat "$part"; } >"$img.tmp"
  rm -f "$part"
  echo "start=2048, size=$((part_mib * 2048)), type=c" | sfdisk -q "$img.tmp"
  mv "$img.tmp" "$img"
fi
# Older runs wrote the manifest as path, state, type, size, sha256; bench/score.py reads the fixtures' columns.
awk -F'\t' -v OFS='\t' '$3 !~ /^[0-9]+$/ { $0 = $1 OFS $2 OFS $4 OFS $5 OFS "intact" } 1' "$manifest" >"$manifest.tmp"
mv "$manifest.tmp" "$manifest"
for exe in "$sweep" "$recover"; do [ -x "$exe" ] || { echo "no $exe: build first" >&2; exit 2; }; done

size=$(stat -c %s "$img")
can_drop=1
drop() {  # empties the page cache; false when not permitted
  sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
}
if [ "${FULLSCAN_COLD:-1}" = 0 ]; then
  can_drop=0
  echo "cold runs skipped (FULLSCAN_COLD=0)"
else
  drop || { can_drop=0; echo "cold runs skipped: dropping the page cache needs root (echo 3 > /proc/sys/vm/drop_caches)"; }
fi
warm() { cat "$img" >/dev/null; cat "$img" >/dev/null; }
cached() { fincore -b -n -o RES "$img" 2>/dev/null | awk '{printf "%d%%", 100 * $1 / '"$(stat -c %s "$img")"'}'; }

bytes_in() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

results=$work/results.tsv
: >"$results"
: >"$work/written.tsv"
# run NAME CACHE TIMES LOG CMD...: runs CMD under /usr/bin/time -v at the cache state, TIMES times (the page cache
# set up again before each), and keeps the fastest; one line of figures into results. The machine may be shared:
# the share of the image in the page cache just before the kept run goes with it.
run() {
  local name=$1 cache=$2 times=$3 log=$4; shift 4
  local best="" rss="" res="" i wall
  for i in $(seq 1 "$times"); do
    if [ "$cache" = cold ]; then drop; else warm; fi
    local before
    before=$(cached)
    /usr/bin/time -v -o "$log.time" "$@" >"$log.run" 2>&1 || { echo "$* failed (see $log.run)" >&2; exit 1; }
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log.time")
    if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc)" = 1 ]; then
      best=$wall
      rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log.time")
      res=$before
      mv "$log.run" "$log"
    fi
  done
  rm -f "$log.run"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$cache" "$best" "$rss" "$res" >>"$results"
}
score() {  # score OUTDIR: deleted files of the manifest written byte-identical, and files written
  "$here/bench/score.py" "$1" "$manifest" --want deleted | awk '{print $1 "/" $2, $3}'
}

caches="warm"
[ $can_drop = 1 ] && caches="warm cold"
declare -A scored
for cache in $caches; do
  run cat "$cache" 3 "$work/cat.$cache.log" sh -c 'cat "$1" >/dev/null' cat "$img"
  run sweep "$cache" 3 "$work/sweep.$cache.log" "$sweep" "$img"
  rm -rf "$work/out_kavro" && mkdir -p "$work/out_kavro"
  run recover_image "$cache" 1 "$work/recover.$cache.log" "$recover" fullscan "$img" "$work/out_kavro"
  scored[recover_image.$cache]=$(score "$work/out_kavro")
  printf 'recover_image\t%s\t%s\n' "$cache" "$(bytes_in "$work/out_kavro")" >>"$work/written.tsv"
  rm -rf "$work/out_kavro"
  # PhotoRec at its strongest, through bench/lib.sh's run_peer (in a shell of its own, for /usr/bin/time).
  rm -rf "$work/out_photorec" && mkdir -p "$work/out_photorec"
  run photorec "$cache" 1 "$work/photorec.$cache.log" bash -c '. "$1/bench/lib.sh" && run_peer photorec "$2" "$3" "$4" "$5"' \
    _ "$here" "$img" "$work/out_photorec" "$work" options,keep_corrupted_file_no,fileopt,everything,enable,wholespace
  scored[photorec.$cache]=$(score "$work/out_photorec")
  printf 'photorec\t%s\t%s\n' "$cache" "$(bytes_in "$work/out_photorec")" >>"$work/written.tsv"
  rm -rf "$work/out_photorec"
done

echo "image: $img ($size bytes; $(wc -l <"$manifest") files written, $(grep -c $'\tdeleted\t' "$manifest") deleted)"
printf '%-14s %-5s %7s %9s %9s %7s %9s %12s %9s %16s\n' run cache cached seconds MB/s x_cat rss_MiB found_bytes files deleted_identical
while IFS=$'\t' read -r name cache wall rss res; do
  base=$(awk -F'\t' -v c="$cache" '$1 == "cat" && $2 == c {print $3}' "$results")
  mbs=$(echo "scale=1; $size / 1000000 / $wall" | bc 2>/dev/null || echo -)
  ratio=$(echo "scale=2; $base / $wall" | bc 2>/dev/null || echo -)
  found=-
  written=-
  identical=-
  if [ "$name" = sweep ]; then
    found=$(grep -o 'found_bytes=[0-9]*' "$work/sweep.$cache.log" | cut -d= -f2)
    written=$(grep -o ' files=[0-9]*' "$work/sweep.$cache.log" | cut -d= -f2)
  elif [ -n "${scored[$name.$cache]:-}" ]; then
    read -r identical written <<<"${scored[$name.$cache]}"
  fi
  printf '%-14s %-5s %7s %9s %9s %7s %9s %12s %9s %16s\n' "$name" "$cache" "$res" "$wall" "$mbs" "$ratio" "$((rss / 1024))" \
    "$found" "$written" "$identical"
done <"$results"
echo "cached: the image's share in the page cache just before the run; cat and sweep: the fastest of 3 runs."
echo "x_cat: cat's time over the run's at the same cache state (1.00 = as fast as reading the image)."
echo "files: found in the tree (sweep), files written (recover_image, photorec); deleted_identical: the image's"
echo "deleted files that came back byte-identical (SHA-256)."
echo "sweep: $(head -1 "$work/sweep.warm.log")"
echo "recover_image: $(tail -1 "$work/recover.warm.log")"
# Output size: what recover_image and PhotoRec wrote, beside the bytes of the files on the disk (a Full Scan writes
# the tree it rebuilt plus one copy of each file found by type).
on_disk=$(awk -F'\t' '{s += $3} END {print s}' "$manifest")
for name in recover_image photorec; do
  w=$(awk -F'\t' -v n="$name" '$1 == n && $2 == "warm" {print $3}' "$work/written.tsv" 2>/dev/null || true)
  [ -n "$w" ] && echo "$name wrote $w bytes: $(echo "scale=2; $w / $on_disk" | bc) x the files' $on_disk bytes"
done

# A disk of random bytes: whatever a Full Scan finds there is junk.
if [ "$random_mib" -gt 0 ]; then
  rimg=$work/random_${random_mib}m.img
  [ -f "$rimg" ] || { head -c "${random_mib}M" /dev/urandom >"$rimg.tmp" && mv "$rimg.tmp" "$rimg"; }
  rm -rf "$work/out_random" && mkdir -p "$work/out_random"
  # Finding nothing, the run says so in one line and ends with status 1.
  t=$(seconds "$work/random.log" bash -c '"$@"; [ $? -le 1 ]' _ "$recover" fullscan "$rimg" "$work/out_random")
  echo "random disk of $random_mib MiB: $(find "$work/out_random" -type f | wc -l) files written" \
    "($(bytes_in "$work/out_random") bytes) in $t s; $(tail -1 "$work/random.log")"
  find "$work/out_random" -type f -printf '  %P %s\n' | head -20
  rm -rf "$work/out_random"
fi
