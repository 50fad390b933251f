// Test fixtures: the unpacked images, their manifests, and hashing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Path of an unpacked fixture image, e.g. FixturePath("fat32.img").
std::string FixturePath(const std::string& name);
// Path of a file beside the fixture scripts (manifests), e.g. FixtureSourcePath("fat32.manifest").
std::string FixtureSourcePath(const std::string& name);

// One line of a manifest: path<TAB>live|deleted<TAB>size<TAB>sha256[<TAB>intact|damaged].
struct ManifestEntry {
    std::string path;
    bool deleted = false;
    uint64_t size = 0;
    std::string sha256;
    bool intact = true;  // the data is still on the volume as it was written
};
std::vector<ManifestEntry> LoadManifest(const std::string& name);

std::string Sha256Hex(const void* data, size_t length);
std::string Sha256OfFile(const std::string& path);  // empty when unreadable

// A copy of a fixture image in a fresh temporary folder, for tests that patch it.
std::string CopyFixtureToTemp(const std::string& name);
// A disk image file in a fresh temporary folder, sparse: size bytes of zeros with pieces of fixture images laid in
// at byte offsets (the first `length` bytes of each, all of it when length is 0), and the listed 512-byte
// sectors zeroed afterwards. Empty on failure.
struct ImagePiece {
    std::string fixture;
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::string MakeDiskImage(uint64_t size, const std::vector<ImagePiece>& pieces,
                          const std::vector<uint64_t>& zeroedSectors = {});
// A disk fixture whose partitions are stored empty (gpt_disk.img, gpt_far.img), with the volume image each of its
// manifest's "#partition" lines names laid in at that partition's start, and the listed 512-byte sectors zeroed
// afterwards: sparse, in a fresh temporary folder. Empty on failure.
std::string AssembleDiskFixture(const std::string& name, const std::vector<uint64_t>& zeroedSectors = {});
// A sparse copy of a fixture image with the listed 512-byte sectors zeroed.
std::string CopyFixtureZeroing(const std::string& name, const std::vector<uint64_t>& zeroedSectors);
// A copy of a fixture image with the bytes [zeroFrom, zeroFrom + zeroBytes) cleared; blocks of zeros stay holes,
// so the large sparse images copy in a moment. Empty on failure.
std::string SparseCopyFixtureWithZeros(const std::string& name, uint64_t zeroFrom, uint64_t zeroBytes);
// Writes a sparse disk image file of `bytes` at path holding the volume at byte `at`: only the volume's 64 KiB
// chunks that hold something other than zeros are written, so its zeros stay holes. With a partition type other
// than 0, sector 0 holds an MBR of one partition of that type over the volume. False on failure.
bool WriteSparseDisk(const std::string& path, const std::vector<uint8_t>& volume, uint64_t at, uint64_t bytes,
                     uint8_t partitionType);
// A fresh, empty temporary folder.
std::string MakeTempDir();
// Reads a whole file; empty on failure.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data);

// A copy of a fixture volume (a bare NTFS or FAT32 image) whose allocation map cannot be loaded: MFT record 6
// ($Bitmap) with the signature "BAAD", or the first sector of both FATs zeroed. Empty on failure.
std::string CopyFixtureLosingMap(const std::string& name);
// Where the FAT of an exFAT volume image lies, in bytes: {offset, length}; {0, 0} when it is not exFAT.
std::pair<uint64_t, uint64_t> ExfatFatBytes(const std::string& path);
