/*
 * Tests a 512-byte run of sixteen exFAT directory entries by the order of their type bytes: a file
 * entry comes before a stream extension, the stream before a name, names before names or vendor
 * entries, and an end marker only before more end markers. CheckExfatEntrySet judges that order
 * alone, looking at each entry's neighbours inside the run and taking the type before the run from
 * its caller. CheckExfatDirSector walks the same order with a running previous type that its
 * caller carries from one sector to the next. It also checks file attributes, stream flags and
 * reserved bytes, sorts the sector into none, entries or root, and raises the largest first
 * cluster seen.
 */
#include "engine/validators/exfat_dir.h"

#include "engine/layout/exfat_dir_entry.h"
#include "platform/bytes.h"

namespace {

// Entry fields.
constexpr uint32_t FILE_ATTRIBUTES_LIMIT = 0x40;

// Live and deleted type codes are taken alike, so the sets of deleted files pass the same tests as
// live ones.
bool IsFile(uint8_t t) {
    return t == EXFAT_TYPE_FILE || t == EXFAT_TYPE_FILE_DELETED;
}
bool IsStream(uint8_t t) {
    return t == EXFAT_TYPE_STREAM || t == EXFAT_TYPE_STREAM_DELETED;
}
bool IsName(uint8_t t) {
    return t == EXFAT_TYPE_NAME || t == EXFAT_TYPE_NAME_DELETED;
}
// Vendor extension (0xE0) and vendor allocation (0xE1) entries, live or not: benign secondaries that follow a set's
// name entries (Windows writes them for some files). They count in the set's SecondaryCount and checksum.
bool IsVendor(uint8_t t) {
    // Only the bits kept by EXFAT_TYPE_CODE are compared, so the live and not-live forms of each
    // type both match.
    return (t & EXFAT_TYPE_CODE) == (EXFAT_TYPE_VENDOR_EXTENSION & EXFAT_TYPE_CODE) ||
           (t & EXFAT_TYPE_CODE) == (EXFAT_TYPE_VENDOR_ALLOCATION & EXFAT_TYPE_CODE);
}
// Allocation bitmap, up-case table and volume label, live or not: only a root directory holds them.
bool IsRootOnly(uint8_t t) {
    return (t & EXFAT_TYPE_CODE) >= (EXFAT_TYPE_BITMAP & EXFAT_TYPE_CODE) &&
           (t & EXFAT_TYPE_CODE) <= (EXFAT_TYPE_LABEL & EXFAT_TYPE_CODE);
}

// Both tests need this many bytes before they read any entry: 16 entries of 32 bytes, 512 in all.
constexpr size_t SECTOR_BYTES = EXFAT_ENTRY_BYTES * EXFAT_ENTRIES_PER_TEST;

}  // namespace

uint8_t CheckExfatEntrySet(std::span<const uint8_t> entries, uint8_t previousType, uint8_t* result) {
    // A short span starts ok at 0, so the loop never runs and 0 is stored and returned.
    uint8_t ok = entries.size() >= SECTOR_BYTES ? 1 : 0;
    for (size_t i = 0; ok && i < EXFAT_ENTRIES_PER_TEST; ++i) {
        const uint8_t t = entries[i * EXFAT_ENTRY_BYTES];
        // For the first entry, the type before it comes from the caller, so a set split across two
        // sectors can continue. For the last entry, last waives every look-ahead, because its
        // successor lies in the next sector.
        const uint8_t before = i == 0 ? previousType : entries[(i - 1) * EXFAT_ENTRY_BYTES];
        const bool last = i + 1 == EXFAT_ENTRIES_PER_TEST;
        const uint8_t after = last ? 0 : entries[(i + 1) * EXFAT_ENTRY_BYTES];
        // An end marker as the very first entry is refused. For example, ends filling slots 6 to
        // 15 pass, but an end at slot 0 fails.
        if (t == EXFAT_TYPE_END) {
            // The end of a directory is followed only by more ends.
            ok = i != 0 && (last || after == EXFAT_TYPE_END);
        } else if (IsRootOnly(t)) {
            // Accepted as they stand.
        } else if (IsFile(t)) {
            // A file may not follow another file or a stream, and must be followed by a stream
            // unless it is the last entry.
            ok = !IsFile(before) && !IsStream(before) && (last || IsStream(after));
        } else if (IsStream(t)) {
            ok = IsFile(before) && (last || IsName(after));
        } else if (IsName(t)) {
            ok = IsStream(before) || IsName(before);
        } else if (IsVendor(t)) {
            ok = IsName(before) || IsVendor(before);
        } else {
            // Any type outside the groups above refuses the run.
            ok = 0;
        }
    }
    if (result) *result = ok;
    return ok;
}

uint8_t CheckExfatDirSector(std::span<const uint8_t> sector, uint8_t* cls, uint8_t* previousType,
                            uint64_t* largestCluster) {
    // A short span is class NONE. The loop is skipped, but the three outputs are still written
    // back, unchanged.
    uint8_t c = sector.size() >= SECTOR_BYTES ? EXFAT_DIR_ENTRIES : EXFAT_DIR_NONE;
    // Null pointers read as 0. The work is done on local copies, which are written back at the end
    // even when the sector is refused.
    uint8_t prev = previousType ? *previousType : 0;
    uint64_t largest = largestCluster ? *largestCluster : 0;
    for (size_t i = 0; c == EXFAT_DIR_ENTRIES && i < EXFAT_ENTRIES_PER_TEST; ++i) {
        const uint8_t* e = &sector[i * EXFAT_ENTRY_BYTES];
        const uint8_t t = e[0];
        const bool last = i + 1 == EXFAT_ENTRIES_PER_TEST;
        const uint8_t after = last ? 0 : e[EXFAT_ENTRY_BYTES];
        if (IsRootOnly(t)) {
            // The loop runs only while the class is ENTRIES, so a root-only entry ends the walk:
            // the entries after it go unchecked and prev is not updated.
            c = EXFAT_DIR_ROOT;
        } else if (t == EXFAT_TYPE_END) {
            if (i == 0 || (!last && after != EXFAT_TYPE_END)) c = EXFAT_DIR_NONE;
            // Resetting prev keeps anything after an end from continuing a set begun before it.
            prev = 0;
        } else if (IsFile(t)) {
            if (IsFile(prev) || IsStream(prev)) {
                c = EXFAT_DIR_NONE;
                break;
            }
            // A file entry without secondaries starts no set its successors could continue.
            prev = e[EXFAT_FILE_SECONDARY_COUNT] ? t : 0;
            // Unless this is the last entry, the next must be a stream, and the four bytes at the
            // attributes offset must read below 0x40 (0x20 passes, 0x40 fails).
            if (!last && (!IsStream(after) || Le32(e + EXFAT_FILE_ATTRIBUTES) >= FILE_ATTRIBUTES_LIMIT))
                c = EXFAT_DIR_NONE;
        } else if (IsStream(t)) {
            if (!IsFile(prev)) {
                c = EXFAT_DIR_NONE;
                break;
            }
            prev = t;
            if (!last) {
                const uint8_t flags = e[EXFAT_STREAM_FLAGS];
                // This check, like the flags check, applies only when this is not the last entry.
                // Bytes 2, 6 and 7 and the u32 at 0x10 must all be zero, and the flags must be
                // exactly ALLOCATION_POSSIBLE, alone or with NO_FAT_CHAIN.
                const bool reservedZero = e[2] == 0 && e[6] == 0 && e[7] == 0 && Le32(e + 0x10) == 0;
                if ((flags != EXFAT_FLAG_ALLOCATION_POSSIBLE &&
                     flags != (EXFAT_FLAG_ALLOCATION_POSSIBLE | EXFAT_FLAG_NO_FAT_CHAIN)) ||
                    !IsName(after) || !reservedZero)
                    c = EXFAT_DIR_NONE;
            }
            // The largest cluster is raised only while the class is still ENTRIES, so a stream
            // that refuses the sector leaves it alone. For example, with 7 carried in, first
            // clusters 5 and 9 leave 9.
            if (c == EXFAT_DIR_ENTRIES && Le32(e + EXFAT_STREAM_FIRST_CLUSTER) > largest)
                largest = Le32(e + EXFAT_STREAM_FIRST_CLUSTER);
        } else if (IsName(t)) {
            if (!IsStream(prev) && !IsName(prev)) {
                c = EXFAT_DIR_NONE;
                break;
            }
            prev = t;
        } else if (IsVendor(t)) {
            if (!IsName(prev) && !IsVendor(prev)) {
                c = EXFAT_DIR_NONE;
                break;
            }
            prev = t;
        } else {
            c = EXFAT_DIR_NONE;
        }
    }
    if (cls) *cls = c;
    if (previousType) *previousType = prev;
    if (largestCluster) *largestCluster = largest;
    return c;
}
