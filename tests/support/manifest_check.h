// What a recovery brought back of a fixture's manifest, matched by SHA-256.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// How many of a manifest's files a recovery must bring back (every live file with data and every deleted one whose
// data is intact, as FAT32 and exFAT trees do not list empty files; minus those `skip` names), and which of them
// (paths, deleted ones marked so) no recovered file matches by SHA-256.
struct ManifestCheck {
    size_t expected = 0;
    std::vector<std::string> missing;
};

// `recovered` is any set or map keyed by the recovered files' SHA-256.
template <class Hashes>
ManifestCheck CheckRecovered(const std::string& manifest, const Hashes& recovered,
                             const std::function<bool(const ManifestEntry&)>& skip = nullptr) {
    ManifestCheck check;
    for (const ManifestEntry& e : LoadManifest(manifest)) {
        if ((e.deleted && !e.intact) || e.size == 0 || (skip && skip(e))) continue;
        ++check.expected;
        if (!recovered.count(e.sha256)) check.missing.push_back(e.path + (e.deleted ? " (deleted)" : ""));
    }
    return check;
}
