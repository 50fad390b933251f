#!/usr/bin/env bash
# Carving by file types, side by side with PhotoRec, on one 2 GiB FAT32 image of deleted real files: JPEG and PNG
# pictures (ImageMagick), BMP (BMP3 and V5), WAV and ZIP archives, Word and Excel packages (LibreOffice's, each
# made unique by a part of its own), MP3 (ID3v2.4 and ID3v2.3 tags) and PDF files, Photoshop documents
# (ImageMagick), FLV and Matroska videos (ffmpeg), FLAC (flac), Ogg Vorbis (oggenc), gzip archives and ELF
# programs (one of the build's), every one of unique content, nearly all deleted (a few stay live). The image is
# made with mkfs.vfat and filled with mtools (mcopy -s, then mdeltree); it is kept in WORK_DIR (default
# /tmp/kavro-bench-carving) and reused by later runs.
#
#   bench/bench_carving.sh [BUILD_DIR] [WORK_DIR]
#
# CARVE_IMAGE_MIB (default 2048) sets the image's size, the files filling 83% of it.
#
# In one run, on the image warm in the page cache: Kavro's by-type pass (bench_carving), PhotoRec at its strongest
# (bench/lib.sh's run_peer; every file type, the whole space, no corrupt files kept:
#   photorec /d OUT /cmd IMG partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search)
# and Kavro's Full Scan of the image (recover_image fullscan: the tree it rebuilt plus the files found by type).
# Prints per run: the deleted files that came back byte-identical (by SHA-256), per type and in all, the files and
# bytes written, and the wall time; then per type Kavro against PhotoRec, and Full Scan's bytes written over the
# bytes of the files on the disk.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-carving}
bench=$build/bench/bench_carving
recover=$build/bench/recover_image
[ -x "$bench" ] && [ -x "$recover" ] || { echo "no $bench or $recover: build first" >&2; exit 2; }
command -v photorec >/dev/null || { echo "photorec missing (apt-get install testdisk)" >&2; exit 2; }
. "$here/bench/lib.sh"
mkdir -p "$work"
image_mib=${CARVE_IMAGE_MIB:-2048}
name=carve_2g
[ "$image_mib" = 2048 ] || name=carve_${image_mib}m
img=$work/$name.img
manifest=$work/$name.manifest
if [ ! -f "$img" ]; then
  src=$here/tests/fixtures
  mnt=$work/mnt
  bases=$work/bases
  mkdir -p "$mnt" "$bases"
  bench_bases "$bases"
  truncate -s ${image_mib}M "$img.tmp"
  mkfs.vfat -F 32 -n CARVE2G "$img.tmp" >/dev/null
  fill_fat32_bench "$img.tmp" "$mnt" "$bases" "$src" "$manifest" 2026 $((image_mib * 83 / 100)) "$build/bench/bench_detect"
  mv "$img.tmp" "$img"
fi
# Older runs wrote the manifest as path, state, type, size, sha256; bench/score.py reads the fixtures' columns.
awk -F'\t' -v OFS='\t' '$3 !~ /^[0-9]+$/ { $0 = $1 OFS $2 OFS $4 OFS $5 OFS "intact" } 1' "$manifest" >"$manifest.tmp"
mv "$manifest.tmp" "$manifest"
cat "$img" >/dev/null  # warm the page cache for both tools alike

strongest=options,keep_corrupted_file_no,fileopt,everything,enable,wholespace
bytes_in() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
rm -rf "$work/out_kavro" "$work/out_photorec" "$work/out_fullscan" "$work"/photorec.*/
mkdir -p "$work/out_kavro" "$work/out_photorec" "$work/out_fullscan"
k=$(seconds "$work/kavro.log" "$bench" "$img" "$work/out_kavro")
p=$(seconds "$work/photorec.log" run_peer photorec "$img" "$work/out_photorec" "$work" "$strongest")
f=$(seconds "$work/fullscan.log" "$recover" fullscan "$img" "$work/out_fullscan")
read -r kx ke kw kt <<<"$("$here/bench/score.py" "$work/out_kavro" "$manifest" --want deleted --per-type)"
read -r px pe pw pt <<<"$("$here/bench/score.py" "$work/out_photorec" "$manifest" --want deleted --per-type)"
read -r fx fe fw ft <<<"$("$here/bench/score.py" "$work/out_fullscan" "$manifest" --want deleted --per-type)"
printf '%-10s %10s %10s %12s %10s  %s\n' tool identical written bytes seconds "per type (identical/deleted)"
printf '%-10s %10s %10s %12s %10s  %s\n' kavro "$kx/$ke" "$kw" "$(bytes_in "$work/out_kavro")" "$k" "$kt"
printf '%-10s %10s %10s %12s %10s  %s\n' photorec "$px/$pe" "$pw" "$(bytes_in "$work/out_photorec")" "$p" "$pt"
printf '%-10s %10s %10s %12s %10s  %s\n' fullscan "$fx/$fe" "$fw" "$(bytes_in "$work/out_fullscan")" "$f" "$ft"
# Per type, Kavro's by-type pass against PhotoRec: a type where PhotoRec brings back more is marked.
echo "per type, kavro against photorec (identical/deleted):"
for t in $kt; do
  ty=${t%%=*} kn=${t#*=} pn=
  for u in $pt; do [ "${u%%=*}" = "$ty" ] && pn=${u#*=}; done
  mark=; [ -n "$pn" ] && [ "${kn%/*}" -lt "${pn%/*}" ] && mark="  <- fewer than photorec"
  printf '  %-6s %9s %9s%s\n' "$ty" "$kn" "${pn:-0/${kn#*/}}" "$mark"
done
echo "kavro detail: $(cat "$work/kavro.log")"
echo "fullscan detail: $(tail -1 "$work/fullscan.log")"
echo "time photorec / kavro: $(echo "scale=2; $p / $k" | bc); fullscan / photorec: $(echo "scale=2; $f / $p" | bc)"
# Full Scan writes the tree it rebuilt plus one copy of each file found by type: at most about twice the files.
on_disk=$(awk -F'\t' '{s += $3} END {print s}' "$manifest")
echo "fullscan wrote $(bytes_in "$work/out_fullscan") bytes:" \
  "$(echo "scale=2; $(bytes_in "$work/out_fullscan") / $on_disk" | bc) x the files' $on_disk bytes"
