// Reading an NTFS tree back out of the results store, for the tree tests.
#pragma once

#include <map>
#include <string>

#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

namespace ntfs_test {

struct Entry {
    uint8_t kind = 0;
    uint8_t state = 0;
    uint64_t size = 0;
    FileRecord record;
};

// Every folder and file below node, by path ("A/b.txt"); a folder path ends with '/'.
inline void CollectTree(const ResultsStore& tree, uint32_t node, const std::string& prefix,
                        std::map<std::string, Entry>* out) {
    for (uint32_t e = 0; e < tree.FileCount(node); ++e) {
        const ListedFile f = tree.File(node, e);
        (*out)[prefix + f->name] = {f->kind, f->state, f->size, *f};
    }
    for (uint32_t row = 0; row < tree.ChildCount(node); ++row) {
        const uint32_t child = tree.ChildAt(node, row);
        const FileRecord* r = tree.Record(child);
        const std::string path = prefix + r->name + "/";
        (*out)[path] = {r->kind, r->state, r->size, *r};
        CollectTree(tree, child, path, out);
    }
}

// A store with a "ROOT" node for the NTFS volume in slot; the tree built beneath it.
struct BuiltTree {
    ResultsStore store;
    uint32_t root = 0;
    uint64_t result = 0;
    std::map<std::string, Entry> entries;
};

inline void BuildTree(ScanContext& ctx, int slot, BuiltTree* t) {
    FileRecord root;
    root.name = "ROOT";
    root.kind = KIND_NTFS_ROOT;
    root.deviceIndex = uint8_t(slot + 1);
    t->root = t->store.AddTopLevel(root);
    ctx.g_scanState = WORKER_RUNNING;
    t->result = BuildNtfsTree(t->store, ctx, slot, t->root);
    t->entries.clear();
    CollectTree(t->store, t->root, "", &t->entries);
}

}  // namespace ntfs_test
