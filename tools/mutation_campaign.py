#!/usr/bin/env python3
"""Mutation campaign: recover_image (an ASan/UBSan build) over damaged copies of the fixture volumes.

  tools/mutation_campaign.py [--recover build-asan/bench/recover_image] [--fixtures build-asan/fixtures]
                             [--per-kind 6] [--seed 1] [--jobs 2] [--timeout 120] [--max-rss-mib 1024]

Each case is a copy of ntfs.img, fat32.img or exfat.img with one kind of damage: byte flips in the boot sector, the
FAT, the MFT records or the directory entries (entry sets); the image cut short; huge size fields; self-referencing
entries (a FAT entry naming its own cluster, an MFT record naming itself as its parent, an exFAT folder whose first
cluster is its parent's); and one claim per image (the $MFT claiming 2^24 clusters, a root chain that loops). recover_image undelete runs on it with its output folder alone inside a fresh sandbox.

A case fails when the run crashes (a signal, a sanitizer report, an exit status other than 0 and 2), hangs (the
timeout), writes anything outside its output folder or changes the image, passes the peak-memory bound, asks
for more than 1 GiB in one allocation (ASan's max_allocation_size_mb), writes a file larger than the image, or, on
an image cut short, counts recovered a file of the manifest's size whose bytes are not the manifest's (the cut
cannot have changed the bytes it kept, so a wrong file is zeros passed off as data). After byte flips the manifest
cannot tell: a damaged run list may name other clusters, so contents are not compared there. Exit status 0 when no case failed; prints one line per case and a summary.
"""
import argparse
import concurrent.futures
import hashlib
import importlib.util
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_SRC = os.path.join(HERE, "..", "tests", "fixtures")
spec = importlib.util.spec_from_file_location("fixtool", os.path.join(FIXTURE_SRC, "fixtool.py"))
fixtool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fixtool)

FS_OF = {"ntfs.img": "ntfs", "fat32.img": "fat32", "exfat.img": "exfat"}


def load_manifest(name):
    rows = {}
    with open(os.path.join(FIXTURE_SRC, name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            path, state, size, sha, *rest = line.rstrip("\n").split("\t")
            rows[path] = (state, int(size), sha, (rest[0] if rest else "intact") == "intact")
    return rows


# --- where the structures lie -------------------------------------------------------------------------------------

def regions(fs, image):
    """Byte ranges of each structure kind: {kind: [(offset, length), ...]}."""
    v = fixtool.open_fs(fs, image)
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
    return v, out


def flip(data, rng, ranges, n):
    for _ in range(n):
        off, ln = rng.choice(ranges)
        p = off + rng.randrange(ln)
        data[p] ^= 1 << rng.randrange(8)


def ntfs_records(v, limit=2048):
    """(byte offset, parsed record) of the MFT's in-use FILE records with a name, from the first run."""
    out = []
    off0, ln = [(o, l) for o, l in v.mft_runs if o is not None][0]
    for i in range(min(limit, ln // v.rs)):
        r = v.record(i)
        if r and r.get("name") and r["base"] == 0:
            out.append((off0 + i * v.rs, r))
    return out


def patch_record(data, off, rs, fn):
    """Undoes the fixup of the FILE record at off, lets fn change it, and applies the fixup again."""
    rec = bytearray(data[off:off + rs])
    usa, n = struct.unpack_from("<HH", rec, 4)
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
            off = exfat_stream_offset(v, e)
            value = rng.choice(values)
            struct.pack_into("<QQ", data, off + 8, value, value)
            struct.pack_into("<Q", data, off + 24, value)


def dir_entry_offset(v, e):
    """Byte offset of a FAT32 file's short entry, found by its first cluster and size in its folder's clusters."""
    first = e.get("first")
    for c in v.chain(e.get("dir_first", v.root), 1 << 12) if "dir_first" in e else v.chain(v.root, 1 << 12):
        base = v.coff(c)
        block = v.img.read(base, v.cs)
        for i in range(0, v.cs, 32):
            ent = block[i:i + 32]
            if ent[11] != 0x0F and ent[0] not in (0, 0xE5) and \
                    (struct.unpack_from("<H", ent, 20)[0] << 16 | struct.unpack_from("<H", ent, 26)[0]) == first:
                return base + i
    return None


def exfat_stream_offset(v, e):
    pos = (e["slot"] + 1) * 32
    clusters = v.chain(e["dir_first"], e["dir_contiguous"], pos // v.cs + 1)
    return v.coff(clusters[pos // v.cs]) + pos % v.cs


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
        fat_off = v.fat_off
        used = [c for c in range(2, min(v.nclusters + 2, len(v.fat) // 4)) if v.next(c) != 0]
        for _ in range(n):
            c = rng.choice(used)
            for k in range(v.nfats):
                struct.pack_into("<I", data, fat_off + k * v.fatsz * v.bps + 4 * c, c)
    else:
        dirs = [e for e in v.walk() if e["dir"] and e["first"]]
        for _ in range(n):
            e = rng.choice(dirs)
            off = exfat_stream_offset(v, e)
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


def make_cases(fixtures, per_kind):
    """The cases as (label, image name, kind, k); the damaged image is made when the case runs."""
    cases = []
    for name, fs in FS_OF.items():
        _v, where = regions(fs, os.path.join(fixtures, name))
        for kind in ("boot", "fat", "records", "entries"):
            if kind in where:
                cases += [("%s flip-%s #%d" % (name, kind, k), name, "flip-" + kind, k) for k in range(per_kind)]
        cases += [("%s cut #%d" % (name, k), name, "cut", k) for k in range(min(per_kind, len(CUTS)))]
        for kind in ("huge-size", "self-reference"):
            cases += [("%s %s #%d" % (name, kind, k), name, kind, k) for k in range(per_kind)]
        cases.append(("%s claim" % name, name, "claim", 0))
    return cases


CUTS = [0.1, 0.25, 0.5, 0.75, 0.9, 0.99]


def build_case(fixtures, case, seed):
    """The damaged image's bytes, and where it was cut (None when it was not)."""
    _label, name, kind, k = case
    fs = FS_OF[name]
    path = os.path.join(fixtures, name)
    base = open(path, "rb").read()
    if kind == "cut":
        cut = int(len(base) * CUTS[k]) // 512 * 512 + (k % 2) * 100
        return base[:cut], cut
    v, where = regions(fs, path)
    rng = random.Random("%s-%s-%d-%d" % (name, kind, k, seed))
    data = bytearray(base)
    if kind.startswith("flip-"):
        flip(data, rng, where[kind[5:]], 1 + k)
    elif kind == "huge-size":
        huge_sizes(fs, v, data, rng, 1 + k % 3)
    elif kind == "claim":
        claims(fs, v, data)
    else:
        self_references(fs, v, data, rng, 1 + k % 3)
    return bytes(data), None


# --- one run ------------------------------------------------------------------------------------------------------

def run_case(case, fixtures, seed, recover, timeout, max_rss_kib, manifests):
    label, name = case[0], case[1]
    data, cut = build_case(fixtures, case, seed)
    sandbox = tempfile.mkdtemp(prefix="kavro-mutation-")
    problems = []
    try:
        images = os.path.join(sandbox, "image")
        os.mkdir(images)
        image = os.path.join(images, name)
        with open(image, "wb") as f:
            f.write(data)
        os.chmod(image, 0o444)
        before = hashlib.sha256(data).hexdigest()
        work = os.path.join(sandbox, "work")
        out = os.path.join(work, "out")
        os.makedirs(out)
        limit = max(len(data), 1 << 20) * 2

        def preexec():
            os.setsid()
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:max_allocation_size_mb=1024",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        started = time.monotonic()
        rss_file = os.path.join(sandbox, "rss")
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file, recover, "undelete", image, out],
                                cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec, env=env)
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            problems.append("hang (over %d s)" % timeout)
        seconds = time.monotonic() - started
        rc = proc.returncode
        err = stderr.decode("utf-8", "replace")
        if rc is not None and rc < 0:
            problems.append("killed by signal %d" % -rc)
        elif rc not in (0, 2):
            problems.append("exit status %s" % rc)
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"):
            if marker in err:
                problems.append("sanitizer: " + next(l for l in err.splitlines() if marker in l)[:160])
                break
        rss = None
        if os.path.exists(rss_file):
            words = open(rss_file).read().split()
            rss = int(words[-1]) if words and words[-1].isdigit() else None
        if rss and rss > max_rss_kib:
            problems.append("peak memory %d MiB" % (rss // 1024))
        # Nothing but the output folder in the sandbox's work folder, the image unchanged.
        if sorted(os.listdir(work)) != ["out"] or sorted(os.listdir(images)) != [name]:
            problems.append("wrote outside its output folder: %s" % sorted(os.listdir(work)))
        with open(image, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != before:
                problems.append("the image changed")
        files, big = check_outputs(out, err, data, cut, manifests[name], problems)
        # Everything written together: a root read over and over, or zeros for sizes the disk only claims, shows
        # as more output than the image could hold twice over.
        total = output_bytes(out)
        if total > 2 * len(data) + (16 << 20):
            problems.append("%d bytes written from a %d-byte image" % (total, len(data)))
        return label, problems, rc, seconds, rss, files, big
    finally:
        for d, _dirs, names in os.walk(sandbox):
            os.chmod(d, 0o755)
            for n in names:
                p = os.path.join(d, n)
                if not os.path.islink(p):
                    os.chmod(p, 0o644)
        shutil.rmtree(sandbox, ignore_errors=True)


def check_outputs(out, err, image, cut, manifest, problems):
    """Output files larger than the image are invented bytes; on a cut image the manifest says which files it
    still holds whole. Returns (files written, largest file)."""
    failed_names = set()
    for line in err.splitlines():
        failed_names.add(line.strip())
    files, largest = 0, 0
    for d, _dirs, names in os.walk(out):
        for n in names:
            p = os.path.join(d, n)
            if os.path.islink(p):
                problems.append("a symbolic link in the output: %s" % p)
                continue
            size = os.path.getsize(p)
            files += 1
            largest = max(largest, size)
            if size > len(image) + (1 << 20):
                problems.append("%s: %d bytes from a %d-byte image" % (os.path.relpath(p, out), size, len(image)))
            if cut is None:
                continue
            rel = p.split("/ROOT/", 1)[-1]
            m = manifest.get(rel)
            if not m or not m[3] or m[1] != size:
                continue
            counted = not any(p in line or rel in line for line in failed_names)
            with open(p, "rb") as f:
                same = hashlib.sha256(f.read()).hexdigest() == m[2]
            if counted and not same:
                problems.append("%s counted recovered with wrong bytes" % rel)
    return files, largest


def output_bytes(out):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _dirs, names in os.walk(out) for n in names
               if not os.path.islink(os.path.join(d, n)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.normpath(os.path.join(HERE, ".."))
    ap.add_argument("--recover", default=os.path.join(root, "build-asan", "bench", "recover_image"))
    ap.add_argument("--fixtures", default=os.path.join(root, "build-asan", "fixtures"))
    ap.add_argument("--per-kind", type=int, default=6)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--max-rss-mib", type=int, default=1024)
    args = ap.parse_args()
    manifests = {n: load_manifest(n.replace(".img", ".manifest")) for n in FS_OF}
    args.recover = os.path.abspath(args.recover)
    cases = make_cases(args.fixtures, args.per_kind)
    print("%d cases, %d at a time" % (len(cases), args.jobs), flush=True)

    failures, worst_rss, worst_time = 0, 0, 0.0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_case, c, args.fixtures, args.seed, args.recover, args.timeout,
                               args.max_rss_mib * 1024, manifests) for c in cases]
        for fut in futures:
            label, problems, rc, seconds, rss, files, big = fut.result()
            worst_rss = max(worst_rss, rss or 0)
            worst_time = max(worst_time, seconds)
            status = "FAIL " + "; ".join(problems) if problems else "ok"
            print("%-40s exit %-4s %6.1f s %5d MiB %5d files  %s" % (label, rc, seconds, (rss or 0) // 1024, files,
                                                                    status), flush=True)
            failures += bool(problems)
    print("cases=%d failed=%d peak=%d MiB slowest=%.1f s" % (len(cases), failures, worst_rss // 1024, worst_time))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
