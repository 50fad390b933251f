#include "tests/support/exfat_cases.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fixtures.h"

namespace {

// exfat.img (tests/fixtures/exfat.manifest): 4 KiB clusters, the heap at byte 0x200000 (cluster 2), the root
// directory in cluster 5 at 0x203000.
constexpr uint64_t ORPHAN_PARENT_SET = 0x203240;  // OrphanParent's file entry; its directory is cluster 305
constexpr uint64_t ORPHAN_PARENT_VALID_LENGTH = ORPHAN_PARENT_SET + 32 + 8;
constexpr uint64_t ORPHAN_PARENT_DATA_LENGTH = ORPHAN_PARENT_SET + 32 + 24;
constexpr uint64_t ROOT_FREE = 0x2034E0;  // the first free entry of the root, after Frag's set
constexpr uint64_t ROOT_END = 0x204000;
constexpr uint32_t DOCS_CLUSTER = 291;           // Docs: one cluster, no FAT chain
constexpr uint32_t THREE_HUNDRED_CLUSTER = 319;  // "Three Hundred": 300 files, 8 clusters through the FAT
constexpr uint64_t THREE_HUNDRED_BYTES = 32768;

std::vector<uint8_t> Le(uint64_t v, int width) {
    std::vector<uint8_t> out;
    for (int i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// The SetChecksum over count entries as written in use, the checksum field left out.
uint16_t SetChecksum(const uint8_t* entries, size_t count) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count * 32; ++i) {
        if (i == 2 || i == 3) continue;
        const uint8_t b = i % 32 == 0 ? uint8_t(entries[i] | 0x80) : entries[i];
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

// An exFAT entry set as exfat-fuse writes it (file, stream, names), its checksum right; deleted: the in-use bits
// cleared, as a deletion leaves them.
std::vector<uint8_t> ExfatEntrySet(const std::u16string& name, uint32_t firstCluster, uint64_t length, bool folder,
                                   uint8_t flags, bool deleted) {
    const size_t nameEntries = (name.size() + 14) / 15;
    std::vector<uint8_t> e((2 + nameEntries) * 32, 0);
    e[0] = 0x85;
    e[1] = uint8_t(1 + nameEntries);
    e[4] = folder ? 0x10 : 0x20;
    uint8_t* s = &e[32];
    s[0] = 0xC0;
    s[1] = flags;
    s[3] = uint8_t(name.size());
    std::memcpy(s + 8, Le(length, 8).data(), 8);
    std::memcpy(s + 20, Le(firstCluster, 4).data(), 4);
    std::memcpy(s + 24, Le(length, 8).data(), 8);
    for (size_t i = 0; i < nameEntries; ++i) {
        uint8_t* n = &e[(2 + i) * 32];
        n[0] = 0xC1;
        for (size_t u = 0; u < 15 && i * 15 + u < name.size(); ++u) {
            n[2 + 2 * u] = uint8_t(name[i * 15 + u]);
            n[3 + 2 * u] = uint8_t(name[i * 15 + u] >> 8);
        }
    }
    const uint16_t sum = SetChecksum(e.data(), 2 + nameEntries);
    e[2] = uint8_t(sum);
    e[3] = uint8_t(sum >> 8);
    if (deleted)
        for (size_t i = 0; i < e.size(); i += 32) e[i] &= 0x7F;
    return e;
}

}  // namespace

std::vector<ExfatCase> ExfatCases() {
    std::vector<ExfatCase> cases;
    // One bad byte: OrphanParent's valid data length 0x1000 becomes 0x101000 (257 clusters, over the folders
    // after it); its data length and the set checksum stay as they were, so the checksum fails.
    cases.push_back({"one bad byte in a folder's valid data length", {{ORPHAN_PARENT_VALID_LENGTH + 2, {0x10}, {0}}}});
    cases.back().found = 343;
    // The same length written whole, both lengths and the checksum agreeing: the folder's own directory ends
    // after one cluster, and the folders that start inside its claimed extent are walked as themselves. The
    // orphan's directory lies inside that extent too, so its two deleted files have no folder to come back in.
    cases.push_back({"a crafted folder set claiming 257 clusters",
                     {{ORPHAN_PARENT_VALID_LENGTH, Le(0x101000, 8), Le(0x1000, 8)},
                      {ORPHAN_PARENT_DATA_LENGTH, Le(0x101000, 8), Le(0x1000, 8)}},
                     {ORPHAN_PARENT_SET},
                     {"OrphanParent/Orphaned/"}});
    // What a folder rename leaves behind: the old set, deleted, naming the live folder's cluster.
    const std::vector<uint8_t> oldDocs = ExfatEntrySet(u"Old Docs", DOCS_CLUSTER, 4096, true, 3, true);
    cases.push_back(
        {"a deleted set naming a live folder", {{ROOT_FREE, oldDocs, std::vector<uint8_t>(oldDocs.size())}}});
    cases.back().found = 343;
    // As many such sets as the root's free entries hold, all naming "Three Hundred".
    std::vector<uint8_t> many;
    for (int i = 1;; ++i) {
        const std::string label = "Old " + std::to_string(i);
        const std::vector<uint8_t> set = ExfatEntrySet(std::u16string(label.begin(), label.end()),
                                                       THREE_HUNDRED_CLUSTER, THREE_HUNDRED_BYTES, true, 1, true);
        if (ROOT_FREE + many.size() + set.size() > ROOT_END) break;
        many.insert(many.end(), set.begin(), set.end());
    }
    cases.push_back(
        {"a root full of deleted sets naming one live folder", {{ROOT_FREE, many, std::vector<uint8_t>(many.size())}}});
    cases.back().found = 343;
    return cases;
}

std::string PatchedFixture(const std::string& name, const std::vector<FixturePoke>& pokes,
                           const std::vector<uint64_t>& resum) {
    const std::string copy = CopyFixtureToTemp(name);
    if (copy.empty()) return {};
    std::vector<uint8_t> image = ReadWholeFile(copy);
    for (const FixturePoke& p : pokes) {
        if (p.offset > image.size() || p.bytes.size() > image.size() - p.offset) return {};
        if (!p.before.empty() && !std::equal(p.before.begin(), p.before.end(), image.begin() + long(p.offset)))
            return {};
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + long(p.offset));
    }
    for (uint64_t at : resum) {
        if (at + 64 > image.size()) return {};
        const size_t count = 1 + size_t(image[at + 1]);
        if (at + count * 32 > image.size()) return {};
        const uint16_t sum = SetChecksum(&image[at], count);
        image[at + 2] = uint8_t(sum);
        image[at + 3] = uint8_t(sum >> 8);
    }
    return WriteWholeFile(copy, image) ? copy : std::string();
}
