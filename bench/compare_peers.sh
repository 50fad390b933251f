#!/usr/bin/env bash
# Runs recover_image (Undelete, Full Scan of the whole image, and Recover Partition), The Sleuth Kit's tsk_recover -e and PhotoRec on
# the same images in one run and prints, per image and tool: how many files of the image's manifest came back byte-identical (by SHA-256), how many files
# were written, how many of them stand under a manifest file's name with other bytes (bench/score.py --wrong-names:
# another file passed off as that one), and the wall time.
#
#   bench/compare_peers.sh [BUILD_DIR] [IMAGE...]
#
# Without images it takes the fixture images unpacked in BUILD_DIR/fixtures. An image's manifest is
# tests/fixtures/<name>.manifest; the MBR disk fixture is scored against the manifests of the three volumes it
# holds. Peers come from Debian (apt-get install sleuthkit testdisk); a missing peer is reported, not fatal.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
images=("$@")
if [ ${#images[@]} -eq 0 ]; then
  for n in ntfs fat32 fat32_cand fat32_4k exfat mbr_disk fullscan_disk ntfs_unformat_fat32 lost_fat32_ntfs lost_exfat_ntfs overwritten_exfat overwritten_fat32 overwritten_ntfs taken_twice_ntfs fat12 fat16 fat16_disk; do
    [ -f "$build/fixtures/$n.img" ] && images+=("$build/fixtures/$n.img")
  done
fi

manifests_for() {
  local name; name=$(basename "$1" .img)
  case "$name" in
    fat16_disk|fat16_disk_wiped) echo "$here/tests/fixtures/fat16.manifest $here/tests/fixtures/fat16_64m.manifest" ;;
    mbr_disk) echo "$here/tests/fixtures/ntfs.manifest $here/tests/fixtures/fat32.manifest $here/tests/fixtures/exfat.manifest" ;;
    sector4k_disk|sector512_disk) local s=${name%_disk}
      echo "$here/tests/fixtures/${s}_ntfs.manifest $here/tests/fixtures/${s}_fat32.manifest $here/tests/fixtures/${s}_exfat.manifest" ;;
    *) echo "$here/tests/fixtures/$name.manifest" ;;
  esac
}

. "$here/bench/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-20s %-12s %10s %10s %10s %10s\n' image tool identical written wrong-name seconds
for img in "${images[@]}"; do
  name=$(basename "$img" .img)
  read -r -a mans <<<"$(manifests_for "$img")"
  for tool in kavro kavro-full kavro-part tsk_recover photorec; do
    out=$work/$name-$tool
    mkdir -p "$out"
    start=$(date +%s.%N)
    case $tool in
      # Status 1 says some files failed (they are counted below); 2 says it could not run.
      kavro|kavro-full|kavro-part) mode=undelete
        [ "$tool" = kavro-full ] && mode=fullscan
        [ "$tool" = kavro-part ] && mode=partition
        rc=0; "$driver" "$mode" "$img" "$out" >/dev/null 2>"$work/err" || rc=$?
        [ "$rc" -le 1 ] || echo "$name: recover_image $mode failed: $(cat "$work/err")" >&2 ;;
      *) run_peer "$tool" "$img" "$out" "$work" ||
          { printf '%-20s %-12s %s\n' "$name" "$tool" "not installed"; continue; } ;;
    esac
    end=$(date +%s.%N)
    read -r matched expected written wrong <<<"$("$here/bench/score.py" "$out" "${mans[@]}" --wrong-names)"
    printf '%-20s %-12s %4s of %-3s %10s %10s %10.2f\n' "$name" "$tool" "$matched" "$expected" "$written" "$wrong" \
      "$(echo "$end - $start" | bc)"
  done
done
