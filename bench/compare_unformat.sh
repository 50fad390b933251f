#!/usr/bin/env bash
# Unformat beside the peers: runs recover_image unformat, The Sleuth Kit's tsk_recover -e and PhotoRec on the same
# formatted-again images in one run and prints, per image and tool, how many of the old volume's files came back
# byte-identical (by SHA-256), how many files were written, and the wall time.
#
#   bench/compare_unformat.sh [BUILD_DIR]
#
# The images are the unformat fixtures unpacked in BUILD_DIR/fixtures; each one's manifest
# (tests/fixtures/<name>.manifest) lists the old volume's files, and those marked intact (the new format left their
# clusters alone) are the ones expected. recover_image is told the old file system (--fs) and nothing about the
# cluster size ("NOT SURE"). A missing peer is reported, not fatal.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }

. "$here/bench/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-22s %-12s %12s %10s %10s\n' image tool identical written seconds
for name in fat32_unformat_s16 fat32_unformat_s8 fat32_unformat_off ntfs_unformat_c4096 ntfs_unformat_c16384 \
  ntfs_unformat_fat32; do
  img=$build/fixtures/$name.img
  [ -f "$img" ] || { echo "$name: no $img" >&2; continue; }
  case $name in fat32*) fs=fat32 ;; *) fs=ntfs ;; esac
  for tool in kavro tsk_recover photorec; do
    out=$work/$name-$tool
    mkdir -p "$out"
    start=$(date +%s.%N)
    case $tool in
      kavro) "$driver" unformat "$img" "$out" --fs $fs >/dev/null 2>"$work/err" || echo "$name: recover_image failed: $(cat "$work/err")" >&2 ;;
      *) run_peer "$tool" "$img" "$out" "$work" ||
          { printf '%-22s %-12s %s\n' "$name" "$tool" "not installed"; continue; } ;;
    esac
    end=$(date +%s.%N)
    read -r matched expected written <<<"$("$here/bench/score.py" "$out" "$here/tests/fixtures/$name.manifest" \
      --want intact)"
    printf '%-22s %-12s %5s of %-5s %10s %10.2f\n' "$name" "$tool" "$matched" "$expected" "$written" \
      "$(echo "$end - $start" | bc)"
  done
done
