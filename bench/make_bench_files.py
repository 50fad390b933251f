#!/usr/bin/env python3
"""Writes the benchmarks' real files: JPEG and PNG pictures (made unique from ImageMagick bases), BMP (BMP3 and
ImageMagick's BITMAPV5HEADER), WAV and ZIP archives, Word and Excel packages (each made unique by a part of its
own), MP3 and PDF files, and files made by Debian's tools one by one: Photoshop documents (ImageMagick), FLV and
Matroska videos (ffmpeg), FLAC (flac), Ogg Vorbis (oggenc), gzip archives (gzip) and ELF programs (a program of
the build, made unique in its data) - every one of unique content, until BUDGET_MIB are written. Every 25th file
goes to OUT/live, the others to OUT/d (to be deleted); MANIFEST gets one tab-separated line per file.

  bench/make_bench_files.py OUT BASES FIXTURES MANIFEST --seed N --budget-mib N --columns type|intact --elf FILE

BASES holds the pictures' p*.jpg and p*.png bases; FIXTURES is tests/fixtures; --elf names the ELF program the
ELF files are made from. --seed fixes the file types, sizes and texts (WAV samples and ZIP blobs are random bytes
of the system's). --columns picks the manifest's columns:
  type    path, state, type, size, sha256
  intact  path, state, size, sha256, "intact" (the fixtures' columns, as bench/score.py reads them)
"""
import argparse, hashlib, io, os, random, struct, subprocess, tempfile, wave, zipfile, zlib

ap = argparse.ArgumentParser()
ap.add_argument("mnt", metavar="OUT")
ap.add_argument("bases", metavar="BASES")
ap.add_argument("src", metavar="FIXTURES")
ap.add_argument("manifest", metavar="MANIFEST")
ap.add_argument("--seed", type=int, required=True)
ap.add_argument("--budget-mib", type=int, required=True)
ap.add_argument("--columns", choices=["type", "intact"], required=True)
ap.add_argument("--elf", required=True)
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
scratch = tempfile.mkdtemp(prefix="bench-files-")
def tool(out, *command):  # runs a tool that writes scratch/out; its bytes
    path = os.path.join(scratch, out)
    subprocess.run([c.replace("@OUT", path) for c in command], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    data = open(path, "rb").read()
    os.remove(path)
    return data
def tone(i, seconds, rate):  # a WAV of a tone of its own (its frequency), for the audio encoders
    path = os.path.join(scratch, "tone%d.wav" % i)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=%d:duration=%d:sample_rate=%d" % (100 + i, seconds, rate), "-ac", "1", path],
                   check=True)
    return path
def bmp5(i):  # ImageMagick writes a BITMAPV5HEADER for a 24-bit picture; the last pixels made unique
    w, h = 64 + r.randrange(300), 64 + r.randrange(200)
    b = bytearray(tool("p.bmp", "convert", "-size", "%dx%d" % (w, h), "plasma:fractal", "-seed", str(i), "@OUT"))
    b[-8:] = struct.pack("<Q", i)
    return bytes(b)
def psd(i):
    w, h = 64 + r.randrange(500), 64 + r.randrange(400)
    return tool("p.psd", "convert", "-size", "%dx%d" % (w, h), "plasma:fractal", "-seed", str(i), "-compress", "RLE",
                "@OUT")
def video(i, ext, codecs):
    seconds = 2 + r.randrange(12)
    size = "%dx%d" % (160 + 16 * r.randrange(20), 120 + 16 * r.randrange(12))
    return tool("v." + ext, "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=%s:rate=15:duration=%d" % (size, seconds), "-f", "lavfi", "-i",
                "sine=frequency=%d:duration=%d" % (200 + i % 800, seconds), *codecs, "-shortest", "@OUT")
def flv(i):
    return video(i, "flv", ["-c:v", "flv1", "-b:v", "%dk" % (200 + r.randrange(800)), "-c:a", "libmp3lame", "-ar",
                            "22050"])
def mkv(i):
    return video(i, "mkv", ["-c:v", "mpeg4", "-b:v", "%dk" % (200 + r.randrange(800)), "-c:a", "libvorbis"])
def flacf(i):
    wav_ = tone(i, 2 + r.randrange(20), 44100)
    data = tool("a.flac", "flac", "-s", "-f", wav_, "-o", "@OUT")
    os.remove(wav_)
    return data
def oggf(i):
    wav_ = tone(i, 2 + r.randrange(30), 22050)
    data = tool("a.ogg", "oggenc", "-Q", wav_, "-o", "@OUT")
    os.remove(wav_)
    return data
def gzf(i):
    path = os.path.join(scratch, "notes%d.txt" % i)
    open(path, "wb").write(text(500 + r.randrange(60000)))
    subprocess.run(["gzip", "-9", path], check=True)
    data = open(path + ".gz", "rb").read()
    os.remove(path + ".gz")
    return data
elf_base = open(args.elf, "rb").read()
def elf(i):  # the program with 8 bytes of its own in the middle of its data (no checksum covers them)
    b = bytearray(elf_base)
    at = len(b) // 2
    b[at:at + 8] = struct.pack("<Q", i)
    return bytes(b)
makers = [("jpg", jpg, 40), ("png", png, 10), ("bmp", bmp, 4), ("bmp", bmp5, 4), ("wav", wav, 6), ("zip", zipf, 10),
          ("docx", lambda i: office(docx, i), 10), ("xlsx", lambda i: office(xlsx, i), 6), ("mp3", mp3f, 6),
          ("pdf", pdff, 4), ("psd", psd, 3), ("flv", flv, 3), ("mkv", mkv, 3), ("flac", flacf, 3), ("ogg", oggf, 3),
          ("gz", gzf, 3), ("elf", elf, 3)]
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
os.rmdir(scratch)
print("files:", i, "bytes:", written)
