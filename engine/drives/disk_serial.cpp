#include "engine/drives/disk_serial.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/bytes.h"

namespace {

constexpr size_t IDENTIFY_SERIAL_OFFSET = IDENTIFY_SERIAL_WORD * 2;  // byte 20
constexpr size_t VPD_PAGE_HEADER = 4;                                // unit serial number page: header, then text
constexpr uint8_t VPD_UNIT_SERIAL_PAGE = 0x80;

// Blanks and control characters cut from both ends of a serial text.
std::string Trimmed(std::string s) {
    auto blank = [](char c) { return uint8_t(c) <= ' '; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && blank(s[b])) ++b;
    return s.substr(b);
}

std::string ReadSmallFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(limit));
    text.resize(size_t(in.gcount()));
    return text;
}

// Reading-order text (as HDIO_GET_IDENTITY hands it over) back into IDENTIFY words, high byte first.
std::array<uint16_t, IDENTIFY_WORDS> WordsFromReadingOrder(const uint8_t* raw) {
    std::array<uint16_t, IDENTIFY_WORDS> words{};
    for (size_t i = 0; i < IDENTIFY_WORDS; ++i) words[i] = Le16(raw + 2 * i);
    for (size_t i = 0; i < IDENTIFY_SERIAL_CHARS / 2; ++i) {
        const uint8_t* p = raw + IDENTIFY_SERIAL_OFFSET + 2 * i;
        words[IDENTIFY_SERIAL_WORD + i] = uint16_t(p[0] << 8 | p[1]);
    }
    return words;
}

// The sysfs folder of the whole disk that holds a block device node.
std::string SysfsDirOf(const struct stat& st) {
    const std::string dir =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    struct stat ps {};
    if (::stat((dir + "/partition").c_str(), &ps) == 0) return dir + "/..";
    return dir;
}

int32_t SerialOfBlockDescriptor(int fd, std::string* serial) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;  // an image file has no serial
    if (IdentifyViaAta(fd, serial)) return 1;
    return IdentifyViaSysfs(SysfsDirOf(st), serial);
}

}  // namespace

int32_t ExtractIdentifySerial(std::span<const uint16_t> words, char* text) {
    if (!text || words.size() < IDENTIFY_SERIAL_WORD + IDENTIFY_SERIAL_CHARS / 2) return 0;
    for (size_t i = 0; i < IDENTIFY_SERIAL_CHARS / 2; ++i) {
        const uint16_t w = words[IDENTIFY_SERIAL_WORD + i];
        text[2 * i] = char(w >> 8);
        text[2 * i + 1] = char(w & 0xFF);
    }
    text[IDENTIFY_SERIAL_CHARS] = 0;
    for (size_t i = IDENTIFY_SERIAL_CHARS - 1; i >= 1 && text[i] == ' '; --i) text[i] = 0;
    return 1;
}

int32_t StoreIdentifySerial(std::span<const uint16_t> words, std::string* serial) {
    char text[IDENTIFY_SERIAL_CHARS + 1];
    if (!serial || !ExtractIdentifySerial(words, text)) return 0;
    const char* p = text;
    while (*p == ' ') ++p;
    *serial = p;
    return 1;
}

int32_t IdentifyViaAta(int descriptor, std::string* serial) {
    if (descriptor < 0 || !serial) return 0;
    // The request fills 512 bytes: the IDENTIFY words, with the serial, firmware and model texts turned into
    // reading order by the kernel.
    std::array<uint8_t, IDENTIFY_WORDS * 2> raw{};
    if (::ioctl(descriptor, HDIO_GET_IDENTITY, raw.data()) != 0) return 0;
    const auto words = WordsFromReadingOrder(raw.data());
    std::string text;
    if (!StoreIdentifySerial(words, &text)) return 0;
    // Some bridges answer with NULs where the serial should be: that is no answer.
    text = Trimmed(text.c_str());
    if (text.empty()) return 0;
    *serial = text;
    return 1;
}

int32_t IdentifyViaSysfs(const std::string& blockDir, std::string* serial) {
    if (!serial) return 0;
    for (const char* name : {"/device/serial", "/serial"}) {
        std::string text = Trimmed(ReadSmallFile(blockDir + name, 256));
        if (!text.empty()) {
            *serial = text;
            return 1;
        }
    }
    // SCSI unit serial number page: byte 1 the page code, bytes 2-3 the length (big-endian), then the text.
    const std::string page = ReadSmallFile(blockDir + "/device/vpd_pg80", 4096);
    if (page.size() > VPD_PAGE_HEADER && uint8_t(page[1]) == VPD_UNIT_SERIAL_PAGE) {
        const size_t length = Be16(reinterpret_cast<const uint8_t*>(page.data()) + 2);
        const std::string text =
            Trimmed(page.substr(VPD_PAGE_HEADER, std::min(length, page.size() - VPD_PAGE_HEADER)).c_str());
        if (!text.empty()) {
            *serial = text;
            return 1;
        }
    }
    return 0;
}

int32_t GetDiskSerialNumber(const DeviceRecord& disk, std::string* serial) {
    if (!serial) return 0;
    if (disk.handle) {
        // Asked through the descriptor already open for reading; images and memory devices have no serial.
        const Device::Source source = disk.handle->source();
        if (source == Device::Source::IMAGE_FILE || source == Device::Source::MEMORY) return 0;
        return SerialOfBlockDescriptor(disk.handle->Descriptor(), serial);
    }
    if (disk.path.empty()) return 0;
    struct stat st {};
    if (::stat(disk.path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    const int fd = ::open(disk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return IdentifyViaSysfs(SysfsDirOf(st), serial);
    const int32_t result = SerialOfBlockDescriptor(fd, serial);
    ::close(fd);
    return result;
}

int32_t GetDiskSerialNumber(const ScanContext& ctx, uint32_t diskNumber, std::string* serial) {
    for (int slot = FIRST_DISK_SLOT; slot < SLOT_COUNT; ++slot) {
        const DeviceRecord& d = ctx.g_devices[size_t(slot)];
        if (d.Valid() && d.kind == DEVICE_DISK && d.diskNumber == diskNumber) return GetDiskSerialNumber(d, serial);
    }
    return 0;
}
