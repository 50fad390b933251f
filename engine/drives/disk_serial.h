// The serial number of a physical disk, which a scan-results file uses to find its disk again.
//
// From the drive's ATA IDENTIFY data (HDIO_GET_IDENTITY) when the disk answers it, else from the serial sysfs
// gives (NVMe, virtio, USB and SCSI disks), else none. Only read-only descriptors are used: the disk's own, or
// one opened O_RDONLY for the request and closed before returning. An image file has no serial.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/scan_context.h"

constexpr size_t IDENTIFY_WORDS = 256;
constexpr size_t IDENTIFY_SERIAL_WORD = 10;  // words 10..19, each word's high byte first
constexpr size_t IDENTIFY_SERIAL_CHARS = 20;

// 1 with the serial stored, 0 when no source answered (serial left unchanged; the caller then identifies the
// disk by its path and size).
int32_t GetDiskSerialNumber(const DeviceRecord& disk, std::string* serial);
// The same for the physical disk of that number in the context's disk slots (26..53).
int32_t GetDiskSerialNumber(const ScanContext& ctx, uint32_t diskNumber, std::string* serial);

// HDIO_GET_IDENTITY on a block device's descriptor (the kernel hands the serial over in reading order).
int32_t IdentifyViaAta(int descriptor, std::string* serial);
// The serial a sysfs block-device folder (/sys/dev/block/MAJ:MIN or /sys/block/NAME) gives: device/serial,
// serial, or the unit serial number page device/vpd_pg80.
int32_t IdentifyViaSysfs(const std::string& blockDir, std::string* serial);

// IDENTIFY words 10..19 as text (high byte first, 20 characters and a terminating zero), with trailing blanks
// cut (position 0 is kept). text holds at least 21 bytes; 0 when it is null or fewer than 20 words are given.
int32_t ExtractIdentifySerial(std::span<const uint16_t> words, char* text);
// The extracted serial without its leading blanks (a serial of blanks only gives ""). 1, or 0 when extraction
// failed (serial unchanged).
int32_t StoreIdentifySerial(std::span<const uint16_t> words, std::string* serial);
