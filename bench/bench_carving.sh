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
  python3 - "$mnt" "$bases" "$src" "$manifest" <<'PY'
import hashlib, io, os, random, struct, sys, wave, zipfile, zlib
mnt, bases, src, manifest = sys.argv[1:5]
r = random.Random(2026)
jpgs = sorted(os.path.join(bases, n) for n in os.listdir(bases) if n.endswith(".jpg"))
pngs = sorted(os.path.join(bases, n) for n in os.listdir(bases) if n.endswith(".png"))
docx = open(os.path.join(src, "recognition/letter.docx"), "rb").read()
xlsx = open(os.path.join(src, "recognition/sheet.xlsx"), "rb").read()
mp3 = open(os.path.join(src, "sizes/ffmpeg.mp3"), "rb").read()
pdf = open(os.path.join(src, "recognition/letter.pdf"), "rb").read()
words = open("/usr/share/dict/words").read().split() if os.path.exists("/usr/share/dict/words") else ["carve", "file", "kavro", "photo", "data"]
def text(n): return " ".join(r.choice(words) for _ in range(n)).encode()
def jpg(i):  # a COM segment of its own after SOI
    b = open(jpgs[i % len(jpgs)], "rb").read()
    c = b"unique %d " % i + text(8)
    return b[:2] + b"\xff\xfe" + struct.pack(">H", len(c) + 2) + c + b[2:]
def png(i):  # a tEXt chunk of its own after IHDR
    b = open(pngs[i % len(pngs)], "rb").read()
    d = b"Comment\x00unique %d" % i
    chunk = struct.pack(">I", len(d)) + b"tEXt" + d + struct.pack(">I", zlib.crc32(b"tEXt" + d) & 0xFFFFFFFF)
    return b[:33] + chunk + b[33:]
def bmp(i):
    w, h = 64 + r.randrange(400), 64 + r.randrange(300)
    row = (w * 3 + 3) & ~3
    pixels = bytes(r.getrandbits(8) for _ in range(min(row * h, 4096))) * (row * h // 4096 + 1)
    pixels = pixels[:row * h - 8] + struct.pack("<Q", i)
    return b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels
def wav(i):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
        n = 20000 + r.randrange(400000)
        w.writeframes(os.urandom(n * 4))
    return out.getvalue()
def zipf(i):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for k in range(1 + r.randrange(6)):
            z.writestr("part%d_%d.txt" % (i, k), text(200 + r.randrange(20000)))
        z.writestr("blob%d.bin" % i, os.urandom(r.randrange(300000)))
    return out.getvalue()
def office(base, i):
    out = io.BytesIO(base)
    with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr("customXml/item%d.xml" % i, b"<x>" + text(50 + r.randrange(2000)) + b"</x>")
    return out.getvalue()
def mp3f(i):
    # Half as ffmpeg writes them (an ID3v2.4 tag), made unique by an ID3v1 tag at the end; half with an ID3v2.3
    # tag of their own before the frames, as most taggers write it.
    if i % 2:
        return mp3 + b"TAG" + (b"unique %d" % i).ljust(125, b"\x00")
    t = b"\x00" + b"unique %d" % i
    frame = b"TXXX" + struct.pack(">I", len(t)) + b"\x00\x00" + t
    body = mp3[10 + ((mp3[6] << 21) | (mp3[7] << 14) | (mp3[8] << 7) | mp3[9]):] if mp3[:3] == b"ID3" else mp3
    size = len(frame)
    return b"ID3\x03\x00\x00" + bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127]) + frame + body
def pdff(i):
    return pdf.replace(b"\n", b"\n%%unique %d\n" % i, 1)
makers = [("jpg", jpg, 40), ("png", png, 10), ("bmp", bmp, 8), ("wav", wav, 6), ("zip", zipf, 10),
          ("docx", lambda i: office(docx, i), 10), ("xlsx", lambda i: office(xlsx, i), 6), ("mp3", mp3f, 6),
          ("pdf", pdff, 4)]
total = sum(w for _, _, w in makers)
budget, written, i = 1700 << 20, 0, 0
lines = []
os.makedirs(os.path.join(mnt, "d"))
os.makedirs(os.path.join(mnt, "live"))
while written < budget:
    x = r.randrange(total)
    for ext, make, w in makers:
        if x < w: break
        x -= w
    data = make(i)
    live = i % 25 == 0
    path = os.path.join(mnt, "live" if live else "d", "f%05d.%s" % (i, ext))
    open(path, "wb").write(data)
    lines.append("%s\t%s\t%d\t%s\tintact" % (path[len(mnt) + 1:], "live" if live else "deleted", len(data), hashlib.sha256(data).hexdigest()))
    written += len(data)
    i += 1
open(manifest, "w").write("\n".join(lines) + "\n")
print("files:", i, "bytes:", written)
PY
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
