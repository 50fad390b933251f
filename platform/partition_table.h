// The MBR and its extended-partition chain, read raw, and the GPT of a disk whose MBR is the protective one: the
// device catalog uses it to list the partitions of image files, and the partition-table engine builds its
// partition list on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class Device;

// One MBR or EBR slot: its first eight bytes as on disk, its start made absolute, and where it was found. A GPT
// entry has no MBR bytes (type 0) and carries its entry number instead.
struct RawPartition {
    std::array<uint8_t, 8> head{};  // boot indicator, CHS start, type, CHS end
    uint64_t firstSector = 0;       // absolute on the device
    uint64_t sectorCount = 0;
    uint64_t tableSector = 0;  // the MBR (0) or EBR sector that holds the entry
    bool logical = false;      // found in the extended chain
    uint32_t gptNumber = 0;    // the GPT entry's number, from 1; 0 for an MBR or EBR slot
    // A GPT entry that libblkid does not list (one outside the usable area its header states, or any entry of a
    // GPT whose disk was cut short): only the boot sector at its start can prove it is a volume.
    bool unconfirmed = false;
    // A GPT entry whose type GUID says it holds a data volume (Microsoft basic data, Linux file-system data), so
    // that finding no file system in it is worth a word.
    bool dataType = false;
    uint8_t Type() const { return head[4]; }
};

// The MBR type of the entry that guards a GPT disk against tools that know only MBRs.
constexpr uint8_t GPT_PROTECTIVE_TYPE = 0xEE;

// Extended-partition types (CHS and LBA, and the Linux one).
constexpr bool IsExtendedType(uint8_t t) {
    return t == 0x05 || t == 0x0F || t == 0x85;
}

// Largest number of EBRs followed in one chain; each must also be a sector not seen before.
constexpr int MAX_EBR_CHAIN = 128;

// True when the 512 bytes look like a partition table: 55 AA, every used entry has status 0x00 or 0x80, a start
// and a size, and ends within the 2^32 sectors an MBR can address, and one of them starts inside a disk of
// diskSectors sectors. An entry may run past the disk's end, or start after it: an image cut short (an aborted
// copy) still holds its table and the partitions before the cut. A boot sector of a file system (one that starts with a
// jump and names its file system) is not a partition table, even though it also ends in 55 AA.
bool LooksLikePartitionTable(const uint8_t* sector, uint64_t diskSectors);

// True when the sector names a file system the engines read (NTFS, FAT32, exFAT) in its OEM or type field.
bool LooksLikeFileSystemBootSector(const uint8_t* sector);

// The 55 AA signature at 0x1FE that every MBR, EBR and boot sector carries.
bool HasBootSignature(const uint8_t* sector);

// The Windows MBR loader's first instructions (xor ax,ax; mov ss,ax). Linux tools (sfdisk, parted) write none.
bool HasWindowsBootCode(const uint8_t* sector);

// True when the sector is a GPT's protective MBR: 55 AA, no file system's boot sector, and one of its four
// entries of type 0xEE. Such a disk's partitions are those of its GPT: its other MBR entries (a hybrid MBR) are
// not read, as neither the kernel nor libblkid reads them.
bool IsProtectiveMbr(const uint8_t* sector);

// One used entry of a GPT as its table holds it, and the table, read raw (without libblkid's checks of where the
// entries lie).
struct RawGptEntry {
    uint32_t number = 0;  // from 1, its place in the table
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;  // inclusive, as the entry states it
    std::array<uint8_t, 16> typeGuid{};
};
struct RawGpt {
    uint64_t firstUsable = 0, lastUsable = 0;
    std::vector<RawGptEntry> entries;  // used ones (type GUID not zero, first <= last), in table order
};

// The GPT of a disk read in sectors of bytesPerSector, without libblkid: the primary header at LBA 1, else the
// backup at the disk's last LBA, each with its header and entry array proven by their CRC-32s (at most 16,384
// entries of 128 to 4,096 bytes). Unlike libblkid it keeps entries that lie outside the usable area or past the
// disk's end, and reads the primary GPT of a disk cut short (its header then names a last LBA the disk lacks).
// nullopt when neither header is sound.
std::optional<RawGpt> ReadRawGpt(const Device& device, uint32_t bytesPerSector);

// The partitions of a GPT disk (protective MBR at LBA 0), read with libblkid: the primary GPT or, when it is
// damaged, the backup at the disk's end. Entries in table order. The entries of the raw table that libblkid passes
// over (ReadRawGpt: outside the usable area, or every entry when the disk was cut short and libblkid finds no GPT)
// come too, marked unconfirmed. None when neither GPT is valid (the kernel then lists nothing either).
// bytesPerSector 0 takes the device's sector size.
std::vector<RawPartition> ReadGptTable(const Device& device, uint32_t bytesPerSector = 0);

// The sector size a disk image's own structures state, for an image that has none of its own: the size (1,024,
// 2,048 or 4,096) at which a GPT header stands at LBA 1 when none stands at byte 512, or, when no sound primary
// header stands anywhere, the size at which a sound backup header stands at the disk's last sector (none of 512
// bytes there); or, for an MBR, the bytes per
// sector of the boot sectors its partitions start with when those stand at their start counted in that size and
// not in 512-byte sectors. 0 when the disk says nothing beyond 512.
uint32_t TableSectorSize(const Device& device);

// The four slots of an MBR or EBR sector as they stand: empty ones included, starts as written (relative to
// whatever the slot is relative to), tableSector as given.
std::array<RawPartition, 4> TableSlots(const uint8_t* sector, uint64_t tableSector);

// One extended boot record of a chain: its sector and its four slots as they stand (starts relative).
struct ExtendedBootRecord {
    uint64_t sector = 0;
    std::array<RawPartition, 4> slots{};
};

// Follows an extended chain from the EBR at firstRecord. Every extended slot of an EBR links to a further EBR at
// extendedStart + its start (the start of the outermost extended partition). Each EBR must end in 55 AA and be
// readable. A link of 0, one outside [extendedStart, linkEnd), one to a sector visited before, and every link
// after MAX_EBR_CHAIN records are not followed. Records come in the order met, depth first.
std::vector<ExtendedBootRecord> ReadExtendedChain(const Device& device, uint32_t bytesPerSector, uint64_t firstRecord,
                                                  uint64_t extendedStart, uint64_t linkEnd);

// Reads the primary entries and the logical partitions of the extended chain, in disk order of discovery, or, on
// a disk whose MBR is the protective one, the entries of its GPT (ReadGptTable).
// Extended containers themselves are not returned. An EBR chain stops at a sector already visited, at a link
// outside the disk or the extended partition, and after MAX_EBR_CHAIN links. Entries that run past the disk's end
// are returned as the table states them: the caller reads what the disk holds of them.
// bytesPerSector 0 takes the device's sector size.
std::vector<RawPartition> ReadPartitionTable(const Device& device, uint32_t bytesPerSector = 0);
