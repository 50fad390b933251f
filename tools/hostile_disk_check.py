#!/usr/bin/env python3
"""Peak memory of every recover_image mode on a 2 TiB sparse disk whose small volumes claim huge sizes.

  tools/hostile_disk_check.py [--recover build/bench/recover_image] [--fixtures build/fixtures] [--disk-gib 2048]
                              [--modes undelete,by-type,unformat-ntfs,...] [--bound-mib 256] [--as-limit-mib 4096]
                              [--timeout 7200] [--work DIR] [--keep]

The disk (sparse, made in a fresh folder under --work, default the system's temporary folder) holds an MBR with
four primary partitions, every one starting past 4 GiB, each a copy of a fixture volume that claims far more than
it holds:
  1. NTFS (ntfs.img) in a partition of 70% of the disk: the boot sector claims the partition (total sectors), and
     the $MFT's record 0 (and its copy in $MFTMirr) claims last VCN 2^28 - 1 with allocated, real and initialized
     sizes of 2^40 bytes (the largest power of two the partition holds on smaller disks), though its runs map
     1.6 MiB; one user file's record claims the same sizes.
  2. FAT32 (fat32.img) in a partition of 12%: both boot sectors claim the whole partition (total sectors), and one
     file's directory entry claims 0xFFFFFFFF bytes.
  3. exFAT (exfat.img) in a partition of 6%: both boot regions claim the whole partition (VolumeLength) and as
     many clusters as it could hold (ClusterCount), and one fragmented file's entry set claims half of that heap
     (DataLength and ValidDataLength; the set checksum is made again).
  4. FAT32 (fat32.img) whose two FATs claim 2^24 sectors each (FATSz32; 8 GiB apiece, the real FAT at the start
     of each and holes after it), its data region laid in after them, so the volume is sound and readable.

Each mode of recover_image (undelete, undelete --by-type, unformat --fs ntfs/fat32/exfat, partition, fullscan) runs
on it with its own output folder, under an address-space limit (--as-limit-mib, so that an allocation the claims
ask for fails at once instead of waking the OOM killer on a shared machine) and a 1 GiB file-size limit. The peak
resident memory (/usr/bin/time's maximum RSS) of each mode is printed beside its seconds, exit status and counts;
a mode fails when its peak passes --bound-mib, when it is killed by a signal or exits other than 0, 1 or 2
(std::bad_alloc against the address-space limit ends in SIGABRT), when it passes the timeout, or when it lists
fewer files than the disk holds (a volume of undelete, --by-type or partition with none, Unformat NTFS without the
NTFS volume's, Full Scan below undelete): an allocation refused against the limit and caught shows so.

Full Scan reads every sector of the disk, and for each hole of a sparse file the kernel zero-fills a page-cache
page: on a loaded 8-core machine 2 TiB took 40 minutes (the partition search 2.5). --disk-gib makes a smaller disk
with the same layout, the claims scaled to its partitions (64 GiB: under two minutes for every mode). Exit status 0
when no mode failed.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile

from recover_runs import MODES, ROOT, fixtool, parse_modes, run_mode as run_limited

SECTOR = 512
GiB = 1 << 30


def fixture(fixtures, name):
    with open(os.path.join(fixtures, name), "rb") as f:
        return bytearray(f.read())


def align(sectors):
    return sectors // 2048 * 2048


def power_of_two_at_most(n):
    return 1 << (n.bit_length() - 1)


# --- the claims -------------------------------------------------------------------------------------------------

def ntfs_claims(img, size):
    """Record 0 of the $MFT, its $MFTMirr copy and one user file's record claim `size` bytes."""
    bps = struct.unpack_from("<H", img, 0x0B)[0]
    spc = img[0x0D]
    cs = bps * spc
    mft = struct.unpack_from("<Q", img, 0x30)[0] * cs
    mirr = struct.unpack_from("<Q", img, 0x38)[0] * cs

    def data_attr(rec):
        pos = struct.unpack_from("<H", img, rec + 0x14)[0]
        while pos + 16 <= 1024:
            t, ln = struct.unpack_from("<II", img, rec + pos)
            if t == 0xFFFFFFFF or ln == 0:
                return None
            if t == 0x80 and img[rec + pos + 8]:
                return rec + pos
            pos += ln
        return None

    def claim(rec):
        a = data_attr(rec)
        # Fields below byte 510 of the record: no update-sequence fixup covers them.
        if a is None or a + 0x40 > rec + 510:
            return False
        struct.pack_into("<Q", img, a + 0x18, size // cs - 1)
        struct.pack_into("<QQQ", img, a + 0x28, size, size, size)
        return True

    assert claim(mft) and claim(mirr), "ntfs.img: record 0 has no non-resident $DATA"
    # The first user record (from 64 on) in use with a non-resident $DATA.
    for n in range(64, 4096):
        rec = mft + n * 1024
        if img[rec:rec + 4] == b"FILE" and struct.unpack_from("<H", img, rec + 0x16)[0] == 1 and claim(rec):
            return n
    raise SystemExit("ntfs.img: no user file record to claim a size with")


def fat32_dir_claim(fixtures, img):
    """The first live file (with data) of a live folder claims 0xFFFFFFFF bytes; returns its path."""
    v = fixtool.Fat32(os.path.join(fixtures, "fat32.img"))
    folders = [(v.root, "")]
    while folders:
        first, prefix = folders.pop(0)
        clusters = v.chain(first)
        for e in v.entries(v.read_dir(first, False)):
            if e["deleted"]:
                continue
            if e["dir"]:
                folders.append((e["first"], prefix + e["name"] + "/"))
            elif e["size"] > 0:
                at = v.coff(clusters[e["slot"] * 32 // v.cs]) + e["slot"] * 32 % v.cs
                struct.pack_into("<I", img, at + 0x1C, 0xFFFFFFFF)
                return prefix + e["name"]
    raise SystemExit("fat32.img: no live file with data")


def fat32_boot_claim(img, total=None, fatsz=None):
    """Boot sector and its backup (sector 6): total sectors and/or FATSz32."""
    backup = struct.unpack_from("<H", img, 0x32)[0]
    for s in (0, backup):
        b = s * SECTOR
        if total is not None:
            struct.pack_into("<H", img, b + 0x13, 0)
            struct.pack_into("<I", img, b + 0x20, total)
        if fatsz is not None:
            struct.pack_into("<I", img, b + 0x24, fatsz)


def exfat_claims(fixtures, img, volume_sectors):
    """Both boot regions claim volume_sectors and the clusters they could hold; a fragmented file's entry set
    claims half that heap. Returns (cluster count, the file's claim in bytes, its path)."""
    bps = 1 << img[0x6C]
    spc = 1 << img[0x6D]
    fat_len, heap = struct.unpack_from("<II", img, 0x54)
    count = min((volume_sectors - heap - fat_len - 1) // spc, 0xFFFFFFF0)
    for region in (0, 12):
        b = region * bps
        struct.pack_into("<Q", img, b + 0x48, volume_sectors)
        struct.pack_into("<I", img, b + 0x5C, count)
        fixtool.exfat_boot_checksum(img, b, bps)
    claim = power_of_two_at_most(count * spc * bps // 2)
    v = fixtool.Exfat(os.path.join(fixtures, "exfat.img"))
    for e in v.walk():
        # A live file whose clusters follow its FAT chain (NoFatChain clear) over more than one cluster.
        if e["deleted"] or e["dir"] or e["contiguous"] or e["size"] <= v.cs:
            continue
        pos, n = e["slot"] * 32, 1 + e["secondary"]
        clusters = v.chain(e["dir_first"], e["dir_contiguous"], (pos + n * 32) // v.cs + 1)
        offs = [v.coff(clusters[(pos + 32 * k) // v.cs]) + (pos + 32 * k) % v.cs for k in range(n)]
        stream = offs[1]
        struct.pack_into("<Q", img, stream + 8, claim)
        struct.pack_into("<Q", img, stream + 24, claim)
        entries = b"".join(bytes(img[o:o + 32]) for o in offs)
        struct.pack_into("<H", img, offs[0] + 2, fixtool.exfat_set_checksum(entries))
        return count, claim, e["path"]
    raise SystemExit("exfat.img: no FAT-chained file of more than one cluster")


# --- the disk ---------------------------------------------------------------------------------------------------

def make_disk(path, fixtures, disk_sectors):
    parts = []  # (type, start, count, pieces [(sector, bytes)])
    s1 = 5 * GiB // SECTOR
    c1 = align(disk_sectors * 70 // 100) - s1
    ntfs = fixture(fixtures, "ntfs.img")
    mft_claim = min(1 << 40, power_of_two_at_most(c1 * SECTOR))
    user = ntfs_claims(ntfs, mft_claim)
    struct.pack_into("<Q", ntfs, 0x28, c1 - 1)
    parts.append((0x07, s1, c1, [(0, ntfs)]))

    s2 = s1 + c1
    c2 = align(disk_sectors * 12 // 100)
    fat = fixture(fixtures, "fat32.img")
    name = fat32_dir_claim(fixtures, fat)
    fat32_boot_claim(fat, total=c2)
    parts.append((0x0C, s2, c2, [(0, fat)]))

    s3 = s2 + c2
    c3 = align(disk_sectors * 6 // 100)
    ex = fixture(fixtures, "exfat.img")
    clusters, ex_claim, ex_name = exfat_claims(fixtures, ex, c3)
    parts.append((0x07, s3, c3, [(0, ex)]))

    # A sound FAT32 with enormous FATs: boot and reserved sectors, each FAT copy at the start of its 2^24 sectors,
    # then the data region where the new FATSz32 puts it.
    s4 = s3 + c3
    big = fixture(fixtures, "fat32.img")
    bps, spc, rsv, nfats = struct.unpack_from("<HBHB", big, 0x0B)
    fatsz = struct.unpack_from("<I", big, 0x24)[0]
    total = struct.unpack_from("<I", big, 0x20)[0]
    huge = min(1 << 24, power_of_two_at_most(disk_sectors // 64))
    data = rsv + nfats * fatsz
    c4 = rsv + nfats * huge + (total - data)
    head = bytearray(big[:rsv * SECTOR])
    fat32_boot_claim(head, total=c4, fatsz=huge)
    fat_bytes = bytes(big[rsv * SECTOR:(rsv + fatsz) * SECTOR])
    pieces = [(0, head)] + [(rsv + k * huge, fat_bytes) for k in range(nfats)]
    pieces.append((rsv + nfats * huge, bytes(big[data * SECTOR:total * SECTOR])))
    parts.append((0x0C, s4, c4, pieces))
    if s4 + c4 > disk_sectors:
        raise SystemExit("the disk is too small for the layout (%d GiB)" % (disk_sectors * SECTOR // GiB))

    mbr = bytearray(SECTOR)
    for i, (ptype, start, count, _) in enumerate(parts):
        e = 0x1BE + 16 * i
        mbr[e:e + 16] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", ptype, b"\xfe\xff\xff", start, count)
    mbr[0x1B8:0x1BC] = struct.pack("<I", 0x4B41564F)
    mbr[0x1FE:0x200] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(disk_sectors * SECTOR)
        f.write(mbr)
        for _, start, _, pieces in parts:
            for at, blob in pieces:
                f.seek((start + at) * SECTOR)
                f.write(blob)
    lines = [
        "partition 1: NTFS at sector %d (%d GiB), %d sectors; $MFT claims %d bytes, so does record %d" %
        (s1, s1 * SECTOR // GiB, c1, mft_claim, user),
        "partition 2: FAT32 at sector %d, %d sectors claimed; %s claims 0xFFFFFFFF bytes" % (s2, c2, name),
        "partition 3: exFAT at sector %d, %d sectors and %d clusters claimed; %s claims %d bytes" %
        (s3, c3, clusters, ex_name, ex_claim),
        "partition 4: FAT32 at sector %d, %d sectors, FATSz32 %d (two FATs of %d GiB)" %
        (s4, c4, huge, huge * SECTOR // GiB),
    ]
    return lines


# --- the runs ---------------------------------------------------------------------------------------------------

def run_mode(recover, mode, image, work, timeout, as_limit):
    out = os.path.join(work, "out-" + mode)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run = run_limited(recover, mode, image, out, work, os.path.join(work, "rss-" + mode), timeout, GiB, as_limit)
    text = run.stdout
    summary = next((l for l in reversed(text.splitlines()) if l.startswith("found=")), "")
    # One row per volume scanned: "LABEL found=N recovered=..."
    rows = [(l.split(" found=")[0], int(l.split(" found=")[1].split()[0])) for l in text.splitlines()
            if " found=" in l and not l.startswith("found=")]
    found = int(summary.split()[0][len("found="):]) if summary else None
    return {"mode": mode, "rc": run.rc, "hung": run.hung, "seconds": run.seconds, "rss": run.rss, "summary": summary,
            "rows": rows, "found": found, "stdout": text, "stderr": run.stderr, "out": out}


def missing_files(r, reference):
    """Why a run found less than the disk holds, or None. Each of the four volumes has files, and an allocation
    refused against the address-space limit and caught shows as a volume that lists none."""
    if r["found"] is None:
        return None
    if r["mode"] in ("undelete", "by-type", "partition"):
        empty = [label for label, n in r["rows"] if n == 0]
        return "no file listed on %s" % ", ".join(empty) if empty or not r["rows"] else None
    if r["mode"] == "unformat-ntfs":
        ntfs = [n for label, n in r["rows"] if "NTFS" in label]
        return "no file listed on the NTFS volume" if ntfs and max(ntfs) == 0 else None
    if r["mode"] == "fullscan" and reference is not None and r["found"] < reference:
        return "found %d, undelete %d" % (r["found"], reference)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recover", default=os.path.join(ROOT, "build", "bench", "recover_image"))
    ap.add_argument("--fixtures", default=os.path.join(ROOT, "build", "fixtures"))
    ap.add_argument("--disk-gib", type=int, default=2048)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--bound-mib", type=int, default=256)
    ap.add_argument("--as-limit-mib", type=int, default=4096)
    ap.add_argument("--timeout", type=int, default=7200)
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the disk and the output folders")
    args = ap.parse_args()
    modes = parse_modes(args.modes)
    if not os.access(args.recover, os.X_OK):
        raise SystemExit("no recover_image at %s (build first)" % args.recover)

    disk_sectors = min(args.disk_gib * GiB // SECTOR, 1 << 32)  # an MBR addresses 2^32 sectors
    work = tempfile.mkdtemp(prefix="kavro-hostile-", dir=args.work)
    image = os.path.join(work, "hostile.img")
    failed = 0
    reference = None  # undelete's count, which Full Scan must reach
    try:
        for line in make_disk(image, args.fixtures, disk_sectors):
            print(line)
        print("disk: %s, %d GiB sparse" % (image, disk_sectors * SECTOR // GiB))
        print("%-15s %9s %9s %6s  %s" % ("mode", "peak MiB", "seconds", "exit", "counts"))
        for mode in modes:
            r = run_mode(args.recover, mode, image, work, args.timeout, args.as_limit_mib << 20)
            problems = []
            if r["hung"]:
                problems.append("over %d s" % args.timeout)
            elif r["rc"] is None or r["rc"] < 0 or r["rc"] not in (0, 1, 2):
                problems.append("exit %s" % r["rc"])
            if r["rss"] is None:
                problems.append("no peak measured")
            elif r["rss"] > args.bound_mib * 1024:
                problems.append("peak over %d MiB" % args.bound_mib)
            if not r["hung"] and r["rc"] in (0, 1):
                short = missing_files(r, reference)
                if short:
                    problems.append(short)
            if mode == "undelete" and r["rc"] in (0, 1):
                reference = r["found"]
            failed += bool(problems)
            peak = "%.1f" % (r["rss"] / 1024) if r["rss"] else "?"
            print("%-15s %9s %9.1f %6s  %s%s" % (mode, peak, r["seconds"], r["rc"], r["summary"] or "-",
                                               "  FAIL: " + "; ".join(problems) if problems else ""), flush=True)
            if problems:
                tail = [l for l in r["stderr"].splitlines() if l.strip()][-3:]
                for l in tail:
                    print("    " + l[:200])
            if not args.keep:
                shutil.rmtree(r["out"], ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept: %s" % work)
    print("%d of %d modes failed" % (failed, len(modes)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
