// What a recovery brought back of a fixture's manifest, matched by SHA-256.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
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

// The manifest's files (those CheckRecovered expects) that no file under root brings back with their bytes under
// their whole name: at their own path below root, or in a "DIR n" folder right below root (a later cluster of a
// removed folder's listing, which no entry names). A name taken twice in one folder is written as "(n)name".
inline std::vector<std::string> MissingByName(const std::string& manifest, const std::string& root) {
    namespace fs = std::filesystem;
    std::set<std::string> got;  // "sha256 path", and "sha256 DIR/name" for a file of a "DIR n" folder
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (!f.is_regular_file()) continue;
        const fs::path relative = fs::relative(f.path(), root);
        std::string name = f.path().filename().string();
        const std::string hash = Sha256OfFile(f.path().string());
        got.insert(hash + " " + relative.string());
        if (name[0] == '(' && name.find(')') != std::string::npos) name.erase(0, name.find(')') + 1);
        got.insert(hash + " " + (relative.parent_path() / name).string());
        if (relative.string().rfind("DIR ", 0) == 0) got.insert(hash + " DIR/" + name);
    }
    std::vector<std::string> missing;
    for (const ManifestEntry& e : LoadManifest(manifest)) {
        if ((e.deleted && !e.intact) || e.size == 0) continue;
        if (!got.count(e.sha256 + " " + e.path) &&
            !got.count(e.sha256 + " DIR/" + fs::path(e.path).filename().string()))
            missing.push_back(e.path);
    }
    return missing;
}
