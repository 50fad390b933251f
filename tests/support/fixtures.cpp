/*
 * Builds test inputs from the fixture images: paths to unpacked images and manifests, a manifest
 * parser, a self-contained SHA-256, and temporary copies of images that are sparse, patched or
 * assembled from several fixtures. Every temporary folder comes from MakeTempDir, which records it
 * in a process-wide registry that deletes it when the process that made it exits. MakeDiskImage is
 * the common writer behind AssembleDiskFixture and CopyFixtureZeroing. It sizes the file first,
 * then lays the pieces in, then zeroes sectors, so each later step overrides the earlier ones. The
 * sparse writers skip all-zero chunks and rely on the sized file already reading as zeros there.
 */
#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/bytes.h"

std::string FixturePath(const std::string& name) {
    return std::string(KAVRO_FIXTURE_DIR) + "/" + name;
}
std::string FixtureSourcePath(const std::string& name) {
    return std::string(KAVRO_FIXTURE_SOURCE_DIR) + "/" + name;
}

// A missing manifest gives an empty list. Blank lines, lines starting with '#' and lines of fewer
// than four tab-separated fields are skipped. A size field that is not a number makes std::stoull
// throw.
std::vector<ManifestEntry> LoadManifest(const std::string& name) {
    std::vector<ManifestEntry> out;
    std::ifstream in(FixtureSourcePath(name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        if (f.size() < 4) continue;
        ManifestEntry e;
        e.path = f[0];
        e.deleted = f[1] == "deleted";
        e.size = std::stoull(f[2]);
        e.sha256 = f[3];
        // An entry is intact unless a fifth field is exactly "damaged", so four-field lines are
        // intact.
        e.intact = f.size() < 5 || f[4] != "damaged";
        out.push_back(e);
    }
    return out;
}

namespace {

// The SHA-256 round constants, indexed by round in Compress.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, because a shift by 32 is undefined; the callers pass 2 to 25.
uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Update buffers input in block and compresses each full 64 bytes into h, and total counts message
// bytes for the final length field. Hex pads and finishes, which changes the state, so it is
// called once per hash.
struct Sha256 {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64];
    size_t used = 0;
    uint64_t total = 0;

    void Compress(const uint8_t* p) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (p[4 * i] << 24) | (p[4 * i + 1] << 16) | (p[4 * i + 2] << 8) | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // Fills the partial block first, so input need not come in 64-byte multiples. With used 60 and
    // n 10, it takes 4, compresses, then keeps 6 with used 6.
    void Update(const uint8_t* p, size_t n) {
        total += n;
        while (n) {
            size_t take = std::min(n, 64 - used);
            std::memcpy(block + used, p, take);
            used += take;
            p += take;
            n -= take;
            if (used == 64) {
                Compress(block);
                used = 0;
            }
        }
    }
    std::string Hex() {
        // The bit length is taken before padding, because the padding Updates also add to total.
        uint64_t bits = total * 8;
        uint8_t pad = 0x80;
        Update(&pad, 1);
        uint8_t zero = 0;
        while (used != 56) Update(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
        Update(len, 8);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (uint32_t v : h)
            for (int i = 7; i >= 0; --i) s.push_back(digits[(v >> (4 * i)) & 15]);
        return s;
    }
};

}  // namespace

std::string Sha256Hex(const void* data, size_t length) {
    Sha256 s;
    s.Update(static_cast<const uint8_t*>(data), length);
    return s.Hex();
}

// Reads 64 KiB at a time, and the last short read still hashes its gcount bytes. An unopenable
// file gives an empty string rather than a 64-digit hash.
std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Sha256 s;
    std::array<char, 1 << 16> buf;
    while (in) {
        in.read(buf.data(), buf.size());
        s.Update(reinterpret_cast<const uint8_t*>(buf.data()), size_t(in.gcount()));
    }
    return s.Hex();
}

namespace {

// Every temporary folder a test process makes is removed when that process ends, so repeated runs do not fill the
// disk with image copies. Only the process that made a folder removes it (a forked death-test child must not).
class TempDirRegistry {
  public:
    void Add(const std::string& dir) {
        std::lock_guard<std::mutex> lock(mutex_);
        dirs_.push_back(dir);
    }
    ~TempDirRegistry() {
        if (getpid() != owner_) return;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        for (const std::string& d : dirs_) std::filesystem::remove_all(d, ec);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> dirs_;
    // Taken when the registry is built on the first MakeTempDir call. A forked child keeps this
    // value while its own pid differs.
    pid_t owner_ = getpid();
};

TempDirRegistry& TempDirs() {
    // Built on first use and destroyed at normal process exit, which is when the folders are
    // removed.
    static TempDirRegistry registry;
    return registry;
}

}  // namespace

std::string MakeTempDir() {
    std::string tmpl =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/kavro-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy. On
    // failure the result is empty and nothing is registered.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return {};
    TempDirs().Add(buf.data());
    return buf.data();
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

// Copies in 1 MiB blocks and clears each byte whose offset is in [zeroFrom, zeroFrom + zeroBytes).
// For example, zeroFrom 1000 with zeroBytes 24 clears offsets 1000 to 1023.
std::string SparseCopyFixtureWithZeros(const std::string& name, uint64_t zeroFrom, uint64_t zeroBytes) {
    const std::string path = MakeTempDir() + "/" + name;
    std::ifstream in(FixturePath(name), std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    if (!in || !out) return {};
    std::vector<char> block(1 << 20);
    uint64_t at = 0;
    // The read fails on the last, short block, but gcount still holds its bytes, so the second
    // test lets that block through.
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
        const uint64_t n = uint64_t(in.gcount());
        for (uint64_t i = 0; i < n; ++i)
            if (at + i >= zeroFrom && at + i - zeroFrom < zeroBytes) block[i] = 0;
        // An all-zero block is not written: seeking past it leaves a hole.
        if (std::all_of(block.begin(), block.begin() + std::ptrdiff_t(n), [](char c) { return c == 0; }))
            out.seekp(std::streamoff(at + n));
        else
            out.write(block.data(), std::streamsize(n));
        at += n;
    }
    if (at == 0) return {};
    out.seekp(std::streamoff(at) - 1);
    out.put(0);
    return out ? path : std::string();
}

std::string CopyFixtureToTemp(const std::string& name) {
    std::string dir = MakeTempDir();
    std::string dst = dir + "/" + name;
    std::vector<uint8_t> data = ReadWholeFile(FixturePath(name));
    // An empty fixture is also treated as a failure.
    if (data.empty() || !WriteWholeFile(dst, data)) return {};
    return dst;
}

std::string MakeDiskImage(uint64_t size, const std::vector<ImagePiece>& pieces,
                          const std::vector<uint64_t>& zeroedSectors) {
    const std::string dir = MakeTempDir();
    if (dir.empty()) return {};
    const std::string path = dir + "/disk.img";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return {};
    // ftruncate makes the whole image read as zeros before any piece is laid in. A failure is kept
    // in ok and the work goes on.
    bool ok = ftruncate(fileno(out), off_t(size)) == 0;
    std::vector<char> chunk(1 << 16);
    for (const ImagePiece& piece : pieces) {
        const int in = open(FixturePath(piece.fixture).c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ok = false;
            break;
        }
        // Only non-zero chunks are written, so the image stays as sparse as its fixtures; the holes of a sparse
        // fixture are passed over unread.
        uint64_t done = 0;
        // A length of 0 means the whole fixture, and the loop then ends when SEEK_DATA or pread
        // finds nothing more.
        while (piece.length == 0 || done < piece.length) {
            const off_t data = lseek(in, off_t(done), SEEK_DATA);
            if (data < 0) break;  // only a hole is left
            // Rounds the data offset down to a chunk boundary, and max keeps done from moving
            // backwards. With done 0 and data at 200000, done becomes 196608, the start of the
            // fourth 64 KiB chunk.
            done = std::max(done, uint64_t(data) / chunk.size() * chunk.size());
            if (piece.length != 0 && done >= piece.length) break;
            const ssize_t got = pread(in, chunk.data(), chunk.size(), off_t(done));
            if (got <= 0) break;
            size_t n = size_t(got);
            // Clips the last chunk to the piece: a length of 100000 with done 65536 leaves n at
            // 34464.
            if (piece.length != 0 && done + n > piece.length) n = size_t(piece.length - done);
            bool zero = std::all_of(chunk.begin(), chunk.begin() + std::ptrdiff_t(n), [](char c) { return c == 0; });
            if (!zero) ok &= pwrite(fileno(out), chunk.data(), n, off_t(piece.offset + done)) == ssize_t(n);
            done += n;
        }
        close(in);
    }
    // Sectors are zeroed after every piece, so they override what the pieces laid in.
    const std::array<char, 512> zeros{};
    for (uint64_t sector : zeroedSectors)
        ok &= pwrite(fileno(out), zeros.data(), zeros.size(), off_t(sector * 512)) == ssize_t(zeros.size());
    ok &= std::fclose(out) == 0;
    return ok ? path : std::string();
}

bool WriteSparseDisk(const std::string& path, const std::vector<uint8_t>& volume, uint64_t at, uint64_t bytes,
                     uint8_t partitionType) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(bytes)) == 0;
    if (partitionType != 0) {
        std::array<uint8_t, 512> mbr{};
        // The first of the four partition entries. Its status byte stays 0, so the entry is not
        // bootable.
        uint8_t* e = mbr.data() + 0x1BE;
        e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = 0xFF;  // CHS out of range: the LBA fields hold the place
        e[4] = partitionType;
        // Start and count are in 512-byte sectors, so at 1048576 gives 2048.
        PutLe32(e + 8, uint32_t(at / 512));
        PutLe32(e + 12, uint32_t(volume.size() / 512));
        mbr[510] = 0x55, mbr[511] = 0xAA;
        ok = ok && pwrite(fd, mbr.data(), mbr.size(), 0) == ssize_t(mbr.size());
    }
    constexpr size_t CHUNK = 1 << 16;
    // A failed write stops the loop. All-zero 64 KiB chunks stay as holes from the ftruncate.
    for (size_t i = 0; ok && i < volume.size(); i += CHUNK) {
        const size_t n = std::min(CHUNK, volume.size() - i);
        if (std::all_of(volume.begin() + ptrdiff_t(i), volume.begin() + ptrdiff_t(i + n),
                        [](uint8_t b) { return b == 0; }))
            continue;
        ok = pwrite(fd, volume.data() + i, n, off_t(at + i)) == ssize_t(n);
    }
    ok &= close(fd) == 0;
    return ok;
}

std::string AssembleDiskFixture(const std::string& name, const std::vector<uint64_t>& zeroedSectors) {
    // Cuts off the extension, so "gpt_disk.img" looks for "gpt_disk.manifest".
    const std::string stem = name.substr(0, name.rfind('.'));
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(FixturePath(name), ec);
    if (ec) return {};
    // The disk fixture itself is the first piece, whole at offset 0, and the partition volumes are
    // laid over it.
    std::vector<ImagePiece> pieces{{name, 0, 0}};
    std::ifstream manifest(FixtureSourcePath(stem + ".manifest"));
    for (std::string line; std::getline(manifest, line);) {
        // #partition<TAB>number<TAB>start<TAB>count<TAB>type<TAB>VOLUME.manifest
        if (line.rfind("#partition\t", 0) != 0) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
        if (f.size() != 6 || f[5].size() <= 9) return {};
        // The last field must end in ".manifest" (nine characters), which is replaced by ".img":
        // "fat32.manifest" becomes "fat32.img".
        const std::string volume = f[5].substr(0, f[5].size() - 9) + ".img";
        // Start and count are in sectors, so the volume goes at start*512 and is cut to the
        // partition's size.
        pieces.push_back({volume, std::stoull(f[2]) * 512, std::stoull(f[3]) * 512});
    }
    // A manifest with no "#partition" line is a failure.
    if (pieces.size() < 2) return {};
    return MakeDiskImage(size, pieces, zeroedSectors);
}

std::string CopyFixtureZeroing(const std::string& name, const std::vector<uint64_t>& zeroedSectors) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(FixturePath(name), ec);
    if (ec) return {};
    return MakeDiskImage(size, {{name, 0, 0}}, zeroedSectors);
}

namespace {

// Reads width bytes little-endian from at, and bytes past the end count as zero. {0x00, 0x02} with
// width 2 gives 512.
uint64_t LeBytes(const std::vector<uint8_t>& b, size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width && at + i < b.size(); ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::string CopyFixtureLosingMap(const std::string& name) {
    const std::string copy = CopyFixtureToTemp(name);
    if (copy.empty()) return {};
    std::vector<uint8_t> image = ReadWholeFile(copy);
    if (image.size() < 512) return {};
    if (std::memcmp(image.data() + 3, "NTFS    ", 8) == 0) {
        const uint64_t bps = LeBytes(image, 11, 2), spc = image[13];
        const int8_t n = int8_t(image[64]);
        // A negative byte at offset 64 gives the record size as 2 to the power of its negation;
        // otherwise it is a count of clusters. 0xF6 is -10, which gives 1024 bytes.
        const uint64_t recordBytes = n < 0 ? uint64_t(1) << -n : uint64_t(n) * spc * bps;
        // The MFT cluster number at byte 48 times the cluster size, plus six records. With
        // 512-byte sectors, 8 sectors per cluster, the MFT at cluster 4 and 1024-byte records,
        // this is 16384 + 6144 = 22528.
        const uint64_t at = LeBytes(image, 48, 8) * spc * bps + 6 * recordBytes;
        if (at + 4 > image.size() || std::memcmp(image.data() + at, "FILE", 4) != 0) return {};
        std::memcpy(image.data() + at, "BAAD", 4);
    } else if (std::memcmp(image.data() + 82, "FAT32   ", 8) == 0) {
        // The reserved sector count at byte 14 places the first FAT, and the sectors per FAT at
        // byte 36 place the second FAT right after it.
        const uint64_t bps = LeBytes(image, 11, 2), reserved = LeBytes(image, 14, 2);
        const uint64_t fatSectors = LeBytes(image, 36, 4);
        for (uint64_t sector : {reserved, reserved + fatSectors}) {
            if ((sector + 1) * bps > image.size()) return {};
            std::memset(image.data() + sector * bps, 0, bps);
        }
    } else {
        return {};
    }
    return WriteWholeFile(copy, image) ? copy : std::string();
}

std::pair<uint64_t, uint64_t> ExfatFatBytes(const std::string& path) {
    std::vector<uint8_t> boot(512);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(boot.data()), 512) || std::memcmp(boot.data() + 3, "EXFAT   ", 8) != 0)
        return {0, 0};
    // Byte 108 holds the bytes per sector as a power of two, so 9 gives 512.
    const uint64_t bps = uint64_t(1) << boot[108];
    // Offset and length are stored in sectors at bytes 80 and 84 and are scaled to bytes: an
    // offset of 2048 gives 1048576.
    return {LeBytes(boot, 80, 4) * bps, LeBytes(boot, 84, 4) * bps};
}
