// Synthetic NTFS structures for the NTFS tests: FILE records with their attributes and update sequence, and small
// volumes in memory (boot sector, MFT, data clusters) wired into a scan context slot. Real volumes come from the
// mkntfs fixtures; these cover what no tool writes on purpose (cycles of parents, chains 600 deep, damaged runs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/records.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"

namespace ntfs_test {

constexpr uint16_t USN = 0x0001;
constexpr uint32_t USA_OFFSET = 0x30;

inline std::vector<uint8_t> Utf16(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    return out;
}

// Mapping pairs for a list of (lcn, clusters) runs; lcn ~0 makes a sparse hole. Widths are the smallest that hold
// the value (signed for steps), as mkntfs writes them.
struct Run {
    uint64_t lcn;
    uint64_t clusters;
};
constexpr uint64_t HOLE = ~uint64_t(0);

inline unsigned UnsignedWidth(uint64_t v) {
    unsigned w = 1;
    while (w < 8 && (v >> (8 * w))) ++w;
    return w;
}
inline unsigned SignedWidth(int64_t v) {
    for (unsigned w = 1; w < 8; ++w) {
        int64_t lo = -(int64_t(1) << (8 * w - 1)), hi = (int64_t(1) << (8 * w - 1)) - 1;
        if (v >= lo && v <= hi) return w;
    }
    return 8;
}
inline std::vector<uint8_t> EncodeRuns(const std::vector<Run>& runs) {
    std::vector<uint8_t> out;
    int64_t prev = 0;
    for (const Run& r : runs) {
        const unsigned lw = UnsignedWidth(r.clusters);
        if (r.lcn == HOLE) {
            out.push_back(uint8_t(lw));
            for (unsigned i = 0; i < lw; ++i) out.push_back(uint8_t(r.clusters >> (8 * i)));
            continue;
        }
        const int64_t step = int64_t(r.lcn) - prev;
        const unsigned ow = SignedWidth(step);
        out.push_back(uint8_t(lw | (ow << 4)));
        for (unsigned i = 0; i < lw; ++i) out.push_back(uint8_t(r.clusters >> (8 * i)));
        for (unsigned i = 0; i < ow; ++i) out.push_back(uint8_t(uint64_t(step) >> (8 * i)));
        prev = int64_t(r.lcn);
    }
    out.push_back(0);
    return out;
}

// One 1024-byte FILE record, built attribute by attribute; Finish() writes the end marker and the update sequence.
class RecordBuilder {
  public:
    explicit RecordBuilder(uint32_t number, uint16_t flags = 1) : rec_(1024, 0) {
        std::memcpy(rec_.data(), "FILE", 4);
        uint8_t* r = rec_.data();
        WriteLe<uint16_t>(r, FILE_USA_OFFSET, USA_OFFSET);
        WriteLe<uint16_t>(r, FILE_USA_COUNT, 3);
        WriteLe<uint16_t>(r, FILE_SEQUENCE_NUMBER, 1);
        PutLe16(&rec_[0x12], 1);  // link count
        WriteLe<uint16_t>(r, FILE_FIRST_ATTRIBUTE, 0x38);
        WriteLe(r, FILE_FLAGS, flags);
        PutLe32(&rec_[0x1C], 1024);  // bytes allocated to the record
        WriteLe(r, FILE_RECORD_NUMBER, number);
        pos_ = 0x38;
    }

    RecordBuilder& Attribute(uint32_t type, const std::vector<uint8_t>& value, const std::string& name = "") {
        const uint32_t nameBytes = uint32_t(name.size() * 2);
        const uint32_t valueOffset = (ATTR_RESIDENT_BYTES + nameBytes + 7) & ~7u;
        const uint32_t length = (valueOffset + uint32_t(value.size()) + 7) & ~7u;
        uint8_t* a = &rec_[pos_];
        WriteLe(a, ATTR_TYPE, type);
        WriteLe(a, ATTR_LENGTH, length);
        WriteLe<uint8_t>(a, ATTR_NON_RESIDENT, 0);
        WriteLe(a, ATTR_NAME_LENGTH, uint8_t(name.size()));
        WriteLe<uint16_t>(a, ATTR_NAME_OFFSET, ATTR_RESIDENT_BYTES);
        PutLe16(a + 0x0E, id_++);  // attribute id
        WriteLe(a, ATTR_VALUE_LENGTH, uint32_t(value.size()));
        WriteLe(a, ATTR_VALUE_OFFSET, uint16_t(valueOffset));
        auto n = Utf16(name);
        std::copy(n.begin(), n.end(), a + ATTR_RESIDENT_BYTES);
        std::copy(value.begin(), value.end(), a + valueOffset);
        pos_ += length;
        return *this;
    }

    RecordBuilder& FileName(uint64_t parent, const std::string& name, uint8_t nameSpace = 1, bool directory = false,
                            uint64_t times = 0x01D0000000000000ull, uint64_t realSize = 0) {
        std::vector<uint8_t> v(0x42 + name.size() * 2, 0);
        PutLe64(&v[0x00], parent | (uint64_t(1) << 48));
        for (int i = 0; i < 4; ++i) PutLe64(&v[0x08 + 8 * i], times + i);
        PutLe64(&v[0x30], realSize);
        PutLe32(&v[0x38], directory ? 0x10000000u : 0x20u);
        v[0x40] = uint8_t(name.size());
        v[0x41] = nameSpace;
        auto n = Utf16(name);
        std::copy(n.begin(), n.end(), v.begin() + 0x42);
        return Attribute(ATTR_FILE_NAME, v);
    }

    RecordBuilder& StandardInformation() { return Attribute(ATTR_STANDARD_INFORMATION, std::vector<uint8_t>(0x48, 0)); }

    RecordBuilder& NonResident(uint32_t type, const std::vector<Run>& runs, uint64_t lastVcn, uint64_t allocated,
                               uint64_t real, uint16_t flags = 0, const std::string& name = "", uint64_t startVcn = 0) {
        return NonResidentRaw(type, EncodeRuns(runs), startVcn, lastVcn, allocated, real, real, flags, name);
    }

    RecordBuilder& NonResidentRaw(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t startVcn, uint64_t lastVcn,
                                  uint64_t allocated, uint64_t real, uint64_t initialized, uint16_t flags = 0,
                                  const std::string& name = "") {
        const uint32_t nameBytes = uint32_t(name.size() * 2);
        const uint32_t runsOffset = (ATTR_NON_RESIDENT_BYTES + nameBytes + 7) & ~7u;
        const uint32_t length = (runsOffset + uint32_t(pairs.size()) + 7) & ~7u;
        uint8_t* a = &rec_[pos_];
        WriteLe(a, ATTR_TYPE, type);
        WriteLe(a, ATTR_LENGTH, length);
        WriteLe<uint8_t>(a, ATTR_NON_RESIDENT, 1);
        WriteLe(a, ATTR_NAME_LENGTH, uint8_t(name.size()));
        WriteLe<uint16_t>(a, ATTR_NAME_OFFSET, ATTR_NON_RESIDENT_BYTES);
        WriteLe(a, ATTR_FLAGS, flags);
        PutLe16(a + 0x0E, id_++);  // attribute id
        WriteLe(a, ATTR_START_VCN, startVcn);
        WriteLe(a, ATTR_LAST_VCN, lastVcn);
        WriteLe(a, ATTR_RUNS_OFFSET, uint16_t(runsOffset));
        WriteLe(a, ATTR_ALLOCATED_SIZE, allocated);
        WriteLe(a, ATTR_REAL_SIZE, real);
        WriteLe(a, ATTR_INITIALIZED_SIZE, initialized);
        auto n = Utf16(name);
        std::copy(n.begin(), n.end(), a + ATTR_NON_RESIDENT_BYTES);
        std::copy(pairs.begin(), pairs.end(), a + runsOffset);
        pos_ += length;
        return *this;
    }

    // The offset the next attribute will take.
    uint32_t Position() const { return pos_; }

    std::vector<uint8_t> Finish() {
        PutLe32(&rec_[pos_], ATTR_END);
        PutLe32(&rec_[0x18], pos_ + 8);
        std::vector<uint8_t> out = rec_;
        Protect(out);
        return out;
    }

    // Writes the update sequence into a record laid out in plain form.
    static void Protect(std::vector<uint8_t>& r) {
        PutLe16(&r[USA_OFFSET], USN);
        std::memcpy(&r[USA_OFFSET + 2], &r[0x1FE], 2);
        std::memcpy(&r[USA_OFFSET + 4], &r[0x3FE], 2);
        PutLe16(&r[0x1FE], USN);
        PutLe16(&r[0x3FE], USN);
    }

  private:
    std::vector<uint8_t> rec_;
    uint32_t pos_;
    uint16_t id_ = 0;
};

// A small NTFS volume in memory: 512-byte sectors, clusters of spc sectors, the MFT at mftLcn in the clusters
// given by mftRuns (default: one run). Records are placed in order; record 0 is $MFT and is made by Build().
struct Volume {
    uint32_t spc = 8;
    uint64_t sectors = 8192;  // 4 MiB
    uint64_t mftLcn = 16;
    std::vector<Run> mftRuns;                   // empty: one run at mftLcn long enough for the records
    std::vector<std::vector<uint8_t>> records;  // index = record number; empty vectors are left as zeros
    std::vector<uint8_t> disk;

    uint64_t ClusterBytes() const { return uint64_t(spc) * 512; }

    // The disk image with boot sector, $MFT record and every record and data placed.
    void Build(uint64_t mftRecordCount = 0) {
        if (mftRecordCount == 0) mftRecordCount = std::max<uint64_t>(records.size(), 16);
        const uint64_t mftBytes = mftRecordCount * 1024;
        const uint64_t clusters = (mftBytes + ClusterBytes() - 1) / ClusterBytes();
        if (mftRuns.empty()) mftRuns = {{mftLcn, clusters}};
        disk.assign(sectors * 512, 0);
        uint8_t* b = disk.data();
        b[0] = 0xEB;
        b[1] = 0x52;
        b[2] = 0x90;
        std::memcpy(b + 3, "NTFS    ", 8);
        WriteLe<uint16_t>(b, BPB_BYTES_PER_SECTOR, 512);
        WriteLe<uint8_t>(b, BPB_SECTORS_PER_CLUSTER, uint8_t(spc));
        WriteLe<uint8_t>(b, BPB_MEDIA, 0xF8);
        WriteLe(b, NTFS_DRIVE_FIELDS, NTFS_DRIVE_FIELDS_VALUE);
        WriteLe<uint64_t>(b, NTFS_TOTAL_SECTORS, sectors - 1);
        WriteLe<uint64_t>(b, NTFS_MFT_CLUSTER, mftRuns[0].lcn);
        WriteLe<uint64_t>(b, NTFS_MIRROR_CLUSTER, 2);
        WriteLe<uint8_t>(b, NTFS_RECORD_SIZE, 0xF6);  // 2^10-byte records
        WriteLe<uint8_t>(b, NTFS_INDEX_SIZE, 1);
        WriteLe(b, BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);

        uint64_t runClusters = 0;
        for (const Run& r : mftRuns) runClusters += r.clusters;
        if (records.empty()) records.resize(1);
        records[0] = RecordBuilder(0)
                         .StandardInformation()
                         .FileName(5, "$MFT", 3)
                         .NonResident(ATTR_DATA, mftRuns, runClusters - 1, runClusters * ClusterBytes(), mftBytes)
                         .Finish();
        for (size_t i = 0; i < records.size(); ++i)
            if (!records[i].empty()) PlaceRecord(i, records[i]);
    }

    // Byte offset on the disk of MFT byte `at`, following mftRuns.
    uint64_t MftByteOffset(uint64_t at) const {
        for (const Run& r : mftRuns) {
            const uint64_t bytes = r.clusters * ClusterBytes();
            if (at < bytes) return r.lcn * ClusterBytes() + at;
            at -= bytes;
        }
        return ~uint64_t(0);
    }

    void PlaceRecord(uint64_t index, const std::vector<uint8_t>& rec) {
        for (uint64_t half = 0; half < 2; ++half) {
            const uint64_t off = MftByteOffset(index * 1024 + half * 512);
            if (off + 512 <= disk.size()) std::memcpy(&disk[off], rec.data() + half * 512, 512);
        }
    }

    void PutData(uint64_t lcn, const std::vector<uint8_t>& bytes) {
        std::memcpy(&disk[lcn * ClusterBytes()], bytes.data(), bytes.size());
    }

    std::shared_ptr<Device> MakeDevice() const { return Device::FromMemory(disk, 512); }

    // Wires the volume into slot: device, NTFS partition entry and boot-sector copy; device index slot + 1.
    void Attach(ScanContext& ctx, int slot, std::shared_ptr<const Device> dev = nullptr) const {
        if (!dev) dev = MakeDevice();
        DeviceRecord& d = ctx.g_devices[slot];
        d.handle = dev;
        d.size = dev->Size();
        d.geometry.bytesPerSector = 512;
        d.kind = DEVICE_VOLUME;
        PartitionEntry p;
        p.fsType = 0x07;
        p.firstSector = 0;
        p.sectorCount = sectors;
        ctx.g_partitions[slot] = p;
        std::array<uint8_t, 512> boot;
        std::memcpy(boot.data(), disk.data(), 512);
        ctx.g_bootSectors[slot] = boot;
        ctx.g_deviceIndex = uint8_t(slot + 1);
    }
};

// Deterministic bytes for file content.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

}  // namespace ntfs_test
