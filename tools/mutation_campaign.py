#!/usr/bin/env python3
"""Mutation campaign: every mode of recover_image (an ASan/UBSan build) over damaged copies of the fixtures.

  tools/mutation_campaign.py [--recover build-asan/bench/recover_image] [--fixtures build-asan/fixtures]
                             [--quick] [--per-kind 3] [--seed 1] [--jobs 3] [--timeout 300] [--max-rss-mib 1024]
                             [--modes undelete,by-type,...] [--only REGEX] [--list] [--work DIR] [--keep-failed DIR]
  tools/mutation_campaign.py --write-image LABEL PATH    (only makes the damaged image of one case)

The modes: undelete, by-type (undelete --by-type), unformat-ntfs, unformat-fat32, unformat-exfat (unformat --fs
...), partition and fullscan. Every case runs in every mode.

The cases, each a copy of a fixture image with one kind of damage (LABEL is "IMAGE [pN] KIND #K"):
  - on each volume (ntfs.img, fat32.img and exfat.img alone, and the three volumes of mbr_disk.img): byte flips in
    the boot sector, the FAT, the MFT records or the directory entries; the image cut short; huge size fields;
    self-referencing entries (a FAT entry naming its own cluster, an MFT record naming itself as its parent, an
    exFAT folder whose first cluster is its parent's); the boot sector claiming a volume far larger than the
    disk; the volume's own structures claiming more than they hold:
      NTFS   claim        the $MFT's $DATA claims 2^24 clusters in one run, the boot sector makes room for it
             mft-claim    record 0 (and its $MFTMirr copy) claims last VCN 2^28 - 1 and sizes of 2^40 bytes, or
                          other huge values, its runs unchanged
             mft-sizes    the allocated and real sizes of the $MFT's $DATA both corrupted
      FAT32  claim        the root's FAT entry names the root
             fatsz-claim  FATSz32 of 2^24 sectors and more, in the boot sector and its backup
             stale-entry  deleted folder entries naming a live folder's first cluster, one or up to 36
      NTFS, FAT32  taken  a deleted file's cluster taken by a newer file: a live file's cluster copied over it, and
                          the map marking it in use (its $Bitmap bit; its entry in both FATs); or then the map wiped
                          there (20 bytes of $Bitmap; the first FAT's entry only); or a boot field putting the map
                          in another geometry (NTFS total sectors ending before it; FAT32 root entry count 0xFFFF)
      exFAT  claim        the root's FAT entry names the root
             vdl          a live folder's valid data length grows by 0x100000 with its data length and set checksum
                          unchanged (in exfat.img: OrphanParent, byte 0x20326A 00 -> 10), or with the checksum
                          made again, or both lengths grown
             stale-set    deleted entry sets with valid checksums naming a live folder's first cluster (what a
                          folder rename leaves behind), one or up to 36
  - planted in free space (free clusters of a volume, or sectors outside every partition), at a 1 MiB boundary
    where there is room, so that the partition search, Unformat and Full Scan meet them; each kind also planted as
    a damaged copy:
      plant-boot-ntfs   ntfs.img's boot sector, or as the backup boot sector (the sector before a boundary) of a
                        volume from an earlier boundary
      plant-boot-fat32  fat32.img's reserved sectors (boot sector, FSInfo, backup at sector 6), or the backup alone
      plant-boot-exfat  exfat.img's main and backup boot regions, or the backup region alone
      plant-records     16 FILE records of ntfs.img: records 0-15 32 sectors past the boundary, or user records
      plant-dir-fat32   the clusters of a fat32.img folder
      plant-dir-exfat   exfat.img's root directory cluster, or a folder's clusters
  - the partition tables of mbr_disk.img and fullscan_disk.img: sizes past the disk's end, starts past it,
    overlapping partitions, an extended partition that is its own EBR, byte flips (mbr);
  - the GPT of gpt_disk.img (its volumes laid in, as the tests assemble it), its CRCs made again so that the table
    is taken: an entry's last LBA one past the header's last usable LBA or past the disk's end, its first LBA moved
    by a few sectors, its type GUID cleared; or the primary entries flipped with their CRC left (the backup holds);
  - images cut below one sector (0, 1 and 511 bytes), and disks cut one sector, 4 KiB or 1 MiB short of the end
    of their last partition (mbr_disk, gpt_disk, fullscan_disk, ntfs_end_disk);
  - every disk fixture as it is (intact): mbr_disk, gpt_disk, fullscan_disk, ntfs_end_disk, lost_*, *_unformat_*,
    and the volumes ntfs, fat32, exfat and exfat_10m.
Planted structures also go into lost_*.img and into one Unformat fixture of each file system.

A run fails when recover_image crashes (a signal, a sanitizer report, an exit status other than 0, 1 and 2),
hangs (--timeout), writes outside its output folder (anything else in its working folder, a symbolic link in the
output, or the image changed), passes --max-rss-mib (peak resident memory) or asks for more than that in one
allocation (ASan's max_allocation_size_mb), prints a last line whose found is not recovered + failed (counts),
ends found=0 with exit status 0 (silent: an empty result must say why and exit 1, an image that cannot be read
exit 2), writes more than the image could hold (a file larger than the image, or all files together more than
twice it; on a cut volume, a file counted recovered with bytes the manifest says it cannot have) (output), or
leaves out a file of a volume the damage did not touch that the same mode gives back from the undamaged image
(short: on a disk cut short of its last partition, or with a GPT entry edited, every other volume's files, and
the edited entry's own unless the run exits 1), or, on a volume image with a manifest of its own as it is or with a
cluster taken, writes a file under its own name with bytes other than the file's in the intact image and counts it
recovered (wrong; excused when the run says "Not checked:" of the volume's map). A write that passes twice the image's size fails with EFBIG
(RLIMIT_FSIZE, SIGXFSZ ignored), so a runaway file is seen, not fatal.

Prints one line per run, then per mode the runs, the failures by kind, the runs that ended with exit status 1 (a
file failed or the result is partial: no failure of the run), the peak memory and the slowest run, then the failed
runs again. Exit status 0 when no run failed. By default 311 cases in 7 modes, 2,177 runs: under 3 minutes with
--jobs 6 on an 8-core machine; --quick, 87 cases and 609 runs. A failed run is reproduced by --seed, --only with its
label, and --modes with its mode.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from recover_runs import FIXTURE_SRC, MODES, ROOT, fixtool, parse_modes, run_mode

SECTOR = 512
MiB = 1 << 20
KINDS = ("crash", "hang", "outside", "memory", "counts", "silent", "output", "short", "wrong")

VOLUME_KINDS = {
    "ntfs": ["flip-boot", "flip-records", "flip-entries", "cut", "huge-size", "self-reference", "boot-claim",
             "claim", "mft-claim", "mft-sizes", "taken"],
    "fat32": ["flip-boot", "flip-fat", "flip-entries", "cut", "huge-size", "self-reference", "boot-claim", "claim",
              "fatsz-claim", "stale-entry", "taken"],
    "exfat": ["flip-boot", "flip-fat", "flip-entries", "cut", "huge-size", "self-reference", "boot-claim", "claim",
              "vdl", "stale-set"],
}
PLANT_KINDS = ["plant-boot-ntfs", "plant-boot-fat32", "plant-boot-exfat", "plant-records", "plant-dir-fat32",
               "plant-dir-exfat"]
CUTS = [0.1, 0.25, 0.5, 0.75, 0.9, 0.99]

# The disk fixtures run as they are; those marked with plants also get the planted kinds (one case each).
DISKS = ["mbr_disk.img", "gpt_disk.img", "fullscan_disk.img", "lost_fat32_ntfs.img", "lost_exfat_ntfs.img",
         "fat32_unformat_s16.img", "fat32_unformat_s8.img", "fat32_unformat_off.img", "ntfs_unformat_c4096.img",
         "ntfs_unformat_c16384.img", "ntfs_unformat_fat32.img", "exfat_unformat_backup.img",
         "exfat_unformat_c128k.img", "exfat_unformat_c32k.img", "exfat_unformat_c4k.img",
         "exfat_unformat_forged.img", "exfat_unformat_ntfs.img", "exfat_unformat_vfat.img",
         "exfat_unformat_c1m.img", "ntfs_unformat_24m.img", "ntfs_unformat_c512.img", "ntfs_unformat_few.img",
         "ntfs_end_disk.img", "exfat_10m.img"]
PLANTED_DISKS = ["mbr_disk.img", "fullscan_disk.img", "lost_fat32_ntfs.img", "lost_exfat_ntfs.img",
                 "fat32_unformat_s16.img", "ntfs_unformat_c4096.img", "exfat_unformat_c4k.img"]
QUICK_DISKS = ["mbr_disk.img", "fullscan_disk.img"]
# Disks cut short of their last partition, and the GPT disk whose entries are edited.
CUT_LAST_DISKS = ["mbr_disk.img", "gpt_disk.img", "fullscan_disk.img", "ntfs_end_disk.img"]
CUT_LAST = [1, 8, 2048]  # sectors short of the last partition's end
CUT_TINY = [0, 1, 511]  # bytes
GPT_EDITS = 6
# The kinds whose runs must never write, under a file's own name, bytes other than the file's in the intact image and
# count it recovered (checked where the image has a manifest of its own); a run that says its map was not checked
# ("Not checked: ...") is excused.
WRONG_CHECKED = ("intact", "taken")
# The modes that read every volume of a disk the way its table or its sectors show it; Unformat reads old volumes.
WHOLE_MODES = ("undelete", "by-type", "partition", "fullscan")


def load_manifest(name):
    rows = {}
    with open(os.path.join(FIXTURE_SRC, name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            path, state, size, sha, *rest = line.rstrip("\n").split("\t")
            rows[path] = (state, int(size), sha, (rest[0] if rest else "intact") == "intact")
    return rows


# --- what an image holds ------------------------------------------------------------------------------------------

def detect_fs(boot):
    if boot[3:11] == b"NTFS    ":
        return "ntfs"
    if boot[3:11] == b"EXFAT   ":
        return "exfat"
    if boot[0x52:0x5A] == b"FAT32   ":
        return "fat32"
    return None


class Volume:
    def __init__(self, fs, offset, length, number, v):
        self.fs, self.offset, self.length, self.number, self.v = fs, offset, length, number, v


class Base:
    """A fixture image: its volumes (file system, byte offset and length, parser), its MBR partitions and the
    byte ranges of its free space."""

    def __init__(self, fixtures, name, path=None):
        self.name = name
        self.path = path or os.path.join(fixtures, name)
        self.size = os.path.getsize(self.path)
        self.volumes = []
        self.partitions = []  # (entry index, start sector, sector count, type: the MBR type, or "gpt")
        with open(self.path, "rb") as f:
            boot = f.read(SECTOR)
            fs = detect_fs(boot)
            if fs:
                self.add(fs, 0, self.size, 0)
            elif boot[510:512] == b"\x55\xaa":
                if boot[0x1BE + 4] == 0xEE:
                    f.seek(SECTOR)
                    header = f.read(SECTOR)
                    if header[:8] == b"EFI PART":
                        table, n, size = struct.unpack_from("<QII", header, 72)
                        f.seek(table * SECTOR)
                        entries = f.read(n * size)
                        for i in range(n):
                            e = entries[i * size:(i + 1) * size]
                            if len(e) == size and any(e[:16]):
                                first, last = struct.unpack_from("<QQ", e, 32)
                                self.partitions.append((i, first, last - first + 1, "gpt"))
                else:
                    for i in range(4):
                        ptype, start, count = struct.unpack_from("<B3xII", boot, 0x1BE + 16 * i + 4)
                        if ptype and count:
                            self.partitions.append((i, start, count, ptype))
                for i, start, count, _t in self.partitions:
                    if (start + count) * SECTOR > self.size:
                        continue
                    f.seek(start * SECTOR)
                    fs = detect_fs(f.read(SECTOR))
                    if fs:
                        self.add(fs, start * SECTOR, count * SECTOR, i + 1)
        self.manifest = None
        manifest = name.replace(".img", ".manifest")
        if self.volumes and self.volumes[0].offset == 0 and os.path.exists(os.path.join(FIXTURE_SRC, manifest)):
            self.manifest = load_manifest(manifest)
        # The hashes of the files of the volume at each partition start, from the disk manifest: its #partition
        # lines name a volume manifest, or its paths start with the partition's number.
        self.volume_files = {}
        if os.path.exists(os.path.join(FIXTURE_SRC, manifest)):
            starts = {}
            with open(os.path.join(FIXTURE_SRC, manifest), encoding="utf-8") as m:
                for line in m:
                    f = line.rstrip("\n").split("\t")
                    if f[0] != "#partition" or len(f) < 4:
                        continue
                    starts[f[1]] = int(f[2])
                    if f[-1].endswith(".manifest"):
                        self.volume_files[int(f[2])] = (f[-1], {sha for _s, size, sha, _i in
                                                                 load_manifest(f[-1]).values() if size})
            for path, (_state, size, sha, _intact) in load_manifest(manifest).items():
                number = path.split("/", 1)[0]
                if size and number in starts:
                    start = starts[number]
                    self.volume_files.setdefault(start, ("partition %s of %s" % (number, name), set()))[1].add(sha)
        self._free = None

    def add(self, fs, offset, length, number):
        try:
            v = fixtool.open_fs(fs, self.path, offset)
        except (ValueError, IOError, struct.error, KeyError, TypeError):
            return
        self.volumes.append(Volume(fs, offset, length, number, v))

    def read(self, offset, n):
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(n)

    def free(self):
        """Free byte ranges [(offset, length)]: the free clusters of each volume, and with a partition table the
        sectors outside every partition (the MBR's sector kept)."""
        if self._free is None:
            runs = []
            for vol in self.volumes:
                try:
                    runs += volume_free(vol)
                except (ValueError, IOError, struct.error, KeyError, TypeError, IndexError):
                    pass
            if self.partitions:
                used = sorted((s * SECTOR, (s + c) * SECTOR) for _i, s, c, _t in self.partitions)
                at = SECTOR
                for start, end in used:
                    if start > at:
                        runs.append((at, start - at))
                    at = max(at, end)
                if self.size > at:
                    runs.append((at, self.size - at))
            self._free = sorted(runs)
        return self._free


def cluster_runs(free_clusters, offset_of, cs):
    """Runs of consecutive free cluster numbers as byte ranges."""
    runs = []
    start = prev = None
    for c in free_clusters:
        if prev is not None and c == prev + 1:
            prev = c
            continue
        if start is not None:
            runs.append((offset_of(start), (prev - start + 1) * cs))
        start = prev = c
    if start is not None:
        runs.append((offset_of(start), (prev - start + 1) * cs))
    return runs


def volume_free(vol):
    v = vol.v
    if vol.fs == "ntfs":
        rec = v.record(6)  # $Bitmap
        a = rec["data"]
        bitmap = fixtool.read_extents(v.img, fixtool.clip(v.byte_runs(a), a["size"]))
        count = min(len(bitmap) * 8, vol.length // v.cs)
        free = (c for c in range(count) if not bitmap[c >> 3] >> (c & 7) & 1)
        return cluster_runs(free, lambda c: vol.offset + c * v.cs, v.cs)
    if vol.fs == "fat32":
        free = (c for c in range(2, min(v.nclusters + 2, len(v.fat) // 4)) if v.next(c) == 0)
        return cluster_runs(free, lambda c: vol.offset + v.coff(c), v.cs)
    root = v.read_dir(v.root, False, 0)
    for i in range(0, len(root), 32):
        if root[i] == 0x81:
            first, length = struct.unpack_from("<IQ", root, i + 20)
            clusters = v.chain(first, False, (length + v.cs - 1) // v.cs)
            bitmap = b"".join(v.img.read(v.coff(c), v.cs) for c in clusters)[:length]
            count = min(v.count, len(bitmap) * 8)
            free = (c + 2 for c in range(count) if not bitmap[c >> 3] >> (c & 7) & 1)
            return cluster_runs(free, lambda c: vol.offset + v.coff(c), v.cs)
    return []


# --- damage inside one volume (offsets relative to the volume; data holds the volume's bytes) ---------------------

def regions(vol):
    """Byte ranges of each structure kind: {kind: [(offset, length), ...]}."""
    v, fs = vol.v, vol.fs
    out = {"boot": [(0, 512)]}
    if fs == "ntfs":
        mft = [(off, ln) for off, ln in v.mft_runs if off is not None]
        first = mft[0][0]
        out["records"] = [(first, min(64 * v.rs, mft[0][1]))]
        out["entries"] = [(first + 5 * v.rs, v.rs)]  # the root folder's record
    elif fs == "fat32":
        out["fat"] = [(v.fat_off, min(len(v.fat), 64 * 1024))]
        out["entries"] = [(v.coff(v.root), v.cs * 4)]
    else:
        out["fat"] = [(v.fat_off * v.bps, min(len(v.fat), 64 * 1024))]
        out["entries"] = [(v.coff(v.root), v.cs)]
    return out


def flip(data, rng, ranges, n):
    for _ in range(n):
        off, ln = rng.choice(ranges)
        p = off + rng.randrange(ln)
        data[p] ^= 1 << rng.randrange(8)


def ntfs_records(v, limit=2048):
    """(byte offset, parsed record) of the MFT's in-use FILE records with a name, from the first run (read once
    per volume)."""
    if getattr(v, "named_records", None) is not None:
        return v.named_records
    out = []
    off0, ln = [(o, l) for o, l in v.mft_runs if o is not None][0]
    for i in range(min(limit, ln // v.rs)):
        r = v.record(i)
        if r and r.get("name") and r["base"] == 0:
            out.append((off0 + i * v.rs, r))
    v.named_records = out
    return out


def patch_record(data, off, rs, fn):
    """Undoes the fixup of the FILE record at off, lets fn change it, and applies the fixup again."""
    rec = bytearray(data[off:off + rs])
    usa, n = struct.unpack_from("<HH", rec, 4)
    if usa + 2 * n > rs or n * 512 > rs + 512:
        return
    for i in range(1, n):
        rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    fn(rec)
    for i in range(1, n):
        rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
        rec[i * 512 - 2:i * 512] = rec[usa:usa + 2]
    data[off:off + rs] = rec


def find_attr(rec, atype):
    off = struct.unpack_from("<H", rec, 0x14)[0]
    while off + 16 <= len(rec):
        t, ln = struct.unpack_from("<II", rec, off)
        if t == 0xFFFFFFFF or ln == 0:
            return None
        if t == atype:
            return off
        off += ln
    return None


def huge_sizes(fs, v, data, rng, n):
    values = [1 << 40, (1 << 63) - 1, (1 << 64) - 1, 0xFFFFFFFF, 1 << 33]
    if fs == "ntfs":
        recs = ntfs_records(v)
        for _ in range(n):
            off, _r = rng.choice(recs)
            value = rng.choice(values)

            def change(rec, value=value):
                a = find_attr(rec, 0x80)
                if a is None:
                    return
                if rec[a + 8]:  # non-resident: allocated, real, initialized
                    for f in (0x28, 0x30, 0x38):
                        struct.pack_into("<Q", rec, a + f, value)
                    struct.pack_into("<Q", rec, a + 0x18, value // v.cs)
                else:
                    struct.pack_into("<I", rec, a + 0x10, value & 0xFFFFFFFF)
            patch_record(data, off, v.rs, change)
    elif fs == "fat32":
        entries = [e for e in v.walk() if not e.get("dir")]
        for _ in range(n):
            e = rng.choice(entries)
            off = dir_entry_offset(v, e)
            if off is not None:
                struct.pack_into("<I", data, off + 28, 0xFFFFFFFF)
    else:
        entries = list(v.walk())
        for _ in range(n):
            e = rng.choice(entries)
            off = exfat_set_offsets(v, e)[1]
            value = rng.choice(values)
            struct.pack_into("<QQ", data, off + 8, value, value)
            struct.pack_into("<Q", data, off + 24, value)


def dir_entry_offset(v, e):
    """Byte offset of a FAT32 file's short entry, found by its first cluster in the clusters of the root and its
    folders."""
    first = e.get("first")
    folders = [v.root] + [d["first"] for d in v.walk() if d["dir"] and not d["deleted"]]
    for f in folders:
        for c in v.chain(f, 1 << 12):
            base = v.coff(c)
            block = v.img.read(base, v.cs)
            for i in range(0, v.cs, 32):
                ent = block[i:i + 32]
                if ent[11] != 0x0F and ent[0] != 0 and \
                        (struct.unpack_from("<H", ent, 20)[0] << 16 | struct.unpack_from("<H", ent, 26)[0]) == first:
                    return base + i
    return None


def exfat_set_offsets(v, e):
    """Byte offsets of each entry of an exFAT entry set (file, stream, names)."""
    pos, n = e["slot"] * 32, 1 + e["secondary"]
    clusters = v.chain(e["dir_first"], e["dir_contiguous"], (pos + n * 32) // v.cs + 1)
    return [v.coff(clusters[(pos + 32 * k) // v.cs]) + (pos + 32 * k) % v.cs for k in range(n)]


def exfat_redo_checksum(data, offs):
    entries = b"".join(bytes(data[o:o + 32]) for o in offs)
    struct.pack_into("<H", data, offs[0] + 2, fixtool.exfat_set_checksum(entries))


def self_references(fs, v, data, rng, n):
    if fs == "ntfs":
        recs = ntfs_records(v)
        for _ in range(n):
            off, r = rng.choice(recs)

            def change(rec, number=r["record"]):
                a = find_attr(rec, 0x30)
                if a is not None and rec[a + 8] == 0:
                    value = a + struct.unpack_from("<H", rec, a + 0x14)[0]
                    struct.pack_into("<Q", rec, value, number)
            patch_record(data, off, v.rs, change)
    elif fs == "fat32":
        used = [c for c in range(2, min(v.nclusters + 2, len(v.fat) // 4)) if v.next(c) != 0]
        for _ in range(n):
            c = rng.choice(used)
            for k in range(v.nfats):
                struct.pack_into("<I", data, v.fat_off + k * v.fatsz * v.bps + 4 * c, c)
    else:
        dirs = [e for e in v.walk() if e["dir"] and e["first"]]
        for _ in range(n):
            e = rng.choice(dirs)
            off = exfat_set_offsets(v, e)[1]
            struct.pack_into("<I", data, off + 20, e["dir_first"])
            # The FAT entry of a chained folder's first cluster names itself too.
            if not e["contiguous"]:
                struct.pack_into("<I", data, v.fat_off * v.bps + 4 * e["first"], e["first"])


def claims(fs, v, data):
    """The root's own structure claims far more than the image: NTFS, the $MFT's $DATA 2^24 clusters in one run
    and a boot sector that makes room for it; FAT32 and exFAT, the root's FAT entry naming the root itself."""
    if fs == "ntfs":
        clusters = 1 << 24
        struct.pack_into("<Q", data, 0x28, clusters * v.spc + 1024)
        off = [o for o, _l in v.mft_runs if o is not None][0]
        lcn = off // v.cs

        def change(rec):
            a = find_attr(rec, 0x80)
            struct.pack_into("<Q", rec, a + 0x18, clusters - 1)
            for f in (0x28, 0x30, 0x38):
                struct.pack_into("<Q", rec, a + f, clusters * v.cs)
            runs = a + struct.unpack_from("<H", rec, a + 0x20)[0]
            ow = lcn.bit_length() // 8 + 1
            rec[runs:runs + 6 + ow] = bytes([(ow << 4) | 4]) + clusters.to_bytes(4, "little") + \
                lcn.to_bytes(ow, "little") + b"\0"
        patch_record(data, off, v.rs, change)
    elif fs == "fat32":
        for k in range(v.nfats):
            struct.pack_into("<I", data, v.fat_off + k * v.fatsz * v.bps + 4 * v.root, v.root)
    else:
        struct.pack_into("<I", data, v.fat_off * v.bps + 4 * v.root, v.root)


def mft_record0_offsets(v, data):
    """Byte offsets of the $MFT's record 0 and of its copy in $MFTMirr."""
    first = [o for o, _l in v.mft_runs if o is not None][0]
    mirror = struct.unpack_from("<Q", data, 0x38)[0] * v.cs
    return [first] + ([mirror] if 0 < mirror and mirror + v.rs <= len(data) and mirror != first else [])


def mft_claim(v, data, k):
    """Record 0 (and its mirror) claims a last VCN and sizes its runs do not hold; the runs stay."""
    last_vcn, size, both, keep_vcn = [((1 << 28) - 1, 1 << 40, True, False),
                                      ((1 << 28) - 1, 1 << 40, False, False),
                                      ((1 << 63) - 1, (1 << 64) - 1, True, False),
                                      (0, 1 << 40, True, True)][k % 4]
    offs = mft_record0_offsets(v, data)

    def change(rec):
        a = find_attr(rec, 0x80)
        if a is None or not rec[a + 8]:
            return
        if not keep_vcn:
            struct.pack_into("<Q", rec, a + 0x18, last_vcn)
        struct.pack_into("<QQQ", rec, a + 0x28, size, size, size)
    for off in offs if both else offs[:1]:
        patch_record(data, off, v.rs, change)


def mft_sizes(v, data, rng, k):
    """The allocated and real sizes of the $MFT's $DATA both corrupted (initialized and last VCN kept)."""
    volume = len(data)
    values = [volume - v.cs, volume * 4, 1 << 62, (1 << 64) - 1, rng.getrandbits(48) * v.cs, 1 << 40]

    def change(rec):
        a = find_attr(rec, 0x80)
        if a is None or not rec[a + 8]:
            return
        struct.pack_into("<QQ", rec, a + 0x28, rng.choice(values), rng.choice(values))
    for off in mft_record0_offsets(v, data)[:1 + k % 2]:
        patch_record(data, off, v.rs, change)


def boot_claim(fs, v, data, k):
    """The boot sector (and its backup) claims a volume far larger than the disk."""
    sectors = len(data) // SECTOR
    if fs == "ntfs":
        total = [1 << 40, (1 << 64) - 1, 0, 2 * sectors][k % 4]
        struct.pack_into("<Q", data, 0x28, total)
        if k % 2:
            # The backup at the volume's last sector says the same.
            backup = (sectors - 1) * SECTOR
            if data[backup + 3:backup + 11] == b"NTFS    ":
                struct.pack_into("<Q", data, backup + 0x28, total)
    elif fs == "fat32":
        total = [0xFFFFFFFF, 2 * sectors, 1 << 28, 0][k % 4]
        for s in (0, struct.unpack_from("<H", data, 0x32)[0]):
            if s * SECTOR + SECTOR <= len(data):
                struct.pack_into("<H", data, s * SECTOR + 0x13, 0)
                struct.pack_into("<I", data, s * SECTOR + 0x20, total)
    else:
        total, count = [((1 << 64) - 1, 0xFFFFFFF5), (1 << 40, 0xFFFFFFF5), (2 * sectors, None),
                        (sectors * 64, 0)][k % 4]
        spc = 1 << data[0x6D]
        heap = struct.unpack_from("<I", data, 0x58)[0]
        if count is None:
            count = min((total - heap) // spc, 0xFFFFFFF5)
        for region in (0, 12):
            at = region * v.bps
            struct.pack_into("<Q", data, at + 0x48, total)
            struct.pack_into("<I", data, at + 0x5C, count)
            fixtool.exfat_boot_checksum(data, at, v.bps)


def fatsz_claim(v, data, k):
    """FATSz32 claims FATs of 2^24 sectors and more (in the backup too, unless k says the primary alone)."""
    fatsz = [1 << 24, 1 << 28, 0xFFFFFFFF, 0x7FFFFFFF][k % 4]
    sectors = [0] + ([struct.unpack_from("<H", data, 0x32)[0]] if k // 4 % 2 == 0 else [])
    for s in sectors:
        if s * SECTOR + SECTOR <= len(data):
            struct.pack_into("<I", data, s * SECTOR + 0x24, fatsz)


def exfat_live_dirs(v):
    return [e for e in v.walk() if e["dir"] and e["first"] and not e["deleted"]]


def vdl(v, data, rng, k):
    """A live folder's valid data length grows by 0x100000: its data length and set checksum unchanged (k % 4 = 0),
    the checksum made again (1), a valid data length of 2^40 (2), both lengths grown and the checksum made again
    (3). k = 0 picks OrphanParent when the volume has it (exfat.img's byte 0x20326A 00 -> 10)."""
    dirs = exfat_live_dirs(v)
    named = [e for e in dirs if e["name"] == "OrphanParent"]
    e = named[0] if k == 0 and named else rng.choice(dirs)
    offs = exfat_set_offsets(v, e)
    stream = offs[1]
    valid, length = struct.unpack_from("<Q", data, stream + 8)[0], struct.unpack_from("<Q", data, stream + 24)[0]
    variant = k % 4
    if variant in (0, 1):
        struct.pack_into("<Q", data, stream + 8, valid + 0x100000)
    elif variant == 2:
        struct.pack_into("<Q", data, stream + 8, 1 << 40)
    else:
        struct.pack_into("<QQ", data, stream + 8, valid + 0x100000, 0)
        struct.pack_into("<Q", data, stream + 24, length + 0x100000)
    if variant in (1, 3):
        exfat_redo_checksum(data, offs)


def name_hash(name):
    h = 0
    for b in name.upper().encode("utf-16-le"):  # the up-case table maps ASCII like str.upper
        h = (((h << 15) | (h >> 1)) & 0xFFFF) + b & 0xFFFF
    return h


def exfat_folder_set(name, first, length, contiguous, stored_checksum=False):
    """A deleted folder's entry set (file, stream, names) naming `first`: its checksum is the one the set had in use
    (what a rename or delete leaves), or with stored_checksum the one of the bytes as stored."""
    units = name.encode("utf-16-le")
    names = (len(name) + 14) // 15
    ents = [bytearray(32) for _ in range(2 + names)]
    ents[0][0], ents[0][1] = 0x85, 1 + names
    struct.pack_into("<H", ents[0], 4, 0x10)
    ents[1][0], ents[1][1], ents[1][3] = 0xC0, 0x01 | (0x02 if contiguous else 0), len(name)
    struct.pack_into("<H", ents[1], 4, name_hash(name))
    struct.pack_into("<Q", ents[1], 8, length)
    struct.pack_into("<I", ents[1], 20, first)
    struct.pack_into("<Q", ents[1], 24, length)
    for i in range(names):
        ents[2 + i][0] = 0xC1
        chunk = units[30 * i:30 * i + 30]
        ents[2 + i][2:2 + len(chunk)] = chunk
    if not stored_checksum:
        struct.pack_into("<H", ents[0], 2, fixtool.exfat_set_checksum(b"".join(ents)))
    for e in ents:
        e[0] &= 0x7F
    if stored_checksum:
        struct.pack_into("<H", ents[0], 2, fixtool.exfat_set_checksum(b"".join(ents)))
    return b"".join(ents)


def exfat_dir_room(v, data, first, contiguous, size):
    """(byte offset of each slot from the end-of-directory mark on) in a folder's clusters."""
    n = (size + v.cs - 1) // v.cs if size else 1 << 12
    slots = [v.coff(c) + i for c in v.chain(first, contiguous, n) for i in range(0, v.cs, 32)]
    end = next((i for i, o in enumerate(slots) if data[o] == 0), len(slots))
    return slots[end:]


def stale_set(v, data, rng, k):
    """Deleted entry sets with valid checksums naming live folders' first clusters, written from the end-of-
    directory mark of the folder with the most room on: one set naming a random folder (k % 4 = 0), up to 36 naming
    the largest folder (1), up to 36 naming folders in turn and the root (2), one naming the largest folder whose
    checksum is that of the stored bytes (3)."""
    dirs = exfat_live_dirs(v)
    largest = max(dirs, key=lambda e: e["size"])
    hosts = [(v.root, False, 0)] + [(e["first"], e["contiguous"], e["size"]) for e in dirs]
    room = max((exfat_dir_room(v, data, *h) for h in hosts), key=len)
    variant = k % 4
    targets = [(e["first"], e["size"], e["contiguous"]) for e in dirs] + [(v.root, v.cs, False)]
    if variant == 0:
        named = [rng.choice(dirs)]
        named = [(named[0]["first"], named[0]["size"], named[0]["contiguous"])]
    elif variant == 1:
        named = [(largest["first"], largest["size"], largest["contiguous"])] * 36
    elif variant == 2:
        named = [targets[i % len(targets)] for i in range(36)]
    else:
        named = [(largest["first"], largest["size"], largest["contiguous"])]
    at = 0
    for i, (first, size, contiguous) in enumerate(named):
        blob = exfat_folder_set("Old Folder %d" % i, first, size, contiguous, variant == 3)
        if at + len(blob) // 32 > len(room):
            break
        for j in range(len(blob) // 32):
            data[room[at + j]:room[at + j] + 32] = blob[32 * j:32 * j + 32]
        at += len(blob) // 32


def stale_entry(v, data, rng, k):
    """FAT32's like of stale-set: deleted folder entries (0xE5, no long name) naming live folders' first clusters,
    from the end-of-directory mark of the folder with the most room on: one naming a random folder (k % 4 = 0), up
    to 36 naming the folder with the most entries (1), up to 36 naming folders in turn and the root (2), one
    naming the root (3)."""
    dirs = [e for e in v.walk() if e["dir"] and not e["deleted"] and e["first"] >= 2]
    counts = {}
    for e in v.walk():
        counts[e["path"].rsplit("/", 1)[0] if "/" in e["path"] else ""] = \
            counts.get(e["path"].rsplit("/", 1)[0] if "/" in e["path"] else "", 0) + 1
    fullest = max(dirs, key=lambda e: counts.get(e["path"], 0))
    best = []
    for first in [v.root] + [e["first"] for e in dirs]:
        slots = [v.coff(c) + i for c in v.chain(first, 1 << 12) for i in range(0, v.cs, 32)]
        end = next((i for i, o in enumerate(slots) if data[o] == 0), len(slots))
        if len(slots) - end > len(best):
            best = slots[end:]
    variant = k % 4
    if variant == 0:
        named = [rng.choice(dirs)["first"]]
    elif variant == 1:
        named = [fullest["first"]] * 36
    elif variant == 2:
        named = [([e["first"] for e in dirs] + [v.root])[i % (len(dirs) + 1)] for i in range(36)]
    else:
        named = [v.root]
    for i, first in enumerate(named[:len(best)]):
        e = bytearray(32)
        e[0:11] = b"\xe5LD%05d   " % i
        e[11] = 0x10
        struct.pack_into("<H", e, 20, first >> 16)
        struct.pack_into("<H", e, 26, first & 0xFFFF)
        data[best[i]:best[i] + 32] = e


def taken(fs, v, data, rng, k):
    """A cluster of a deleted file taken by a newer file: its bytes replaced by a live file's cluster, and the map
    marking it in use (NTFS: its $Bitmap bit; FAT32: its entry in both FATs ends a chain). k % 3 == 1: the map then
    wiped there (the 20 bytes of $Bitmap around its bit zeroed; FAT32: the first FAT's entry of the taken cluster
    zeroed, the second FAT's kept). k % 3 == 2: a boot field that puts the map in another geometry (NTFS: the total
    sectors cut to end before the taken cluster; FAT32: a root entry count of 0xFFFF)."""
    cs = v.cs
    if fs == "ntfs":
        def first_cluster(r):
            a = r.get("data")
            if not a or a["resident"]:
                return None
            runs = [o for o, _l in v.byte_runs(a) if o is not None]
            return runs[0] // cs if runs else None
        bitmap = [o for o, _l in v.byte_runs(v.record(6)["data"]) if o is not None][0]
        is_set = lambda c: data[bitmap + c // 8] >> (c % 8) & 1
        recs = [r for _o, r in ntfs_records(v) if not r["dir"]]
        live = [c for c in (first_cluster(r) for r in recs if r["in_use"]) if c]
        gone = [c for c in (first_cluster(r) for r in recs if not r["in_use"]) if c and not is_set(c)]
        if not live or not gone:
            return
        c, donor = rng.choice(gone), rng.choice(live)
        data[c * cs:(c + 1) * cs] = data[donor * cs:(donor + 1) * cs]
        data[bitmap + c // 8] |= 1 << (c % 8)
        if k % 3 == 1:
            at = bitmap + max(0, c // 8 - 10)
            data[at:at + 20] = bytes(20)
        elif k % 3 == 2:
            spc = cs // struct.unpack_from("<H", data, 0x0B)[0]
            if c * spc > struct.unpack_from("<Q", data, 0x30)[0] * spc + 1024:
                struct.pack_into("<Q", data, 0x28, c * spc)
    elif fs == "fat32":
        bps, reserved, fats = struct.unpack_from("<HxHB", data, 0x0B)
        fatsz = struct.unpack_from("<I", data, 0x24)[0]
        fat = lambda i, c: (reserved + i * fatsz) * bps + 4 * c
        entry = lambda c: struct.unpack_from("<I", data, fat(0, c))[0] & 0x0FFFFFFF
        entries = [e for e in v.walk() if not e["dir"] and e["first"] >= 2 and e["size"]]
        live = [e["first"] for e in entries if not e["deleted"]]
        gone = [e["first"] for e in entries if e["deleted"] and entry(e["first"]) == 0]
        if not live or not gone:
            return
        c, donor = rng.choice(gone), rng.choice(live)
        data[v.coff(c):v.coff(c) + cs] = data[v.coff(donor):v.coff(donor) + cs]
        for i in range(min(fats, 2)):
            struct.pack_into("<I", data, fat(i, c), 0x0FFFFFFF)
        if k % 3 == 1:
            struct.pack_into("<I", data, fat(0, c), 0)
        elif k % 3 == 2:
            struct.pack_into("<H", data, 0x11, 0xFFFF)


def damage_volume(vol, kind, k, rng, data):
    fs, v = vol.fs, vol.v
    if kind.startswith("flip-"):
        flip(data, rng, regions(vol)[kind[5:]], 1 + k)
    elif kind == "huge-size":
        huge_sizes(fs, v, data, rng, 1 + k % 3)
    elif kind == "self-reference":
        self_references(fs, v, data, rng, 1 + k % 3)
    elif kind == "claim":
        claims(fs, v, data)
    elif kind == "boot-claim":
        boot_claim(fs, v, data, k)
    elif kind == "mft-claim":
        mft_claim(v, data, k)
    elif kind == "mft-sizes":
        mft_sizes(v, data, rng, k)
    elif kind == "fatsz-claim":
        fatsz_claim(v, data, k)
    elif kind == "vdl":
        vdl(v, data, rng, k)
    elif kind == "stale-set":
        stale_set(v, data, rng, k)
    elif kind == "stale-entry":
        stale_entry(v, data, rng, k)
    elif kind == "taken":
        taken(fs, v, data, rng, k)
    else:
        raise ValueError(kind)


def diff_pokes(before, after, base):
    pokes = []
    for i in range(0, len(after), 4096):
        if after[i:i + 4096] != before[i:i + 4096]:
            if pokes and pokes[-1][0] + len(pokes[-1][1]) == base + i:
                pokes[-1] = (pokes[-1][0], pokes[-1][1] + bytes(after[i:i + 4096]))
            else:
                pokes.append((base + i, bytes(after[i:i + 4096])))
    return pokes


# --- structures planted in free space ----------------------------------------------------------------------------

class Sources:
    """The structures to plant, read from the three volume fixtures."""

    def __init__(self, fixtures):
        self.paths = {fs: os.path.join(fixtures, fs + ".img") for fs in ("ntfs", "fat32", "exfat")}
        self.ntfs = fixtool.Ntfs(self.paths["ntfs"])
        self.fat32 = fixtool.Fat32(self.paths["fat32"])
        self.exfat = fixtool.Exfat(self.paths["exfat"])
        self.fat_dirs = [e for e in self.fat32.walk() if e["dir"] and not e["deleted"] and e["first"] >= 2]
        self.exfat_dirs = exfat_live_dirs(self.exfat)
        self.ntfs_dirs = [(off, r) for off, r in ntfs_records(self.ntfs) if r["dir"] and r["record"] >= 24]

    def read(self, fs, offset, n):
        with open(self.paths[fs], "rb") as f:
            f.seek(offset)
            return bytearray(f.read(n))


def place(base, rng, length, delta=0):
    """A byte offset in free space for `length` bytes: where a 1 MiB boundary plus delta leaves room, else at a
    4 KiB step of a run with room; None when no run has room."""
    free = [r for r in base.free() if r[1] >= length]
    aligned = []
    for off, ln in free:
        b = (off - delta + MiB - 1) // MiB * MiB
        while b + delta + length <= off + ln and len(aligned) < 4096:
            if b + delta >= off and b + delta >= SECTOR:
                aligned.append(b + delta)
            b += MiB
    if aligned:
        return rng.choice(aligned)
    if not free:
        return None
    off, ln = rng.choice(free)
    return off + rng.randrange((ln - length) // 4096 + 1) * 4096


def damage_bytes(blob, rng, lo, hi, n):
    for _ in range(n):
        p = rng.randrange(lo, min(hi, len(blob)))
        blob[p] ^= 1 << rng.randrange(8)


def damage_ntfs_boot(blob, rng):
    field, value = rng.choice([(0x28, (1 << 64) - 1), (0x28, 1 << 40), (0x28, 0), (0x30, 1 << 62),
                               (0x30, 0xFFFFFFFF), (0x38, (1 << 64) - 1)])
    struct.pack_into("<Q", blob, field, value)
    byte, value = rng.choice([(0x0D, 0), (0x0D, 0xFF), (0x0D, 3), (0x40, 0), (0x40, 0x7F), (0x40, 0x80),
                              (0x0B, 0), (0x0C, 0xFF)])
    blob[byte] = value
    damage_bytes(blob, rng, 0x0B, 0x54, rng.randrange(3))


def damage_fat32_boot(blob, at, rng):
    choices = [("<I", 0x20, 0xFFFFFFFF), ("<I", 0x24, 0xFFFFFFFF), ("<I", 0x24, 1 << 24), ("<B", 0x0D, 0),
               ("<B", 0x0D, 3), ("<B", 0x0D, 255), ("<H", 0x0E, 0), ("<H", 0x0E, 0xFFFF), ("<B", 0x10, 0),
               ("<B", 0x10, 255), ("<I", 0x2C, 0), ("<I", 0x2C, 0x0FFFFFFF), ("<H", 0x0B, 0), ("<H", 0x0B, 1),
               ("<H", 0x32, 0xFFFF)]
    for _ in range(1 + rng.randrange(2)):
        fmt, field, value = rng.choice(choices)
        struct.pack_into(fmt, blob, at + field, value)
    damage_bytes(blob, rng, at + 0x0B, at + 0x5A, rng.randrange(3))


def damage_exfat_boot(blob, at, bps, rng):
    choices = [("<Q", 0x48, (1 << 64) - 1), ("<I", 0x50, 0), ("<I", 0x50, 0xFFFFFFFF), ("<I", 0x54, 0xFFFFFFFF),
               ("<I", 0x58, 0xFFFFFFFF), ("<I", 0x5C, 0xFFFFFFFF), ("<I", 0x60, 0), ("<I", 0x60, 1),
               ("<I", 0x60, 0xFFFFFFF0), ("<B", 0x6C, 0), ("<B", 0x6C, 31), ("<B", 0x6D, 25), ("<B", 0x6D, 255),
               ("<B", 0x6E, 0), ("<B", 0x6E, 255)]
    for _ in range(1 + rng.randrange(2)):
        fmt, field, value = rng.choice(choices)
        struct.pack_into(fmt, blob, at + field, value)
    if rng.randrange(2):
        fixtool.exfat_boot_checksum(blob, at, bps)


def damage_records(blob, rs, rng):
    """Each record of the copy: a few byte flips (the fixup may no longer hold), or, with its fixup kept, huge
    sizes, itself as its parent, or a run past any disk."""
    for off in range(0, len(blob), rs):
        if blob[off:off + 4] != b"FILE":
            continue
        what = rng.randrange(4)
        if what == 0:
            damage_bytes(blob, rng, off, off + rs, 1 + rng.randrange(4))
            continue

        def change(rec, what=what, number=off // rs):
            a = find_attr(rec, 0x80)
            if what == 1 and a is not None and rec[a + 8]:
                value = rng.choice([1 << 40, (1 << 64) - 1, 1 << 62])
                struct.pack_into("<Q", rec, a + 0x18, value // 4096)
                struct.pack_into("<QQQ", rec, a + 0x28, value, value, value)
            elif what == 2:
                f = find_attr(rec, 0x30)
                if f is not None and rec[f + 8] == 0:
                    struct.pack_into("<Q", rec, f + struct.unpack_from("<H", rec, f + 0x14)[0],
                                     struct.unpack_from("<I", rec, 0x2C)[0] or number)
            elif a is not None and rec[a + 8]:
                runs = a + struct.unpack_from("<H", rec, a + 0x20)[0]
                if runs + 13 < len(rec):
                    # 0x100 clusters at an LCN near 2^54: offset 7 bytes, length 4, then the end mark.
                    rec[runs:runs + 13] = bytes([0x74]) + (0x100).to_bytes(4, "little") + \
                        (rng.getrandbits(52) | 1 << 54).to_bytes(7, "little") + b"\0"
        patch_record(blob, off, rs, change)


def damage_fat_dir(blob, rng):
    for off in range(0, len(blob), 32):
        e = blob[off:off + 32]
        if e[0] in (0, 0xE5) or e[11] == 0x0F or rng.randrange(3):
            continue
        first = rng.choice([0x0FFFFFFF, 0xFFFFFFFF, 1, rng.getrandbits(28)])
        struct.pack_into("<H", blob, off + 20, first >> 16)
        struct.pack_into("<H", blob, off + 26, first & 0xFFFF)
        if rng.randrange(2):
            struct.pack_into("<I", blob, off + 28, 0xFFFFFFFF)
    damage_bytes(blob, rng, 0, len(blob), rng.randrange(4))


def damage_exfat_dir(blob, rng):
    for off in range(0, len(blob) - 64, 32):
        if blob[off] & 0x7F != 0x05 or blob[off + 32] & 0x7F != 0x40 or rng.randrange(2):
            continue
        n = blob[off + 1]
        s = off + 32
        what = rng.randrange(4)
        if what == 0:
            struct.pack_into("<QQ", blob, s + 8, (1 << 64) - 1, 0)
            struct.pack_into("<Q", blob, s + 24, (1 << 64) - 1)
        elif what == 1:
            struct.pack_into("<I", blob, s + 20, rng.choice([0xFFFFFFFF, 1, rng.getrandbits(32)]))
        elif what == 2:
            blob[off + 1] = 255  # secondary count
        else:
            blob[s + 3] = 255  # name length
        if off + 32 * (n + 1) <= len(blob) and rng.randrange(4):
            c = fixtool.exfat_set_checksum(bytes(blob[off:off + 32 * (n + 1)]))
            struct.pack_into("<H", blob, off + 2, c)
    damage_bytes(blob, rng, 0, len(blob), rng.randrange(3))


def plant(base, src, kind, k, rng):
    """The pokes that plant one structure in the base's free space (empty when it has no room)."""
    variant = k % 3  # 0: a copy, 1: the other form (backup, other records or folder), 2: a damaged copy
    damaged = variant == 2 or k >= 3
    if kind == "plant-boot-ntfs":
        blob = src.read("ntfs", 0, SECTOR)
        if variant == 1:
            # A backup boot sector: in the sector before a boundary, its total sectors leading back to an earlier
            # boundary (or to before the disk), where its volume would start.
            at = place(base, rng, SECTOR, -SECTOR)
            if at is None:
                return []
            sector = at // SECTOR
            start = sector + 1 - MiB // SECTOR * rng.randrange(1, 96)
            struct.pack_into("<Q", blob, 0x28, sector - start)
        else:
            at = place(base, rng, SECTOR)
        if damaged:
            damage_ntfs_boot(blob, rng)
    elif kind == "plant-boot-fat32":
        rsv = src.fat32.rsv
        if variant == 1:
            blob = src.read("fat32", 6 * SECTOR, SECTOR)
            at = place(base, rng, SECTOR, 6 * SECTOR)
        else:
            blob = src.read("fat32", 0, rsv * SECTOR)
            at = place(base, rng, len(blob))
        if damaged:
            for s in range(0, len(blob), SECTOR):
                if blob[s + 0x52:s + 0x5A] == b"FAT32   ":
                    damage_fat32_boot(blob, s, rng)
    elif kind == "plant-boot-exfat":
        bps = src.exfat.bps
        if variant == 1:
            blob = src.read("exfat", 12 * bps, 12 * bps)
            at = place(base, rng, len(blob), 12 * bps)
        else:
            blob = src.read("exfat", 0, 24 * bps)
            at = place(base, rng, len(blob))
        if damaged:
            for region in range(0, len(blob), 12 * bps):
                damage_exfat_boot(blob, region, bps, rng)
    elif kind == "plant-records":
        v = src.ntfs
        first = [o for o, _l in v.mft_runs if o is not None][0]
        if variant == 1 or (damaged and rng.randrange(2)):
            off, _r = rng.choice(src.ntfs_dirs)
            blob = src.read("ntfs", off, 16 * v.rs)
            at = place(base, rng, len(blob), rng.choice([0, 32 * SECTOR, 4096]))
        else:
            blob = src.read("ntfs", first, 16 * v.rs)
            at = place(base, rng, len(blob), 32 * SECTOR)
        if damaged:
            damage_records(blob, v.rs, rng)
    elif kind == "plant-dir-fat32":
        v = src.fat32
        if variant == 0:
            e = max(src.fat_dirs, key=lambda d: len(v.chain(d["first"], 64)))
        else:
            e = rng.choice(src.fat_dirs)
        clusters = v.chain(e["first"], 8)
        blob = bytearray(b"".join(v.img.read(v.coff(c), v.cs) for c in clusters))
        at = place(base, rng, len(blob), rng.choice([0, 4096]))
        if damaged:
            damage_fat_dir(blob, rng)
    elif kind == "plant-dir-exfat":
        v = src.exfat
        if variant == 0:
            clusters = v.chain(v.root, False, 8)
        else:
            e = max(src.exfat_dirs, key=lambda d: d["size"]) if variant == 1 else rng.choice(src.exfat_dirs)
            clusters = v.chain(e["first"], e["contiguous"], min(8, (e["size"] + v.cs - 1) // v.cs))
        blob = bytearray(b"".join(v.img.read(v.coff(c), v.cs) for c in clusters))
        at = place(base, rng, len(blob), rng.choice([0, 4096]))
        if damaged:
            damage_exfat_dir(blob, rng)
    else:
        raise ValueError(kind)
    return [] if at is None else [(at, bytes(blob))]


def damage_mbr(base, k, rng):
    """Pokes in the partition table: a size past the disk's end, a start past it, two partitions overlapping,
    an extended partition whose EBR is the MBR itself, byte flips."""
    mbr = bytearray(base.read(0, SECTOR))
    sectors = base.size // SECTOR
    entries = [0x1BE + 16 * i for i, _s, _c, _t in base.partitions]
    variant = k % 5
    if variant == 0:
        struct.pack_into("<I", mbr, entries[0] + 12, 0xFFFFFFFF)
    elif variant == 1:
        struct.pack_into("<I", mbr, entries[-1] + 8, sectors + 4096 + rng.randrange(1 << 20))
    elif variant == 2 and len(entries) > 1:
        start = struct.unpack_from("<I", mbr, entries[0] + 8)[0]
        struct.pack_into("<I", mbr, entries[1] + 8, start + 2048)
    elif variant == 3:
        e = 0x1BE + 16 * 3
        mbr[e:e + 16] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x05, b"\xfe\xff\xff", 0, sectors)
    else:
        damage_bytes(mbr, rng, 0x1BE, 0x1FE, 1 + k)
    return [(0, bytes(mbr))]


def gpt_checksums(header, entries):
    """Makes a GPT header's entries CRC and its own CRC again."""
    struct.pack_into("<I", header, 88, zlib.crc32(entries))
    size = struct.unpack_from("<I", header, 12)[0]
    struct.pack_into("<I", header, 16, 0)
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:size])))


def gpt_edited_entry(base):
    """The GPT entry the edits change: the FAT32 volume's where the disk has one, else its second partition's."""
    by_start = {vol.offset // SECTOR: vol.fs for vol in base.volumes}
    entries = [p for p in base.partitions if p[3] == "gpt"]
    fat = [p for p in entries if by_start.get(p[1]) == "fat32"]
    return (fat or entries[1:] or entries)[0]


def damage_gpt(base, k, rng):
    """Pokes in both GPTs, their CRCs made again so that the edit is taken: the edited entry's last LBA one past
    the last usable LBA (k % 6 = 0) or past the disk's end (1), its first LBA 8 sectors on (2) or 8 sectors back
    (3), its type GUID cleared (4); or (5) a few bytes of the primary entries flipped, CRCs left as they were."""
    header = bytearray(base.read(SECTOR, SECTOR))
    if header[:8] != b"EFI PART":
        return []
    index, start, count, _t = gpt_edited_entry(base)
    variant = k % GPT_EDITS
    last_usable = struct.unpack_from("<Q", header, 48)[0]
    alternate = struct.unpack_from("<Q", header, 32)[0]
    pokes = []
    for at in (1, alternate):
        h = bytearray(base.read(at * SECTOR, SECTOR))
        if h[:8] != b"EFI PART":
            continue
        table, n, size = struct.unpack_from("<QII", h, 72)
        entries = bytearray(base.read(table * SECTOR, n * size))
        e = index * size
        if variant == 5:
            if at == 1:
                damage_bytes(entries, rng, e, e + size, 1 + k // GPT_EDITS)
                pokes.append((table * SECTOR, bytes(entries)))
            continue
        first, last = struct.unpack_from("<QQ", entries, e + 32)
        if variant == 0:
            last = last_usable + 1
        elif variant == 1:
            last = base.size // SECTOR + 100
        elif variant == 2:
            first += 8
        elif variant == 3:
            first -= 8
        else:
            entries[e:e + 16] = bytes(16)
        struct.pack_into("<QQ", entries, e + 32, first, last)
        gpt_checksums(h, entries)
        pokes += [(at * SECTOR, bytes(h)), (table * SECTOR, bytes(entries))]
    return pokes


def assemble_disk(fixtures, name, path):
    """A disk fixture whose partitions are stored empty, with the volume image each #partition line names laid
    in (as the tests assemble it): sparse, written where the volumes hold data."""
    subprocess.run(["cp", "--sparse=always", os.path.join(fixtures, name), path], check=True)
    with open(os.path.join(FIXTURE_SRC, name.replace(".img", ".manifest")), encoding="utf-8") as m, \
            open(path, "r+b") as out:
        for line in m:
            f = line.rstrip("\n").split("\t")
            if f[0] != "#partition" or len(f) < 6:
                continue
            with open(os.path.join(fixtures, f[-1].replace(".manifest", ".img")), "rb") as volume:
                at = int(f[2]) * SECTOR
                while True:
                    block = volume.read(MiB)
                    if not block:
                        break
                    if any(block):
                        out.seek(at)
                        out.write(block)
                    at += len(block)
    return path


# --- the cases ----------------------------------------------------------------------------------------------------

class Case:
    def __init__(self, label, base, kind, k, volume=None):
        self.label, self.base, self.kind, self.k, self.volume = label, base, kind, k, volume
        self.pokes, self.cut = [], None
        # The volumes whose files the intact image gives back in a mode that must come back here too:
        # (volume manifest, strict). A strict volume's files are owed whatever the exit status; the others only
        # when the run exits 0 (exit 1 with a line saying why is an answer).
        self.owed = []

    def build(self, src, seed):
        rng = random.Random("%s-%d" % (self.label, seed))
        base, kind, k = self.base, self.kind, self.k
        if kind == "intact":
            return
        if kind == "cut-tiny":
            self.cut = CUT_TINY[k % len(CUT_TINY)]
        elif kind == "cut-last":
            end = max(start + count for _i, start, count, _t in base.partitions)
            self.cut = (end - CUT_LAST[k % len(CUT_LAST)]) * SECTOR
            self.owed = [(files, True) for start, files in base.volume_files.items()
                         if any(s == start and (s + c) * SECTOR <= self.cut for _i, s, c, _t in base.partitions)]
        elif kind == "gpt":
            self.pokes = damage_gpt(base, k, rng)
            edited = gpt_edited_entry(base)[1]
            variant = k % GPT_EDITS
            for start, files in base.volume_files.items():
                if start != edited or variant in (0, 5):
                    self.owed.append((files, True))
                elif variant != 4:  # a cleared type is a deleted partition: Recover Partition's work
                    self.owed.append((files, False))
        elif kind == "mbr":
            self.pokes = damage_mbr(base, k, rng)
        elif kind.startswith("plant-"):
            self.pokes = plant(base, src, kind, k, rng)
        elif kind == "cut":
            vol = self.volume
            self.cut = (vol.offset + int(vol.length * CUTS[k % len(CUTS)])) // SECTOR * SECTOR + (k % 2) * 100
        else:
            vol = self.volume
            before = volume_bytes(base, vol)
            data = bytearray(before)
            damage_volume(vol, kind, k, rng, data)
            self.pokes = diff_pokes(before, data, vol.offset)


_VOLUME_BYTES = {}


def volume_bytes(base, vol):
    """The bytes of one volume, kept while the cases of the same volume are built (they come in a row)."""
    key = (base.path, vol.offset)
    if key not in _VOLUME_BYTES:
        _VOLUME_BYTES.clear()
        _VOLUME_BYTES[key] = base.read(vol.offset, vol.length)
    return _VOLUME_BYTES[key]


def make_cases(fixtures, per_kind, quick, assembled=None):
    bases = {}

    def base(name):
        if name not in bases:
            bases[name] = Base(fixtures, name, (assembled or {}).get(name))
        return bases[name]

    cases = []
    for name in ("ntfs.img", "fat32.img", "exfat.img") + (() if quick else ("mbr_disk.img",)):
        b = base(name)
        count = per_kind if b.partitions == [] else max(1, per_kind // 3)
        cases.append(Case("%s intact" % name, b, "intact", 0))
        for vol in b.volumes:
            where = "%s p%d" % (name, vol.number) if vol.number else name
            for kind in VOLUME_KINDS[vol.fs]:
                n = min(count, len(CUTS)) if kind == "cut" else count
                cases += [Case("%s %s #%d" % (where, kind, k), b, kind, k, vol) for k in range(n)]
        if not b.partitions:
            for kind in PLANT_KINDS:
                cases += [Case("%s %s #%d" % (name, kind, k), b, kind, k) for k in range(per_kind)]
    for name in QUICK_DISKS if quick else DISKS:
        b = base(name)
        if quick or name != "mbr_disk.img":
            cases.append(Case("%s intact" % name, b, "intact", 0))
        if name in PLANTED_DISKS:
            n = per_kind if name in QUICK_DISKS else 1
            for kind in PLANT_KINDS:
                cases += [Case("%s %s #%d" % (name, kind, k), b, kind, k) for k in range(n)]
        if name in QUICK_DISKS:
            cases += [Case("%s mbr #%d" % (name, k), b, "mbr", k) for k in range(max(per_kind, 1))]
        if name in CUT_LAST_DISKS and b.partitions:
            cases += [Case("%s cut-last #%d" % (name, k), b, "cut-last", k) for k in range(len(CUT_LAST))]
        if any(t == "gpt" for _i, _s, _c, t in b.partitions):
            cases += [Case("%s gpt #%d" % (name, k), b, "gpt", k) for k in range(GPT_EDITS)]
    # Images shorter than one sector: each volume image, and a disk.
    for name in ("ntfs.img", "fat32.img", "exfat.img", "mbr_disk.img"):
        cases += [Case("%s cut-tiny #%d" % (name, k), base(name), "cut-tiny", k) for k in range(len(CUT_TINY))]
    return cases


# --- one run ------------------------------------------------------------------------------------------------------

def write_image(case, path):
    """The damaged image: a sparse copy of the fixture with the case's pokes, or cut short."""
    subprocess.run(["cp", "--sparse=always", "--reflink=auto", case.base.path, path], check=True)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        for off, blob in case.pokes:
            f.seek(off)
            f.write(blob)
        if case.cut is not None:
            f.truncate(case.cut)


def classify(problems):
    return sorted({kind for kind, _text in problems})


def run_case(case, mode, args):
    sandbox = tempfile.mkdtemp(prefix="kavro-mutation-", dir=args.work)
    problems = []  # (kind, text)
    result = {"label": case.label, "mode": mode, "rc": None, "seconds": 0.0, "rss": None, "summary": "",
              "problems": problems, "hashes": None}
    try:
        images = os.path.join(sandbox, "image")
        os.mkdir(images)
        name = case.base.name
        image = os.path.join(images, name)
        write_image(case, image)
        os.chmod(image, 0o444)
        before = os.stat(image)
        image_size = before.st_size
        work = os.path.join(sandbox, "work")
        out = os.path.join(work, "out")
        os.makedirs(out)
        env = dict(os.environ,
                   ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:max_allocation_size_mb=%d" % args.max_rss_mib,
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        run = run_mode(args.recover, mode, image, out, work, os.path.join(sandbox, "rss"), args.timeout,
                       max(image_size, MiB) * 2, env=env)
        if run.hung:
            problems.append(("hang", "over %d s" % args.timeout))
        result["seconds"] = run.seconds
        rc, text, err, rss = run.rc, run.stdout, run.stderr, run.rss
        result["rss"] = rss
        signalled = re.search(r"terminated by signal (\d+)", run.timed)
        if signalled:
            rc = -int(signalled.group(1))
        result["rc"] = rc
        sanitizer = None
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"):
            if marker in err:
                sanitizer = next(l for l in err.splitlines() if marker in l)[:200]
                break
        if sanitizer and ("allocation-size-too-big" in sanitizer or "requested allocation size" in sanitizer or
                          "out of memory" in sanitizer):
            problems.append(("memory", "sanitizer: " + sanitizer))
        elif sanitizer:
            problems.append(("crash", "sanitizer: " + sanitizer))
        elif rc is not None and rc < 0 and not any(k == "hang" for k, _t in problems):
            problems.append(("crash", "killed by signal %d" % -rc))
        elif rc not in (0, 1, 2) and not any(k == "hang" for k, _t in problems):
            problems.append(("crash", "exit status %s" % rc))
        if "std::bad_alloc" in err:
            problems.append(("memory", "std::bad_alloc"))
        if rss and rss > args.max_rss_mib * 1024:
            problems.append(("memory", "peak memory %d MiB" % (rss // 1024)))
        summary = next((l for l in reversed(text.splitlines()) if l.startswith("found=")), "")
        result["summary"] = summary
        if summary:
            counts = dict(w.split("=", 1) for w in summary.split() if "=" in w)
            found, recovered, failed = (int(counts.get(w, -1)) for w in ("found", "recovered", "failed"))
            if found != recovered + failed:
                problems.append(("counts", "found=%d recovered=%d failed=%d" % (found, recovered, failed)))
            if found == 0 and rc == 0:
                problems.append(("silent", "found=0 with exit status 0"))
        elif rc in (0, 1):
            problems.append(("counts", "no last line found=..."))
        # Nothing but the output folder in the working folder, the image unchanged.
        if sorted(os.listdir(work)) != ["out"] or sorted(os.listdir(images)) != [name]:
            problems.append(("outside", "wrote outside its output folder: %s" % sorted(os.listdir(work))))
        after = os.stat(image)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            problems.append(("outside", "the image changed"))
        check_outputs(out, err, image_size, case, problems)
        if case.kind == "intact" or case.owed:
            result["hashes"] = output_hashes(out)
        return result
    finally:
        if problems and args.keep_failed:
            keep = os.path.join(args.keep_failed, re.sub(r"[^A-Za-z0-9._-]+", "_", "%s-%s" % (case.label, mode)))
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(sandbox, keep, symlinks=True, ignore_dangling_symlinks=True)
        for d, _dirs, names in os.walk(sandbox):
            os.chmod(d, 0o755)
            for n in names:
                p = os.path.join(d, n)
                if not os.path.islink(p):
                    os.chmod(p, 0o644)
        shutil.rmtree(sandbox, ignore_errors=True)


def check_outputs(out, err, image_size, case, problems):
    """Output files larger than the image are invented bytes, and so is more output than the image holds twice
    over; on a volume cut short the manifest says which files it still holds whole."""
    failed_lines = [line.strip() for line in err.splitlines()]
    manifest = case.base.manifest if case.cut is not None else None
    # Files under their own names whose bytes are not theirs, counted recovered (where the map was checked).
    owned = case.base.manifest if case.kind in WRONG_CHECKED and "Not checked:" not in err else None
    total = 0
    for d, _dirs, names in os.walk(out):
        for n in names:
            p = os.path.join(d, n)
            if os.path.islink(p):
                problems.append(("outside", "a symbolic link in the output: %s" % p))
                continue
            size = os.path.getsize(p)
            total += size
            if size > image_size + MiB:
                problems.append(("output", "%s: %d bytes from a %d-byte image" % (os.path.relpath(p, out), size,
                                                                                  image_size)))
            rel = p.split("/ROOT/", 1)[-1]
            m = owned.get(rel) if owned else None
            if m and m[3] and not any(p in line or rel in line for line in failed_lines):
                h = hashlib.sha256()
                with open(p, "rb") as f:
                    for block in iter(lambda: f.read(MiB), b""):
                        h.update(block)
                if h.hexdigest() != m[2]:
                    problems.append(("wrong", "%s counted recovered with bytes that are not the file's" % rel))
            if manifest is None:
                continue
            m = manifest.get(rel)
            if not m or not m[3] or m[1] != size:
                continue
            counted = not any(p in line or rel in line for line in failed_lines)
            with open(p, "rb") as f:
                same = hashlib.sha256(f.read()).hexdigest() == m[2]
            if counted and not same:
                problems.append(("output", "%s counted recovered with wrong bytes" % rel))
    # A root read over and over, or a folder written once per path that leads to it, shows as more output than
    # the image could hold twice over.
    if total > 2 * image_size + 16 * MiB:
        problems.append(("output", "%d bytes written from a %d-byte image" % (total, image_size)))


def output_hashes(out):
    hashes = set()
    for d, _dirs, names in os.walk(out):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p):
                h = hashlib.sha256()
                with open(p, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                hashes.add(h.hexdigest())
    return hashes


def check_owed(case, result, reference):
    """The files of the volumes the damage left whole that the intact image gave back in this mode."""
    if not case.owed or reference is None or result["hashes"] is None or result["mode"] not in WHOLE_MODES:
        return
    for (what, hashes), strict in case.owed:
        missing = (hashes & reference) - result["hashes"]
        if missing and (strict or result["rc"] == 0):
            result["problems"].append(("short", "%d files of %s that the intact image gives back are missing "
                                                "(exit %s)" % (len(missing), what, result["rc"])))


# --- main ---------------------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recover", default=os.path.join(ROOT, "build-asan", "bench", "recover_image"))
    ap.add_argument("--fixtures", default=os.path.join(ROOT, "build-asan", "fixtures"))
    ap.add_argument("--quick", action="store_true", help="one case per kind, two disk fixtures (a few minutes)")
    ap.add_argument("--per-kind", type=int, default=None, help="cases per kind and volume (default 3, quick 1)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--max-rss-mib", type=int, default=1024)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--only", default=None, help="only the cases whose label matches this regular expression")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--work", default=None, help="folder for the sandboxes (default: the temporary folder)")
    ap.add_argument("--keep-failed", default=None, help="copy the sandbox of each failed run into this folder")
    ap.add_argument("--write-image", nargs=2, metavar=("LABEL", "PATH"), help="write one case's image and exit")
    args = ap.parse_args()
    per_kind = args.per_kind if args.per_kind is not None else (1 if args.quick else 3)
    modes = parse_modes(args.modes)
    args.recover = os.path.abspath(args.recover)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    # The GPT disk's partitions are stored empty: its volumes are laid in once for the run.
    scratch = tempfile.mkdtemp(prefix="kavro-mutation-disks-", dir=args.work)
    assembled = {"gpt_disk.img": assemble_disk(args.fixtures, "gpt_disk.img", os.path.join(scratch, "gpt_disk.img"))}
    try:
        return campaign(args, per_kind, modes, assembled)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def campaign(args, per_kind, modes, assembled):
    cases = make_cases(args.fixtures, per_kind, args.quick, assembled)
    if args.write_image:
        label, path = args.write_image
        wanted = [c for c in cases if c.label == label]
        if not wanted:
            raise SystemExit("no case %r" % label)
        wanted[0].build(Sources(args.fixtures), args.seed)
        write_image(wanted[0], path)
        return 0
    if args.only:
        chosen = [c for c in cases if re.search(args.only, c.label)]
        # The intact image of a chosen case that owes files runs too: it is what the case is held to.
        owing = {c.base.name for c in chosen if c.kind in ("cut-last", "gpt")}
        cases = [c for c in cases if c in chosen or (c.kind == "intact" and c.base.name in owing)]
    if args.list:
        for c in cases:
            print(c.label)
        return 0
    if not os.access(args.recover, os.X_OK):
        raise SystemExit("no recover_image at %s (build first)" % args.recover)
    src = Sources(args.fixtures)
    runnable = []
    for c in cases:
        c.build(src, args.seed)
        if c.kind.startswith("plant-") and not c.pokes:
            print("%-44s skipped: no free space with room" % c.label)
            continue
        runnable.append(c)
    print("%d cases x %d modes, %d at a time" % (len(runnable), len(modes), args.jobs), flush=True)

    totals = {m: {"runs": 0, "failed": 0, "exit1": 0, "peak": 0, "slowest": 0.0, **{k: 0 for k in KINDS}}
              for m in modes}
    failures = []
    worst_rss, worst_time = 0, 0.0
    started = time.monotonic()
    # The intact images run first: what they give back in each mode is what a damaged copy owes of its whole
    # volumes.
    references = {}
    phases = [[c for c in runnable if c.kind == "intact"], [c for c in runnable if c.kind != "intact"]]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for phase in phases:
            futures = [(c, pool.submit(run_case, c, m, args)) for c in phase for m in modes]
            for case, fut in futures:
                r = fut.result()
                if case.kind == "intact":
                    references[(case.base.name, r["mode"])] = r["hashes"]
                check_owed(case, r, references.get((case.base.name, r["mode"])))
                worst_rss = max(worst_rss, r["rss"] or 0)
                worst_time = max(worst_time, r["seconds"])
                t = totals[r["mode"]]
                t["runs"] += 1
                t["exit1"] += r["rc"] == 1
                t["peak"] = max(t["peak"], r["rss"] or 0)
                t["slowest"] = max(t["slowest"], r["seconds"])
                kinds = classify(r["problems"])
                for k in kinds:
                    t[k] += 1
                t["failed"] += bool(kinds)
                status = "FAIL " + "; ".join("%s: %s" % p for p in r["problems"]) if r["problems"] else "ok"
                counts = r["summary"].rsplit(" bytes=", 1)[0] if r["summary"] else "-"
                print("%-44s %-14s exit %-4s %6.1f s %5d MiB  %-40s %s" % (r["label"], r["mode"], r["rc"], r["seconds"],
                                                                          (r["rss"] or 0) // 1024, counts, status),
                      flush=True)
                if kinds:
                    failures.append(r)
    print()
    # exit 1 (a file failed or the result is partial) is no failure of the run; it is counted to show how much of
    # the damage the runs met.
    print("%-15s %6s %6s  %s  %6s %8s %8s" % ("mode", "runs", "failed", "  ".join("%7s" % k for k in KINDS),
                                            "exit 1", "peak MiB", "slowest"))
    for m in modes:
        t = totals[m]
        print("%-15s %6d %6d  %s  %6d %8d %7.1fs" % (m, t["runs"], t["failed"], "  ".join("%7d" % t[k] for k in KINDS),
                                                   t["exit1"], t["peak"] // 1024, t["slowest"]))
    print("cases=%d runs=%d failed=%d peak=%d MiB slowest=%.1f s wall=%.0f s seed=%d" %
          (len(runnable), sum(t["runs"] for t in totals.values()), len(failures), worst_rss // 1024, worst_time,
           time.monotonic() - started, args.seed))
    for r in failures:
        print("FAILED %s [%s]: %s" % (r["label"], r["mode"], "; ".join("%s: %s" % p for p in r["problems"])))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
