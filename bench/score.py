#!/usr/bin/env python3
"""Scores one tool's output folder: how many of the files that should come back were written byte-identical.

  bench/score.py OUT MANIFEST... [--want recoverable|intact|deleted] [--per-type] [--copies] [--wrong-names]
  bench/score.py OUT --originals DIR [--per-type] [--copies]
  bench/score.py FOUND --starts EXPECTED

Prints one line, "identical expected written": the expected files some written file matches by SHA-256 (each
counted once, however many copies were written), the expected files, and the regular files under OUT (links
aside). --per-type adds one more field, "ext=identical/expected" for each type (the name's extension) joined by
spaces. Files of equal content are one expected file. --copies counts instead, in the first field, every written
file that matches an expected one (a file found twice counts twice; for images that hold many copies of a file).

Manifests are in the fixtures' format (tests/fixtures/README.md): path, live|deleted, size, sha256, intact|damaged
(the last column may be missing), "#" lines aside. Empty files are never expected. --want picks the files:
  recoverable  live files and the deleted ones not marked damaged (the default)
  intact       the files marked intact, live or deleted (an unformat's old volume)
  deleted      the deleted files not marked damaged (carving)
--originals DIR expects every file under DIR instead.
--wrong-names adds one more field: the written files named as a manifest file (its name without the folder; the
first character aside, which a deleted FAT entry loses) whose bytes are none of the files of that name: another
file passed off under its name. Copies a tool set aside under another name (".overwritten", ".incomplete") are not so named.

--starts scores a partition search: FOUND lists the start sectors a tool found (whitespace between them; /dev/stdin
for a pipe), EXPECTED the starts the disk really has (comma separated, or "-" for none). Prints "found false": the
expected starts found, and the starts found that are not expected (each time listed).
"""
import argparse
import hashlib
import os
import sys


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def type_of(path):
    ext = os.path.splitext(path)[1]
    return ext[1:].lower() if ext else "-"


def from_manifests(manifests, want):
    expected = {}  # sha256 -> type
    for manifest in manifests:
        with open(manifest, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                cols = line.rstrip("\n").split("\t")
                if len(cols) < 4 or not cols[2].isdigit():
                    sys.exit(f"{manifest}:{number}: not path, live|deleted, size, sha256[, intact|damaged]")
                path, state, size, sha = cols[:4]
                mark = cols[4] if len(cols) > 4 else ""
                if int(size) == 0:
                    continue
                if want == "intact":
                    keep = mark == "intact"
                elif want == "deleted":
                    keep = state == "deleted" and mark != "damaged"
                else:
                    keep = state == "live" or mark != "damaged"
                if keep:
                    expected.setdefault(sha, type_of(path))
    return expected


def from_originals(folder):
    expected = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
                expected.setdefault(sha256_of(path), type_of(name))
    return expected


def score_starts(found_file, expected):
    want = set() if expected == "-" else {int(s) for s in expected.split(",")}
    with open(found_file, encoding="utf-8") as f:
        got = [int(s) for s in f.read().split()]
    print(len(set(got) & want), sum(g not in want for g in got))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("manifests", nargs="*")
    parser.add_argument("--want", choices=["recoverable", "intact", "deleted"], default="recoverable")
    parser.add_argument("--originals")
    parser.add_argument("--per-type", action="store_true")
    parser.add_argument("--copies", action="store_true")
    parser.add_argument("--starts")
    parser.add_argument("--wrong-names", action="store_true")
    args = parser.parse_args()
    if args.starts is not None:
        if args.manifests or args.originals:
            parser.error("--starts takes only the file of starts found")
        score_starts(args.out, args.starts)
        return
    if bool(args.manifests) == bool(args.originals):
        parser.error("give either manifests or --originals")
    expected = from_originals(args.originals) if args.originals else from_manifests(args.manifests, args.want)

    named = {}  # a manifest file's name (first character aside) -> the sha256 of every file of that name
    for manifest in args.manifests if args.wrong_names else []:
        with open(manifest, encoding="utf-8") as f:
            for line in f:
                cols = line.rstrip("\n").split("\t")
                if line.strip() and not line.startswith("#") and len(cols) >= 4:
                    named.setdefault(os.path.basename(cols[0])[1:], set()).add(cols[3])
    got, written, copies, wrong = set(), 0, 0, 0
    for root, _, names in os.walk(args.out):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            written += 1
            sha = sha256_of(path)
            got.add(sha)
            copies += sha in expected
            wrong += name[1:] in named and sha not in named[name[1:]]

    identical = copies if args.copies else len(expected.keys() & got)
    line = f"{identical} {len(expected)} {written}"
    if args.wrong_names:
        line += f" {wrong}"
    if args.per_type:
        per = {}
        for sha, kind in expected.items():
            counts = per.setdefault(kind, [0, 0])
            counts[0] += sha in got
            counts[1] += 1
        line += " " + " ".join(f"{k}={v[0]}/{v[1]}" for k, v in sorted(per.items()))
    print(line)


if __name__ == "__main__":
    main()
