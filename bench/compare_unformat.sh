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

score() {  # OUT MANIFEST: prints "matched expected written"
  python3 - "$1" "$2" <<'PY'
import hashlib, os, sys
out, manifest = sys.argv[1], sys.argv[2]
want = set()
for line in open(manifest, encoding="utf-8"):
    if not line.strip() or line.startswith("#"):
        continue
    f = line.rstrip("\n").split("\t")
    if int(f[2]) > 0 and f[4] == "intact":
        want.add(f[3])
got, written = set(), 0
for root, _, files in os.walk(out):
    for name in files:
        p = os.path.join(root, name)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        written += 1
        h = hashlib.sha256()
        with open(p, "rb") as fh:
            for chunk in iter(lambda: fh.read(1 << 20), b""):
                h.update(chunk)
        got.add(h.hexdigest())
print(len(want & got), len(want), written)
PY
}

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
      tsk_recover)
        command -v tsk_recover >/dev/null || { printf '%-22s %-12s %s\n' "$name" "$tool" "not installed"; continue; }
        starts=$( (mmls -a "$img" 2>/dev/null || true) | awk '$2 ~ /^[0-9]+:[0-9]+$/ {print $3 + 0}')
        if [ -z "$starts" ]; then
          tsk_recover -e "$img" "$out" >/dev/null 2>&1 || true
        else
          for s in $starts; do tsk_recover -e -o "$s" "$img" "$out/p$s" >/dev/null 2>&1 || true; done
        fi ;;
      photorec)
        command -v photorec >/dev/null || { printf '%-22s %-12s %s\n' "$name" "$tool" "not installed"; continue; }
        (cd "$work" && photorec /log /d "$out/pr" /cmd "$img" search >/dev/null 2>&1 </dev/null) || true
        find "$out" -name report.xml -delete ;;
    esac
    end=$(date +%s.%N)
    read -r matched expected written <<<"$(score "$out" "$here/tests/fixtures/$name.manifest")"
    printf '%-22s %-12s %5s of %-5s %10s %10.2f\n' "$name" "$tool" "$matched" "$expected" "$written" \
      "$(python3 -c "print($end - $start)")"
  done
done
