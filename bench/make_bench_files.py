#!/usr/bin/env python3
"""Writes the benchmarks' real files: JPEG and PNG pictures (made unique from ImageMagick bases), BMP, WAV and ZIP
archives, Word and Excel packages (each made unique by a part of its own), MP3 and PDF files, every one of unique
content, until BUDGET_MIB are written. Every 25th file goes to OUT/live, the others to OUT/d (to be deleted);
MANIFEST gets one tab-separated line per file.

  bench/make_bench_files.py OUT BASES FIXTURES MANIFEST --seed N --budget-mib N --columns type|intact

BASES holds the pictures' p*.jpg and p*.png bases; FIXTURES is tests/fixtures. --seed fixes the file types, sizes
and texts (WAV samples and ZIP blobs are random bytes of the system's). --columns picks the manifest's columns:
  type    path, state, type, size, sha256
  intact  path, state, size, sha256, "intact" (the fixtures' columns, as bench/score.py reads them)
"""
import argparse, hashlib, io, os, random, struct, wave, zipfile, zlib

ap = argparse.ArgumentParser()
ap.add_argument("mnt", metavar="OUT")
ap.add_argument("bases", metavar="BASES")
ap.add_argument("src", metavar="FIXTURES")
ap.add_argument("manifest", metavar="MANIFEST")
ap.add_argument("--seed", type=int, required=True)
ap.add_argument("--budget-mib", type=int, required=True)
ap.add_argument("--columns", choices=["type", "intact"], required=True)
args = ap.parse_args()
mnt, bases, src, manifest = args.mnt, args.bases, args.src, args.manifest
r = random.Random(args.seed)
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
budget, written, i = args.budget_mib << 20, 0, 0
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
    state, sha = "live" if live else "deleted", hashlib.sha256(data).hexdigest()
    if args.columns == "type":
        lines.append("%s\t%s\t%s\t%d\t%s" % (path[len(mnt) + 1:], state, ext, len(data), sha))
    else:
        lines.append("%s\t%s\t%d\t%s\tintact" % (path[len(mnt) + 1:], state, len(data), sha))
    written += len(data)
    i += 1
open(manifest, "w").write("\n".join(lines) + "\n")
print("files:", i, "bytes:", written)
