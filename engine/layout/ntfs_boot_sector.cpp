/*
 * Converts between an NTFS record size in bytes and the boot sector's size byte, which holds
 * either a negative power-of-two exponent or a count of clusters.
 */
#include "engine/layout/ntfs_boot_sector.h"

#include <bit>

uint64_t DecodeNtfsRecordSize(uint8_t value, uint64_t clusterBytes) {
    const int8_t v = int8_t(value);
    if (v < 0) {
        if (v > -9 || v < -16) return 0;
        return uint64_t(1) << unsigned(-v);
    }
    return uint64_t(v) * clusterBytes;
}

uint8_t EncodeNtfsRecordSize(uint64_t recordBytes, uint64_t clusterBytes) {
    if (clusterBytes == 0 || clusterBytes > recordBytes) return uint8_t(256 - std::countr_zero(recordBytes));
    return uint8_t(recordBytes / clusterBytes);
}
