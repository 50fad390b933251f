// Shared by the validator tests: fixture images opened as devices, and field pokes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace validator_test {

// A fixture image as a device record. bytesPerSector overrides the image's 512 for volumes made with larger
// logical sectors (mkfs.vfat -S 4096), as a 4Kn disk would report them.
inline DeviceRecord OpenImage(const std::string& name, uint32_t bytesPerSector = 512) {
    DeviceRecord rec;
    std::string error;
    rec.handle = Device::Open(FixturePath(name), &error);
    EXPECT_TRUE(rec.handle) << error;
    if (!rec.handle) return rec;
    rec.size = rec.handle->Size();
    rec.geometry = rec.handle->Geometry();
    rec.geometry.bytesPerSector = bytesPerSector;
    return rec;
}

// A device over bytes in memory, with the given sector size.
inline DeviceRecord MemoryDevice(std::vector<uint8_t> bytes, uint32_t bytesPerSector = 512) {
    DeviceRecord rec;
    rec.handle = Device::FromMemory(std::move(bytes), bytesPerSector);
    rec.size = rec.handle->Size();
    rec.geometry = rec.handle->Geometry();
    return rec;
}

inline std::vector<uint8_t> ReadBytes(const DeviceRecord& dev, uint64_t offset, size_t length) {
    std::vector<uint8_t> buf(length);
    EXPECT_TRUE(dev.handle->ReadExact(buf.data(), length, offset)) << "read at " << offset;
    return buf;
}

inline void PokeLE(std::vector<uint8_t>& buf, size_t off, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) buf.at(off + i) = uint8_t(value >> (8 * i));
}

}  // namespace validator_test
