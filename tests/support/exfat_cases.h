// Damaged and crafted copies of exfat.img, made at test time by poking its root directory: a folder whose entry
// set claims more clusters than it has, and folders that more than one entry set leads to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes written over a copy of a fixture; `before` is what must stand there first, so that a fixture made again
// with other offsets fails loudly rather than patching the wrong bytes.
struct FixturePoke {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> before;
};

struct ExfatCase {
    const char* why;
    std::vector<FixturePoke> pokes;
    // Entry sets (offsets of their file entries) whose SetChecksum is computed again after the pokes.
    std::vector<uint64_t> resum;
    // Manifest paths that cannot come back (their directory lies inside a crafted folder's extent).
    std::vector<std::string> lost;
    // Files the scan lists in Undelete Quick; 0: not pinned.
    uint64_t found = 0;
};

// The cases; each leaves the files of exfat.manifest in place.
std::vector<ExfatCase> ExfatCases();

// A copy of the fixture with the pokes applied and the sets re-summed; empty when a `before` does not match.
std::string PatchedFixture(const std::string& name, const std::vector<FixturePoke>& pokes,
                           const std::vector<uint64_t>& resum = {});
