#!/usr/bin/env bash
# Carving by file types, side by side with PhotoRec, on one 2 GiB FAT32 image of deleted real files: JPEG and PNG
# pictures (ImageMagick), BMP, WAV and ZIP archives, Word and Excel packages (LibreOffice's, each made unique by
# a part of its own), MP3 (ID3v2.4 and ID3v2.3 tags) and PDF files, every one of unique content, nearly all
# deleted (a few stay live). The image is made with mkfs.vfat and filled with mtools (mcopy -s, then mdeltree);
# it is kept in WORK_DIR (default /tmp/kavro-bench-carving) and reused by later runs.
#
#   bench/bench_carving.sh [BUILD_DIR] [WORK_DIR]
#
# PhotoRec runs at its strongest (every file type, the whole space, no corrupt files kept):
#   photorec /d OUT /cmd IMG partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search
# Prints per tool: the deleted files that came back byte-identical (by SHA-256), per type and in all, the files
# written, and the wall time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-carving}
bench=$build/bench/bench_carving
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
command -v photorec >/dev/null || { echo "photorec missing (apt-get install testdisk)" >&2; exit 2; }
mkdir -p "$work"
img=$work/carve_2g.img
manifest=$work/carve_2g.manifest
if [ ! -f "$img" ]; then
  src=$here/tests/fixtures
  mnt=$work/mnt
  bases=$work/bases
  mkdir -p "$mnt" "$bases"
  # Picture bases: ImageMagick's noise and gradients, as JPEG (several qualities) and PNG.
  for i in $(seq 1 24); do
    convert -size $((400 + i * 40))x$((300 + i * 25)) plasma:fractal -seed "$i" -quality $((60 + i)) "$bases/p$i.jpg"
  done
  for i in $(seq 1 12); do convert -size $((200 + i * 30))x$((200 + i * 20)) plasma:fractal -seed "$((100 + i))" "$bases/p$i.png"; done
  truncate -s 2G "$img.tmp"
  mkfs.vfat -F 32 -n CARVE2G "$img.tmp" >/dev/null
  rm -rf "$mnt" && mkdir -p "$mnt"
  python3 "$here/bench/make_bench_files.py" "$mnt" "$bases" "$src" "$manifest" \
    --seed 2026 --budget-mib 1700 --columns intact
  export MTOOLS_SKIP_CHECK=1
  mcopy -i "$img.tmp" -s "$mnt/d" "$mnt/live" ::/
  mdeltree -i "$img.tmp" ::/d
  rm -rf "$mnt"
  mv "$img.tmp" "$img"
fi
# Older runs wrote the manifest as path, state, type, size, sha256; bench/score.py reads the fixtures' columns.
awk -F'\t' -v OFS='\t' '$3 !~ /^[0-9]+$/ { $0 = $1 OFS $2 OFS $4 OFS $5 OFS "intact" } 1' "$manifest" >"$manifest.tmp"
mv "$manifest.tmp" "$manifest"
cat "$img" >/dev/null  # warm the page cache for both tools alike

. "$here/bench/lib.sh"
rm -rf "$work/out_kavro" "$work/out_photorec" && mkdir -p "$work/out_kavro" "$work/out_photorec"
k=$(seconds "$work/kavro.log" "$bench" "$img" "$work/out_kavro")
# PhotoRec writes its log (/log) into the current folder: run it from the work folder.
p=$(cd "$work" && seconds "$work/photorec.log" photorec /d "$work/out_photorec/recup_dir" /cmd "$img" \
  partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search)
read -r kx ke kw kt <<<"$("$here/bench/score.py" "$work/out_kavro" "$manifest" --want deleted --per-type)"
read -r px pe pw pt <<<"$("$here/bench/score.py" "$work/out_photorec" "$manifest" --want deleted --per-type)"
printf '%-10s %10s %10s %10s  %s\n' tool identical written seconds "per type (identical/deleted)"
printf '%-10s %10s %10s %10s  %s\n' kavro "$kx/$ke" "$kw" "$k" "$kt"
printf '%-10s %10s %10s %10s  %s\n' photorec "$px/$pe" "$pw" "$p" "$pt"
echo "kavro detail: $(cat "$work/kavro.log")"
echo "time photorec / kavro: $(echo "scale=2; $p / $k" | bc)"
