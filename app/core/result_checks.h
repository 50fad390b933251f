// The check states of the results tree as the user sets them, and the totals of what is checked.
//
// The store holds one flag per node and one bit per file. The rule these functions keep: a node is checked
// exactly while it, one of its files or something below it is checked. Checking a node checks its whole subtree
// (every node and every file bit); checking a file checks its folder and every folder above it; unchecking the
// last checked thing of a folder unchecks that folder, and so on upward.
//
// GUI thread only, and only while no worker fills the store.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/results/results_store.h"

// The first top-level node of the store, made (kind KIND_RESULTS_ROOT) when there is none; its name becomes
// label. The scan worker inserts below it.
uint32_t EnsureResultsRoot(ResultsStore& store, const std::string& label);

// A tree click on a node, or a click on a folder's row: the node, its subtree and every file bit below it take
// the state; then the nodes above follow.
void SetNodeCheck(ResultsStore& store, uint32_t node, bool checked);
// A click on a file's row: the file's bit in its folder, then the folder itself and the nodes above it.
// Nothing when entry is not a file of folder.
void SetFileCheck(ResultsStore& store, uint32_t folder, uint32_t entry, bool checked);
// Walks up from start (or from its parent when startAtItem is false): a node is checked when the state carried
// from below is checked, or when one of its own file bits or one of its children is checked.
void UpdateParentChecks(ResultsStore& store, uint32_t start, bool checked, bool startAtItem);

// How much of a node's subtree is checked.
enum class CheckLevel { NONE, PARTIAL, FULL };
// FULL: the node, every file bit of it and every node below it with all their bits; NONE: the node is not
// checked; otherwise PARTIAL. Walks the subtree (no recursion).
CheckLevel SubtreeCheckLevel(const ResultsStore& store, uint32_t node);
// Every file bit of the node's list is set (true for an empty list).
bool AllCheckBits(const ResultsStore& store, uint32_t node);

// Additions that stop at the largest value instead of wrapping.
constexpr uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

struct CheckedTotals {
    uint64_t total = 0;    // bytes, saturating
    uint64_t largest = 0;  // the largest single checked file
    uint64_t files = 0;
    void Add(uint64_t size) {
        total = SaturatingAdd(total, size);
        if (size > largest) largest = size;
        ++files;
    }
};
// The checked files of the tree: the files whose bits are set in every checked node reached through checked
// nodes from the top level, each counted once however many folders show it (a grafted folder shows its source's
// files). An unchecked node's subtree is skipped whole.
CheckedTotals SumCheckedInTree(const ResultsStore& store);
// The checked rows of a search.
CheckedTotals SumCheckedRows(const ResultsStore& store, std::span<const FileRef> rows);
